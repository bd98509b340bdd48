/*
 * Keeps the captive portal's settings as one packed document and carries a change of them into the
 * running system. Both save calls end in clfwcaptive_portal_save_buffer, which reads the old
 * settings, stores the new document, records the change, signals two daemons and clears the old
 * rules and account. With the portal switched on, apply_stored then reads the document back and
 * sets up the new ones. The stored file is the state these functions share: they load a record of
 * their own from it and must release its two name lists.
 */
#include "modules/captive_portal/clfwcaptive_portal.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/common/clfwmod_files.h"
#include "modules/common/clfwmod_service.h"
#include "modules/http/clfwhttp.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/clfwbypass.h"

namespace {

constexpr const char* kWlpLogin = "wlp";

// The list's row finds its length through count_off, so it must name the count that belongs to
// hosts_ents; kAuthSpec does the same for auth_ents.
constexpr RecRepeatSpec kHostsSpec{.elem = &kClfwmodEntNameTable,
                                   .count_off = offsetof(fwcaptive_portal_conf, n_hosts_ents),
                                   .wrapper_always = true,
                                   .count_present = true};
constexpr RecRepeatSpec kAuthSpec{.elem = &kClfwmodEntNameTable,
                                  .count_off = offsetof(fwcaptive_portal_conf, n_auth_ents),
                                  .wrapper_always = true,
                                  .count_present = true};

// Packing and unpacking both go through these rows, so a path changed here alters what is written
// and also what can be read back from documents already stored.
constexpr RecField kWlpRows[] = {
    RF_REPEAT(fwcaptive_portal_conf, hosts_ents, "hosts_ents/ent", 0, kHostsSpec),
    RF_TEXT(fwcaptive_portal_conf, url, "url", 0),
    RF_STRICT_NUM(RF_NUM(fwcaptive_portal_conf, timeout, "timeout", RF_BAD_FAILS, 0)),
    RF_TEXT(fwcaptive_portal_conf, password, "password", 0),
    RF_TEXT(fwcaptive_portal_conf, default_acl, "default_acl", 0),
    RF_TEXT(fwcaptive_portal_conf, oauth_acl, "oauth_acl", 0),
    RF_REPEAT(fwcaptive_portal_conf, auth_ents, "auth_ents/ent", 0, kAuthSpec),
};
constexpr RecTable kWlpTable = REC_TABLE(fwcaptive_portal_conf, kWlpRows);
const RecDocSpec kWlpDoc{.rows = &kWlpTable, .flags = RD_NO_COLLECTION};

using Text = std::unique_ptr<char, decltype(&std::free)>;

// The stored settings; false when they cannot be read (nothing stored reads
// as the all-zero record).
bool load(fwcaptive_portal_conf* c) { return clfwcaptive_portal_load_conf(c) == CLFWWLP_OK; }

// Every IPv4 address the portal's host name resolves to, in network order
// exactly as resolved.  None for a name that does not resolve.
std::vector<vku32> wlp_ips(const fwcaptive_portal_conf& c) {
  std::vector<vku32> ips;
  if (c.url[0] == '\0') return ips;
  addrinfo hints{};
  // The rules take 32-bit addresses, hence IPv4 only. Fixing the socket type as well keeps
  // getaddrinfo from listing the same address once per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(c.url, nullptr, &hints, &res) != 0) return ips;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) ips.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return ips;
}

void remove_bypass_rules(const fwcaptive_portal_conf& c) {
  for (vku32 ip : wlp_ips(c)) clfwbypass_rm_rule(ip);
}

int create_bypass_rules(const fwcaptive_portal_conf& c) {
  // An unset or unresolvable host gives an empty list and so success, and the account and timeout
  // are still applied. The first refused address ends the loop; rules added before it stay.
  for (vku32 ip : wlp_ips(c))
    if (clfwmod_add_ssh_bypass(ip) != 0) return CLFWWLP_BYPASS;
  return CLFWWLP_OK;
}

// Settings that cannot be read back leave the portal as it is: success.
int apply_stored() {
  fwcaptive_portal_conf c;
  if (!load(&c)) return CLFWWLP_OK;
  // The steps run in this order, and the first failure skips the later ones without undoing the
  // earlier: a refused account leaves the new rules in place and the timeout unsent. The release
  // below is reached either way.
  int rc = create_bypass_rules(c);
  if (rc == CLFWWLP_OK && clfwmod_add_service_user(kWlpLogin, c.password) != 0) rc = CLFWWLP_ACCOUNT;
  if (rc == CLFWWLP_OK && clfwmod_send_timeout(kCaptivePortalTimeoutParam, c.timeout) != 0) rc = CLFWWLP_KERNEL;
  fwwlp_conf_release(&c);
  return rc;
}

}  // namespace

int empacota_captive_portal(char** buf, int* len, const fwcaptive_portal_conf* conf) {
  if (buf == nullptr || len == nullptr || conf == nullptr) return REC_INVALID_PARAMETER;
  return clfwmod_pack_doc(&kWlpDoc, buf, len, conf);
}

int desempacota_captive_portal(const char* doc, int len, fwcaptive_portal_conf* conf) {
  if (doc == nullptr || conf == nullptr || len <= 0) return REC_INVALID_PARAMETER;
  const int rc = rec_unpack_one(&kWlpDoc, doc, len, conf);
  // A failed unpack leaves null lists and zero counts, so the caller may still call
  // fwwlp_conf_release on the record.
  if (rc != 0) std::memset(conf, 0, sizeof *conf);
  return rc;
}

int clfwcaptive_portal_load_buffer(char** buf, int* len) {
  if (buf == nullptr || len == nullptr) return CLFWWLP_NULL_ARG;
  const int rc = clfwmod_load_text(kCaptivePortalFile, buf, len);
  if (rc == 0) return CLFWWLP_OK;
  // A positive result means nothing is stored, so an empty document is packed and the caller gets
  // text to parse in that case too.
  if (rc < 0) return CLFWWLP_LOAD;
  const fwcaptive_portal_conf empty{};
  return empacota_captive_portal(buf, len, &empty) == 0 ? CLFWWLP_OK : CLFWWLP_PACK;
}

int clfwcaptive_portal_load_conf(fwcaptive_portal_conf* conf) {
  if (conf == nullptr) return CLFWWLP_NULL_ARG;
  // Cleared before the file is touched, so a failed read also leaves a record that can be
  // released.
  std::memset(conf, 0, sizeof *conf);
  char* raw = nullptr;
  int len = 0;
  const int rc = clfwmod_load_text(kCaptivePortalFile, &raw, &len);
  if (rc == 1) return CLFWWLP_OK;
  if (rc != 0) return CLFWWLP_LOAD;
  Text text(raw, std::free);
  return desempacota_captive_portal(text.get(), len, conf) == 0 ? CLFWWLP_OK : CLFWWLP_UNPACK;
}

int clfwcaptive_portal_save_conf(const fwcaptive_portal_conf* conf, int lockNum) {
  if (conf == nullptr || lockNum == 0) return CLFWWLP_NULL_ARG;
  char* raw = nullptr;
  int len = 0;
  if (empacota_captive_portal(&raw, &len, conf) != 0) return CLFWWLP_PACK;
  Text text(raw, std::free);
  return clfwcaptive_portal_save_buffer(text.get(), len, lockNum);
}

int clfwcaptive_portal_save_buffer(const char* doc, int len, int lockNum) {
  if (doc == nullptr || len <= 0 || doc[0] == '\0') return CLFWWLP_NULL_ARG;
  // The old service host is read before the store is replaced; its rules
  // and account go only once the new settings are stored and recorded.
  fwcaptive_portal_conf old;
  // When this load fails, old is all zero: the releases below free nothing, and had_old keeps the
  // rule removal from running for a host that is not known. When nothing was stored the load
  // succeeds with an empty url, which resolves to no addresses.
  const bool had_old = load(&old);
  if (clfwmod_store_doc(kCaptivePortalFile, kCaptivePortalTemp, doc, len) != 0) {
    fwwlp_conf_release(&old);
    return CLFWWLP_SAVE;
  }
  if (confl_conf_changed_ex(CONFL_CAPTIVE_PORTAL_CONF, static_cast<vku32>(lockNum), -1) != 0) {
    fwwlp_conf_release(&old);
    return CLFWWLP_CHANGELOG;
  }
  clfwmod_signal("fwwebproxd", SIGUSR2);
  clfwmod_signal("fwpersonad", SIGUSR1);
  // Removal must come before apply_stored: if the old and new host share an address, its rule is
  // taken away here and added again there. The other order would leave that address without a
  // rule.
  if (had_old) remove_bypass_rules(old);
  fwwlp_conf_release(&old);
  clfwmod_del_service_user(kWlpLogin);
  // With the switch off the work ends here, the old rules and account gone and nothing put in
  // their place.
  if (clfwhttp_is_wlp_enabled() == 0) return CLFWWLP_OK;
  return apply_stored();
}

int clfwwlp_check_ents(const Entity* e) {
  if (e == nullptr || e->name[0] == '\0') return 0;
  fwcaptive_portal_conf c;
  if (!load(&c)) return 0;
  // The answer is worked out before the release because the names compared belong to the record.
  const bool used = clfwmod_name_listed(c.hosts_ents, c.n_hosts_ents, e->name) ||
                    clfwmod_name_listed(c.auth_ents, c.n_auth_ents, e->name);
  fwwlp_conf_release(&c);
  return used ? 1 : 0;
}

// Sends the same parameter as the last step of apply_stored but leaves rules and account alone,
// and does not look at the captive-portal switch itself.
int clfwwlp_send_timeout_to_kernel() {
  fwcaptive_portal_conf c;
  if (!load(&c)) return CLFWWLP_OK;
  const vki32 timeout = c.timeout;
  fwwlp_conf_release(&c);
  return clfwmod_send_timeout(kCaptivePortalTimeoutParam, timeout) == 0 ? CLFWWLP_OK : CLFWWLP_KERNEL;
}

int fwwlp_conf_add_host(fwcaptive_portal_conf* conf, const char* name) {
  return conf == nullptr ? -1 : clfwmod_add_name(&conf->hosts_ents, &conf->n_hosts_ents, name);
}

int fwwlp_conf_add_auth(fwcaptive_portal_conf* conf, const char* name) {
  return conf == nullptr ? -1 : clfwmod_add_name(&conf->auth_ents, &conf->n_auth_ents, name);
}

void fwwlp_hosts_release(fwcaptive_portal_conf* conf) {
  if (conf != nullptr) clfwmod_free_names(&conf->hosts_ents, &conf->n_hosts_ents);
}

void fwwlp_auth_release(fwcaptive_portal_conf* conf) {
  if (conf != nullptr) clfwmod_free_names(&conf->auth_ents, &conf->n_auth_ents);
}

// Only the lists are released; url, timeout and the other fields keep their values. A second call
// finds null lists and zero counts.
void fwwlp_conf_release(fwcaptive_portal_conf* conf) {
  fwwlp_hosts_release(conf);
  fwwlp_auth_release(conf);
}
