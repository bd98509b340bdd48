/*
 * Turns a session's request type into decisions about timeout, default profile, authenticator name
 * and precedence. A reload resets the service part of one configuration object, then refills it
 * from the stored settings and the entity table; the queries read that object afresh at each call.
 * Timeouts are therefore not kept in the session, which holds just its type and time stamps. The
 * authenticator lists built during a reload are what later turns a reported address into a name.
 */
#include "personad/fwpersonad_req_type.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "modules/captive_portal/clfwcaptive_portal.h"
#include "modules/xsg/clfwxsg.h"
#include "store/entity/clfwentity.h"

namespace {

// A fixed text field copied into a terminated one of `N` bytes.
template <size_t N, size_t M>
void copy_field(char (&to)[N], const char (&from)[M]) {
  // The source may fill its array without a terminator, so the scan is bounded by both sizes. An
  // unterminated 16-byte field copies 16 characters into a 20-byte target but 15 into a 16-byte
  // one, leaving room for the zero.
  const size_t n = strnlen(from, (M < N ? M : N - 1));
  std::memcpy(to, from, n);
  to[n] = '\0';
}

void copy_text(char* out, size_t size, const char* text) {
  // With a size of 0 there is no room even for the terminator, and size - 1 would wrap to a huge
  // bound.
  if (size == 0) return;
  const size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// The configured timeout of a type; 0 when it has none (the profile's).
vki64 own_tout(const fwpersonad_req_conf& c, vki32 type) {
  // The 64-bit result holds both the unsigned site-login timeout and the signed service ones, so a
  // large unsigned value does not turn negative and a negative one stays recognisable to the
  // caller.
  switch (type) {
    case APROF_REQ_SITE_LOGIN:
      return c.site_login_tout;
    case APROF_REQ_XSG:
      return c.xsg_tout;
    case APROF_REQ_WLP:
      return c.wlp_tout;
    default:
      return 0;
  }
}

int check_tout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s, vki64 stamp, vki64 now) {
  // The last second still counts as alive: a stamp of 1000 with a timeout of 300 gives 1300, so
  // 1300 returns 0 and 1301 returns PROF_TIMEOUT.
  const vku32 end = static_cast<vku32>(stamp + fwpersonad_get_sessao_timeout(c, s));
  return end < static_cast<vku32>(now) ? PROF_TIMEOUT : 0;
}

// Null means the type reports a name rather than an address. An empty list is different: its
// addresses still go through the lookup and end up prefixed.
const std::vector<auth_extended>* auths_of(const fwpersonad_req_conf& c, vki32 type) {
  if (type == APROF_REQ_WLP) return &c.wlp_auths;
  if (type == APROF_REQ_XSG) return &c.xsg_auths;
  return nullptr;
}

}  // namespace

const char* fwpersonad_get_prof_type_desc(vki32 type) {
  switch (type) {
    case APROF_REQ_SITE_LOGIN:
      return "Clientless";
    case APROF_REQ_XSG:
      return "Vekmar Unilogin";
    case APROF_REQ_WLP:
      return "Captive Portal";
    default:
      return "Firewall";
  }
}

bool fwpersonad_req_valid_option(vki32 type) {
  // Higher bits are ignored here: 0x102 passes as 2, while 0x100 fails because its low byte is 0.
  const int low = type & 0xFF;
  return low >= 1 && low <= 16;
}

fwcarga_prof_type fw_get_kern_prof_type(vki32 type) {
  switch (type) {
    case APROF_REQ_SITE_LOGIN:
      return FWCARGA_PROF_SITE_LOGIN;
    case APROF_REQ_XSG:
      return FWCARGA_PROF_XSG;
    case APROF_REQ_WLP:
      return FWCARGA_PROF_WLP;
    case APROF_REQ_MULTIPLE:
      return FWCARGA_PROF_MULTIPLE;
    default:
      return FWCARGA_PROF_NORMAL;
  }
}

int fwpersonad_req_priority(vki32 type) {
  switch (type) {
    case APROF_REQ_SITE_LOGIN:
    case APROF_REQ_NORMAL:
    case APROF_REQ_MULTIPLE:
      return 3;
    case APROF_REQ_XSG:
      return 2;
    case APROF_REQ_WLP:
      return 1;
    default:
      return 0;
  }
}

vku32 fwpersonad_get_sessao_timeout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s) {
  if (s == nullptr) return c.perfis_tout;
  // A stored type outside 1 to 16 is treated as not set, which has no timeout of its own and so
  // gets the profile's.
  const vki32 type = (s->req_type >= 1 && s->req_type <= 16) ? s->req_type : APROF_REQ_NOT_SET;
  // A negative service timeout would end its sessions at once: it means the
  // profile's, as 0 does.
  const vki64 own = own_tout(c, type);
  return own > 0 ? static_cast<vku32>(own) : c.perfis_tout;
}

int fwpersonad_req_check_sessao_tout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s, vki64 now) {
  return s == nullptr ? PROF_WRONG_ARG : check_tout(c, s, s->timestamp, now);
}

int fwpersonad_req_check_sessao_crypt_tout(const fwpersonad_req_conf& c, const fwpersonad_sessao* s, vki64 now) {
  return s == nullptr ? PROF_WRONG_ARG : check_tout(c, s, s->timestamp_crypt, now);
}

// An empty service profile falls through to the global one. The result points into the
// configuration, so it must be used or copied before a setter or reload changes it.
const char* fwpersonad_req_get_acl_default_by_type(const fwpersonad_req_conf& c, vki32 type) {
  if (type == APROF_REQ_XSG && c.acl_xsg_default[0] != '\0') return c.acl_xsg_default;
  if (type == APROF_REQ_WLP && c.acl_wlp_default[0] != '\0') return c.acl_wlp_default;
  return c.acl_default;
}

bool fwpersonad_check_priority_to_update(vki32 existente, vki32 novo) {
  // An invalid type is stored as APROF_REQ_NORMAL, which has the top priority, so it may replace
  // whatever is there. Otherwise equal priorities also replace: single sign-on (2) replaces a
  // captive-portal login (1), but not the reverse.
  if (!fwpersonad_req_valid_option(novo)) return true;
  return fwpersonad_req_priority(novo) >= fwpersonad_req_priority(existente);
}

void fwpersonad_set_req_type(fwpersonad_sessao* s, vki32 type) {
  if (s == nullptr) return;
  s->req_type = fwpersonad_req_valid_option(type) ? static_cast<fwpersona_type_req>(type) : APROF_REQ_NORMAL;
}

void fwpersonad_req_get_auth_by_type(const fwpersonad_req_conf& c, const char* text, vki32 type, char* out,
                                     size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (text == nullptr || text[0] == '\0') return;
  const std::vector<auth_extended>* list = auths_of(c, type);
  if (list == nullptr) {
    copy_text(out, size, text);
    return;
  }
  for (const auth_extended& a : *list)
    for (const auto& ip : a.ip_auth)
      if (strncmp(ip, text, sizeof ip) == 0) {
        copy_text(out, size, a.name);
        return;
      }
  // Nobody configured vouches from this address: the session still records
  // which address did, marked so the listing can show it as an address.
  char named[32];
  std::snprintf(named, sizeof named, "%s%s", FWP_IP_PREFIX, text);
  copy_text(out, size, named);
}

const char* fwpersonad_strip_ip_prefix(const char* domain) {
  if (domain != nullptr && std::strncmp(domain, FWP_IP_PREFIX, FWP_IP_PREFIX_LEN) == 0)
    return domain + FWP_IP_PREFIX_LEN;
  return domain;
}

void fwpersonad_req_set_perfis_tout(fwpersonad_req_conf* c, vku32 seconds) { c->perfis_tout = seconds; }
void fwpersonad_req_set_site_login_tout(fwpersonad_req_conf* c, vku32 seconds) { c->site_login_tout = seconds; }
void fwpersonad_req_set_acl_default(fwpersonad_req_conf* c, const char* name) {
  copy_text(c->acl_default, sizeof c->acl_default, name != nullptr ? name : "");
}

int expand_auths(std::vector<auth_extended>* out, char* const* names, int n, const Entity* table, int n_table) {
  for (int i = 0; i < n; ++i) {
    if (names == nullptr || names[i] == nullptr) continue;
    const Entity* e = fw_procura_entity_bin(table, n_table, names[i]);
    if (e == nullptr) continue;
    // Zeroing leaves unfilled address slots empty, such as the third one of a RADIUS entity. An
    // entity of another type is still added, with a name but no address to match.
    auth_extended a{};
    copy_field(a.name, e->name);
    switch (e->type) {
      case ENT_RADIUS:
        copy_field(a.ip_auth[0], e->u.auth_radius.ip_pri);
        copy_field(a.ip_auth[1], e->u.auth_radius.ip_sec);
        break;
      case ENT_LDAP:
        for (int k = 0; k < 3; ++k) copy_field(a.ip_auth[k], e->u.auth_ldap.ip_ldap[k]);
        break;
      case ENT_AUTH:
        for (int k = 0; k < 3; ++k) copy_field(a.ip_auth[k], e->u.auth.ip_auth[k]);
        break;
      default:
        break;
    }
    try {
      out->push_back(a);
    } catch (const std::bad_alloc&) {
      return -2;
    }
  }
  return 0;
}

int fwpersonad_req_apply_config(fwpersonad_req_conf* c, const fwcaptive_portal_conf* wlp, const fwxsg* xsg,
                                const Entity* table, int n_table, bool tab_ok) {
  // The reset comes first so that an early return leaves defaults instead of old settings. The
  // lists must be cleared because expand_auths appends, and a second reload would otherwise
  // duplicate their entries.
  c->wlp_tout = FWP_SERVICE_TOUT;
  c->xsg_tout = FWP_SERVICE_TOUT;
  c->acl_wlp_default[0] = '\0';
  c->acl_xsg_default[0] = '\0';
  c->wlp_auths.clear();
  c->xsg_auths.clear();

  if (wlp == nullptr) return PROF_CANT_READ_CONFIG;
  c->wlp_tout = wlp->timeout;
  copy_field(c->acl_wlp_default, wlp->default_acl);
  // Without the entity table the timeout and default profile still take effect; just the
  // authenticators are left out.
  int rc = tab_ok ? expand_auths(&c->wlp_auths, wlp->auth_ents, wlp->n_auth_ents, table, n_table) : -1;

  if (xsg == nullptr) return PROF_CANT_READ_CONFIG;
  c->xsg_tout = xsg->timeout;
  copy_field(c->acl_xsg_default, xsg->default_acl);
  const int rc2 = tab_ok ? expand_auths(&c->xsg_auths, xsg->auth_ents, xsg->n_auth_ents, table, n_table) : -1;
  // An error from the single-sign-on list takes precedence over one from the captive-portal list.
  return rc2 != 0 ? rc2 : rc;
}

int fwpersonad_req_init_config(fwpersonad_req_conf* c) {
  fwcaptive_portal_conf wlp{};
  fwxsg xsg{};
  const bool wlp_ok = clfwcaptive_portal_load_conf(&wlp) == 0;
  // The single-sign-on part is read only when the captive portal's was.
  const bool xsg_ok = wlp_ok && clfwxsg_load_conf(&xsg) == 0;
  Entity* table = nullptr;
  int n_table = 0;
  const bool tab_ok = wlp_ok && fw_recebe_entity(&table, &n_table) == 0;
  const int rc =
      fwpersonad_req_apply_config(c, wlp_ok ? &wlp : nullptr, xsg_ok ? &xsg : nullptr, table, n_table, tab_ok);
  // The configuration holds copies of the names, addresses and profiles, so the table and both
  // records can be released once it has been applied, whether or not that succeeded.
  fw_destroy_ents(table, n_table);
  fwwlp_conf_release(&wlp);
  clfwxsg_release(&xsg);
  return rc;
}
