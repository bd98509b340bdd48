/*
 * Keeps the IDS parameter record on disk as packed text. Saving a record packs it and hands the
 * text to the packed variant, which writes the file, logs the change and signals fwsentryd, in
 * that order, so the daemon is signalled only once the new file is in place. Reading unpacks the
 * file, or creates it from a zeroed record when there is none.
 */
#include "store/rules/clfwids.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "records/filters/clfwbpf_doc.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/rulesave.h"

namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

// Written whole through a temporary file: a failed write leaves the stored
// parameters as they were instead of a short or missing file.
bool save(const char* text, int len) {
  // A negative length cast to size_t would become a huge view.
  if (len < 0 || (text == nullptr && len > 0)) return false;
  return clfw_save_table(kIdsParamFile, kIdsParamTemp, std::string_view(text, static_cast<size_t>(len)), 0600, false) ==
         0;
}

}  // namespace

int fw_grava_par_ids_empacotado(char* text, int len, int lockNum) {
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (!save(text, len)) return 1;
  if (confl_conf_changed_ex(CONFL_IDS, static_cast<vku32>(lockNum), -1) != 0) return 2;
  send_signal(vk_pid_file_path("fwsentryd").c_str(), SIGHUP);
  return 0;
}

int fw_grava_par_ids(const ids_reg* reg, int lockNum) {
  char* text = nullptr;
  int len = 0;
  if (empacota_ids_reg(&text, &len, reg) != 0 || text == nullptr) {
    std::free(text);
    return 3;
  }
  return fw_grava_par_ids_empacotado(text, len, lockNum);
}

int fw_recebe_par_ids(ids_reg* out) {
  std::memset(out, 0, sizeof *out);
  std::string text;
  if (int rc = vk_read_bounded(vk_root_path(kIdsParamFile), kMaxFileBytes, &text); rc != 0) {
    // Defaults are written only for a file that does not exist; errno has meaning here only with
    // -1.
    if (rc != -1 || errno != ENOENT) return 1;
    char* def = nullptr;
    int len = 0;
    if (empacota_ids_reg(&def, &len, out) != 0) return 1;
    std::unique_ptr<char, decltype(&std::free)> hold(def, std::free);
    // Creating the default file logs no change and signals no daemon.
    return save(def, len) ? 0 : 1;
  }
  return desempacota_ids_reg(text.data(), static_cast<int>(text.size()), out);
}
