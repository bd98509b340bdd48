/*
 * Loads and saves the log export rules, and turns the serial numbers of log records into rule
 * positions and profile names. A lookup searches the caller's arrays and remembers what it finds
 * in two process-wide trees guarded by one mutex, while the arrays stay with the caller. Rereading
 * the configuration swaps the arrays and empties the trees under that same mutex. A serial that is
 * not found is not remembered, so it is searched for again next time.
 */
#include "modules/logexport/clfwlogqueryd.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "modules/common/clfwmod_files.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/profiles/clfwverify_acl.h"
#include "store/rules/clfwrule.h"

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;

struct rule_and_num {
  const Rule* rule;
  int num;
};

// The lookups made over the cached rules and profiles.  Each tree
// remembers the array or list it was filled from, so that a caller handing
// another one never gets pointers into what it has released.
struct SerialCaches {
  std::mutex lock;  // guards what follows
  const Rule* rules_of = nullptr;
  std::map<vku32, rule_and_num> rules;
  const acl_def* profiles_of = nullptr;
  std::map<vku32, acl_def*> profiles;
};

SerialCaches& caches() {
  // Built on first use; C++ runs this construction once even when several threads arrive together.
  static SerialCaches c;
  return c;
}

void prof_rules(vku32 prof_serial, vku32 rule_serial, char* prof_name, int* rule_num, acl_def* profiles) {
  SerialCaches& c = caches();
  std::lock_guard<std::mutex> hold(c.lock);
  // The remembered pointers lead into the previous list, so they are dropped before the first
  // search over another one.
  if (c.profiles_of != profiles) {
    c.profiles.clear();
    c.profiles_of = profiles;
  }
  acl_def* p = nullptr;
  if (auto it = c.profiles.find(prof_serial); it != c.profiles.end()) {
    p = it->second;
  } else {
    for (acl_def* q = profiles; q != nullptr && p == nullptr; q = q->prox)
      if (q->prof_serial == prof_serial) p = q;
    if (p == nullptr) return;
    // Only the profile is remembered; its rules are scanned again on every call.
    c.profiles.emplace(prof_serial, p);
  }
  // The name is given even when the profile lacks the rule; the position then keeps the 0 set by
  // log_get_rules.
  std::memcpy(prof_name, p->nome, ACL_NAME_SIZE);
  prof_name[ACL_NAME_SIZE - 1] = '\0';
  for (int i = 0; p->rules != nullptr && i < p->n_rules; i++)
    if (p->rules[i].serial_num == rule_serial) {
      *rule_num = i + 1;
      return;
    }
}

void geral_rules(vku32 rule_serial, int* rule_num, const Rule* rules, int count) {
  SerialCaches& c = caches();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.rules_of != rules) {
    c.rules.clear();
    c.rules_of = rules;
  }
  if (auto it = c.rules.find(rule_serial); it != c.rules.end()) {
    *rule_num = it->second.num;
    return;
  }
  for (int i = 0; rules != nullptr && i < count; i++)
    if (rules[i].serial_num == rule_serial) {
      // Positions count from 1: the rule at index 0 is reported as 1, which leaves 0 to mean not
      // found.
      c.rules.emplace(rule_serial, rule_and_num{&rules[i], i + 1});
      *rule_num = i + 1;
      return;
    }
}

}  // namespace

int log_eve_exp_load_rules(log_eve_exp_rule** rules) {
  *rules = nullptr;
  char* raw = nullptr;
  int len = 0;
  const int rc = clfwmod_load_gz(kLogExpRulesFile, &raw, &len);
  Text text(raw, std::free);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  if (len == 0) return 0;
  if (desempacota_log_eve_exp_rule(text.get(), len, rules) != 0) {
    *rules = nullptr;
    return 1;
  }
  return 0;
}

int log_eve_exp_save_rules(const log_eve_exp_rule* rules, int lockNum) {
  char* raw = nullptr;
  int len = 0;
  const int packed = empacota_log_eve_exp_rule(&raw, &len, rules);
  Text text(raw, std::free);
  if (packed != 0) return packed;
  const std::string path = vk_root_path(kLogExpRulesFile);
  if (text != nullptr) {
    const std::string tmp = vk_root_path(kLogExpRulesTemp);
    if (const int rc = save_gz_file(path.c_str(), tmp.c_str(), 0600, text.get(), len); rc != 0) return rc;
  } else {
    unlink(path.c_str());
  }
  // The store is already replaced or removed here. If the change log refuses, the new rules stay
  // on disk but the daemon is not signalled.
  if (confl_conf_changed_ex(CONFL_LOG_EVE_EXP_RULE, static_cast<vku32>(lockNum), -1) != 0) return 2;
  clfwmod_signal("fwlogqueryd", SIGHUP);
  return 0;
}

int log_le_serial_conf(Rule** rules, int* count, acl_def** profiles) {
  Rule* new_rules = nullptr;
  int new_count = 0;
  vku32 last = 0;
  int checksum_ok = 0;
  // Both reads finish before the caller's cache is touched, so a failure of either leaves the old
  // rules and profiles in use together.
  if (fw_recebe_rule(&new_rules, &new_count, &last, &checksum_ok) != 0) return -1;
  acl_def* new_profiles = nullptr;
  if (fw_recebe_acl(&new_profiles, &last) != 0) {
    libera_rule(&new_rules, &new_count);
    return -2;
  }
  SerialCaches& c = caches();
  std::lock_guard<std::mutex> hold(c.lock);
  libera_rule(rules, count);
  *rules = new_rules;
  *count = new_count;
  // Comparing addresses is not enough here: a new array may be allocated where the released one
  // stood, and stale entries would then pass for its own.
  c.rules.clear();
  c.rules_of = nullptr;
  libera_acl(profiles);
  *profiles = new_profiles;
  c.profiles.clear();
  c.profiles_of = nullptr;
  return 0;
}

void log_get_rules(vku32 prof_serial, vku32 rule_serial, char* prof_name, int* rule_num, const Rule* rules, int count,
                   acl_def* profiles) {
  std::memset(prof_name, 0, ACL_NAME_SIZE);
  *rule_num = 0;
  if (prof_serial != 0)
    prof_rules(prof_serial, rule_serial, prof_name, rule_num, profiles);
  else
    geral_rules(rule_serial, rule_num, rules, count);
}
