/*
 * Keeps the settings as one packed document and puts them into effect on the system. A load goes
 * from file to text to record, and a loaded record is given back with clfwxsg_release. Both ways
 * of saving end in clfwxsg_save_buffer, which reads the old record, stores the new text, records
 * the change, takes down the old rule and account, and then loads the file again to apply what was
 * stored.
 */
#include "modules/xsg/clfwxsg.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "modules/common/clfwentaddr.h"
#include "modules/common/clfwmod_files.h"
#include "modules/common/clfwmod_service.h"
#include "runtime/sys/vkuser.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/clfwbypass.h"

namespace {

constexpr const char* kXsgLogin = "xsg";

// Ties the auth_ents array to its element count in n_auth_ents, so the two fields must change
// together.
constexpr RecRepeatSpec kAuthSpec{.elem = &kClfwmodEntNameTable,
                                  .count_off = offsetof(fwxsg, n_auth_ents),
                                  .wrapper_always = true,
                                  .count_present = true};

// The quoted names are the document's elements, so renaming one makes stored files unreadable for
// that field. enable and timeout are strict: text that is not a number fails the whole unpack.
constexpr RecField kXsgRows[] = {
    RF_STRICT_NUM(RF_NUM(fwxsg, enable, "enable", RF_BAD_FAILS, 0)),
    RF_TEXT(fwxsg, password, "password", 0),
    RF_STRICT_NUM(RF_NUM(fwxsg, timeout, "timeout", RF_BAD_FAILS, 0)),
    RF_TEXT(fwxsg, default_acl, "default_acl", 0),
    RF_TEXT(fwxsg, ip, "ip", 0),
    RF_REPEAT(fwxsg, auth_ents, "auth_ents/ent", 0, kAuthSpec),
};
constexpr RecTable kXsgTable = REC_TABLE(fwxsg, kXsgRows);
const RecDocSpec kXsgDoc{.rows = &kXsgTable, .flags = RD_NO_COLLECTION};

using Text = std::unique_ptr<char, decltype(&std::free)>;

enum BypassAction { bypass_action_add, bypass_action_rm };

// The server's bypass rule, added or removed: 0, -6 no server named, -7 no
// entity table, -8 no IPv4 host of that name, -9 the kernel refused.
int act_bypass_rules_with(const fwxsg& x, BypassAction action) {
  if (x.ip[0] == '\0') return CLFWXSG_NO_IP;
  ClfwEntTable ents;
  if (ents.load() != 0) return CLFWXSG_NO_TABLE;
  const Entity* e = ents.find(x.ip);
  vku32 addr = 0, mask = 0;
  // The address is asked for only once the entity is known to be a host. The mask is filled by the
  // call but plays no part in the rule, which is made from the address alone.
  if (e == nullptr || e->type != ENT_HOST || !clfw_ent_addr(*e, &addr, &mask)) return CLFWXSG_NOT_HOST;
  const int rc = action == bypass_action_add ? clfwmod_add_ssh_bypass(addr) : clfwbypass_rm_rule(addr);
  return rc == 0 ? CLFWXSG_OK : CLFWXSG_BYPASS;
}

// Stops at the first failure and undoes nothing: if the account step fails, the timeout has been
// sent and the bypass rule is in place.
int apply(const fwxsg& x) {
  if (clfwmod_send_timeout(kXsgTimeoutParam, x.timeout) != 0) return CLFWXSG_KERNEL;
  if (act_bypass_rules_with(x, bypass_action_add) != 0) return CLFWXSG_BYPASS;
  if (clfwmod_add_service_user(kXsgLogin, x.password) != 0) return CLFWXSG_ACCOUNT;
  const int ssh = x.enable != 0 ? vkuser_enable_ssh(kXsgLogin) : vkuser_disable_ssh(kXsgLogin);
  return ssh == VKUSER_OK ? CLFWXSG_OK : CLFWXSG_SSH;
}

}  // namespace

int empacota_xsg(char** buf, int* len, const fwxsg* conf) {
  if (buf == nullptr || len == nullptr || conf == nullptr) return REC_INVALID_PARAMETER;
  return clfwmod_pack_doc(&kXsgDoc, buf, len, conf);
}

int desempacota_xsg(const char* doc, int len, fwxsg* conf) {
  if (doc == nullptr || conf == nullptr || len <= 0) return REC_INVALID_PARAMETER;
  const int rc = rec_unpack_one(&kXsgDoc, doc, len, conf);
  // Clears whatever a failed unpack had filled in, so a later release sees a null array and a zero
  // count.
  if (rc != 0) std::memset(conf, 0, sizeof *conf);
  return rc;
}

int clfwxsg_load_buffer(char** buf, int* len) {
  if (buf == nullptr || len == nullptr) return CLFWXSG_NULL_ARG;
  const int rc = clfwmod_load_text(kXsgFile, buf, len);
  if (rc == 0) return CLFWXSG_OK;
  // With 0 and the negative codes handled, what remains is the positive result for no stored file.
  if (rc < 0) return CLFWXSG_LOAD;
  const fwxsg empty{};
  return empacota_xsg(buf, len, &empty) == 0 ? CLFWXSG_OK : CLFWXSG_PACK;
}

int clfwxsg_load_conf(fwxsg* conf) {
  if (conf == nullptr) return CLFWXSG_NULL_ARG;
  std::memset(conf, 0, sizeof *conf);
  char* raw = nullptr;
  int len = 0;
  const int rc = clfwmod_load_text(kXsgFile, &raw, &len);
  // No file: the record stays as cleared above.
  if (rc == 1) return CLFWXSG_OK;
  if (rc != 0) return CLFWXSG_LOAD;
  Text text(raw, std::free);
  return desempacota_xsg(text.get(), len, conf) == 0 ? CLFWXSG_OK : CLFWXSG_UNPACK;
}

int clfwxsg_save_conf(const fwxsg* conf, int lockNum) {
  if (conf == nullptr) return CLFWXSG_NULL_ARG;
  char* raw = nullptr;
  int len = 0;
  if (empacota_xsg(&raw, &len, conf) != 0) return CLFWXSG_PACK;
  Text text(raw, std::free);
  return clfwxsg_save_buffer(text.get(), len, lockNum);
}

int clfwxsg_save_buffer(const char* doc, int len, int lockNum) {
  if (doc == nullptr || len <= 0 || doc[0] == '\0') return CLFWXSG_NULL_ARG;
  // The old server is read before the store is replaced; its rule and the
  // account go only once the new settings are stored and recorded.
  fwxsg old;
  // The load clears the record before anything else can fail, so old can be released on every path
  // below, even when had_old is false.
  const bool had_old = clfwxsg_load_conf(&old) == CLFWXSG_OK;
  if (clfwmod_store_doc(kXsgFile, kXsgTemp, doc, len) != 0) {
    clfwxsg_release(&old);
    return CLFWXSG_SAVE;
  }
  if (confl_conf_changed_ex(CONFL_XSG_CONF, static_cast<vku32>(lockNum), -1) != 0) {
    clfwxsg_release(&old);
    return CLFWXSG_CHANGELOG;
  }
  clfwmod_signal("fwpersonad", SIGUSR1);
  // The result is ignored because the old settings may name no server or one whose entity is gone,
  // and that must not stop the save.
  if (had_old) act_bypass_rules_with(old, bypass_action_rm);
  clfwxsg_release(&old);
  // Done whatever the new enable says: when it is 0 nothing is applied afterwards, so this removal
  // is what ends the account's access.
  clfwmod_del_service_user(kXsgLogin);
  fwxsg x;
  // Reading the file back gives text handed in by a caller the same unpacking as any later load.
  if (clfwxsg_load_conf(&x) != CLFWXSG_OK) return CLFWXSG_KERNEL;
  const int rc = x.enable != 0 ? apply(x) : CLFWXSG_OK;
  clfwxsg_release(&x);
  return rc;
}

int clfwxsg_check_ents(const Entity* e) {
  // An empty name would compare equal to an unset server name and be reported as used.
  if (e == nullptr || e->name[0] == '\0') return 0;
  fwxsg x;
  if (clfwxsg_load_conf(&x) != CLFWXSG_OK) return 0;
  const bool used =
      std::strncmp(x.ip, e->name, FWCAPTIVE_ENT_NAME) == 0 || clfwmod_name_listed(x.auth_ents, x.n_auth_ents, e->name);
  clfwxsg_release(&x);
  return used ? 1 : 0;
}

// Does not look at enable, unlike a save: the stored timeout is sent even while the integration is
// off, and 0 is sent when there is no file.
int clfwxsg_send_timeout_to_kernel() {
  fwxsg x;
  const int rc = clfwxsg_load_conf(&x);
  if (rc != CLFWXSG_OK) return rc;
  const vki32 timeout = x.timeout;
  clfwxsg_release(&x);
  return clfwmod_send_timeout(kXsgTimeoutParam, timeout) == 0 ? CLFWXSG_OK : CLFWXSG_KERNEL;
}

void clfwxsg_release(fwxsg* conf) {
  if (conf != nullptr) clfwmod_free_names(&conf->auth_ents, &conf->n_auth_ents);
}
