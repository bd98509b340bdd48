// The request types of sessions (the client over UDP port 1022, site login,
// single sign-on, captive portal, multi-user) and what each decides: the
// idle timeout, the default profile when no access rule names one, how the
// authenticator of a captive-portal or single-sign-on login is named (those
// services report its address), which login may replace which, and the
// kernel's profile type.
//
// The configuration is guarded by the daemon's `rwlock_req_type`: callers
// hold the read side around every query and the write side around every
// setter and reload.  The module takes no lock itself.
#pragma once

#include <cstddef>
#include <vector>

#include "personad/fwpersonad_sessoes.h"
#include "records/core/entity.h"
#include "records/system/fwcaptive_xsg.h"
#include "store/kernel/fwcarga.h"

// Timeouts of the two outside services after every reload, until their
// settings say otherwise.
constexpr vki32 FWP_SERVICE_TOUT = 28800;

// A captive-portal or single-sign-on authenticator.
typedef struct auth_extended_ {
  char name[37];        // the entity name
  char ip_auth[3][16];  // dotted addresses; unused ones empty
} auth_extended;

struct fwpersonad_req_conf {
  vku32 perfis_tout = 0;  // the profile timeout: the fallback of every type
  vku32 site_login_tout = 0;
  vki32 wlp_tout = FWP_SERVICE_TOUT;  // 0 or negative: the profile timeout
  vki32 xsg_tout = FWP_SERVICE_TOUT;
  char acl_default[64] = "";
  char acl_wlp_default[64] = "";
  char acl_xsg_default[64] = "";
  std::vector<auth_extended> wlp_auths;
  std::vector<auth_extended> xsg_auths;
};

// The 9-byte prefix of a domain that carries an authenticator's address
// instead of its name.
constexpr char FWP_IP_PREFIX[] = "\x07ip~addr\x0B";
constexpr size_t FWP_IP_PREFIX_LEN = sizeof FWP_IP_PREFIX - 1;

// ---- queries (read side)

// "Clientless", "Vekmar Unilogin", "Captive Portal" for 1, 2, 4; "Firewall"
// for every other value.
const char* fwpersonad_get_prof_type_desc(vki32 type);
// Whether the low byte of a type is between 1 and 16.
bool fwpersonad_req_valid_option(vki32 type);
// The kernel's profile type of a request type.
fwcarga_prof_type fw_get_kern_prof_type(vki32 type);
// The priority of a type (0 for types without one).
int fwpersonad_req_priority(vki32 type);

// The idle timeout of the session's type: its own when it has one above 0,
// else the profile timeout (also for a missing session).
vku32 fwpersonad_get_sessao_timeout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s);
// PROF_TIMEOUT when the session's time stamp plus its timeout lies before
// `now` (compared as unsigned 32-bit values), 0 otherwise, PROF_WRONG_ARG
// for a missing session.  The second uses the tunnel-service time stamp.
int fwpersonad_req_check_sessao_tout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s, vki64 now);
int fwpersonad_req_check_sessao_crypt_tout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s, vki64 now);
// The default profile of a type: the service's own for 2 and 4 when set,
// else the global one.
const char* fwpersonad_req_get_acl_default_by_type(const fwpersonad_req_conf& c, vki32 type);
// Whether a login of `novo` may replace a session of `existente`.
bool fwpersonad_check_priority_to_update(vki32 existente, vki32 novo);
// Stores the type in the session (an invalid one as APROF_REQ_NORMAL).
void fwpersonad_set_req_type(fwpersonad_sessao* s, vki32 type);
// The authenticator name for a session's `domain` into `out` (`size` bytes,
// always terminated): for types 2 and 4 `text` is the authenticator's
// address, named by the first configured authenticator with that address,
// else the IP prefix and the address (31 characters at most); for other
// types the text itself.  An absent or empty text gives "".
void fwpersonad_req_get_auth_by_type(const fwpersonad_req_conf& c, const char* text, vki32 type, char* out,
                                     size_t size);
// The domain without the IP prefix when it begins with it.
const char* fwpersonad_strip_ip_prefix(const char* domain);

// ---- setters and reload (write side)

void fwpersonad_req_set_perfis_tout(fwpersonad_req_conf* c, vku32 seconds);
void fwpersonad_req_set_site_login_tout(fwpersonad_req_conf* c, vku32 seconds);
void fwpersonad_req_set_acl_default(fwpersonad_req_conf* c, const char* name);

// Builds an authenticator list from the names (`n` of them) with the
// entities of the sorted table, in order; names without an entity are
// skipped.  0, or -2 when memory runs out (the list stops where it is).
int expand_auths(std::vector<auth_extended>* out, char* const* names, int n, const Entity* table, int n_table);

// Reloads the captive-portal and single-sign-on parts from their stored
// settings and the entity table: 0, PROF_CANT_READ_CONFIG when settings
// cannot be read (that part, and single sign-on after a captive-portal
// failure, keep their reset values), -1 the entity table cannot be read
// (no authenticators), -2 no memory.
int fwpersonad_req_init_config(fwpersonad_req_conf* c);
// The same from records already loaded (null: that part's settings could
// not be read) and a sorted entity table (null with `tab_ok` false: it could
// not be read).
int fwpersonad_req_apply_config(fwpersonad_req_conf* c, const fwcaptive_portal_conf* wlp, const fwxsg* xsg,
                                const Entity* table, int n_table, bool tab_ok);
