/*
 * Packs link-failover rules into text for one file and unpacks them again. Saving goes in a fixed
 * order of file, change log and signal, and a failure at one step skips those after it. Loading
 * fills the caller's outputs only at the end, so a failed read or unpacking leaves them null and
 * 0.
 */
#include "modules/failover/clfwfailover_rules.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "modules/common/clfwmod_files.h"
#include "records/filters/advroute_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"

int clfwfailover_rules_save_conf(const failover_rule* rules, int count, int lockNum) {
  char* raw = nullptr;
  int len = 0;
  // A length of 0 passes: it saves an empty file, which loading takes as no rules.
  if (empacota_failover_rules(&raw, &len, rules, count) != 0 || raw == nullptr || len < 0) {
    std::free(raw);
    return CLFWFAILOVER_PACK;
  }
  std::unique_ptr<char, decltype(&std::free)> text(raw, std::free);
  // Through a temporary file and a rename: a failed write keeps the old
  // rules whole instead of leaving a damaged document.
  if (vk_save_file(vk_root_path(kFailoverRulesFile).c_str(), text.get(), static_cast<size_t>(len), 0644, nullptr,
                   nullptr) != 0)
    return CLFWFAILOVER_CREATE;
  if (confl_conf_changed_ex(CONFL_FAILOVER_RULES, static_cast<vku32>(lockNum), -1) != 0) return CLFWFAILOVER_CHANGELOG;
  notify_conf_change();
  return CLFWFAILOVER_OK;
}

int clfwfailover_rules_load_conf(failover_rule** rules, int* count) {
  if (rules == nullptr || count == nullptr) return CLFWFAILOVER_MEMORY;
  *rules = nullptr;
  *count = 0;
  const std::string path = vk_root_path(kFailoverRulesFile);
  char* raw = nullptr;
  size_t len = 0;
  switch (read_all_file(path.c_str(), &raw, &len)) {
    case 0:
      break;
    case -2:
      return errno == ENOENT ? CLFWFAILOVER_OK : CLFWFAILOVER_READ;  // no file: no rules
    case -3:
      return CLFWFAILOVER_MEMORY;
    default:
      return CLFWFAILOVER_READ;
  }
  std::unique_ptr<char, decltype(&std::free)> text(raw, std::free);
  // The length includes a terminating zero added by the reader, so an empty file gives 1, and a
  // 120-byte one gives 121, of which 120 go to the unpacker.
  if (len <= 1) return CLFWFAILOVER_OK;  // an empty file: no rules
  failover_rule* got = nullptr;
  int n = 0;
  if (desempacota_failover_rules(text.get(), static_cast<int>(len - 1), &got, &n) != 0) return CLFWFAILOVER_UNPACK;
  *rules = got;
  *count = n;
  return CLFWFAILOVER_OK;
}

void notify_conf_change() { clfwmod_signal("fwuplinkd", SIGUSR2); }
