// The access-profile document as a table: one profile's rows, the nested
// documents it embeds and the sections it holds inline.
#include "records/profiles/acl_doc.h"

#include <cstddef>

#include "records/core/rule_doc.h"
#include "records/filters/clfwbpf_doc.h"
#include "records/profiles/profile_rules_doc.h"
#include "records/profiles/site_doc.h"
#include "records/proxies/fwchatprox_doc.h"

namespace {

// The filter and SOCKS rule documents carry the profile's last serial of
// each list, and a checksum flag of 1 for the readers that look for one.
constexpr RecField kRulesHeadRows[] = {
    RF_NUM(acl_def, last_rule_serial, "last_serial", 0, 0),
    RF_CONST("cksum_ok", 1),
};
constexpr RecField kSocksHeadRows[] = {
    RF_NUM(acl_def, last_socks_serial, "last_serial", 0, 0),
    RF_CONST("cksum_ok", 1),
};
constexpr RecTable kRulesHead = REC_TABLE(acl_def, kRulesHeadRows);
constexpr RecTable kSocksHead = REC_TABLE(acl_def, kSocksHeadRows);

// Each nested count is the embedded document's; a count without its array
// is refused on writing, since the reader would fail on what was written.
constexpr RecEmbedSpec rule_list(size_t count_off, const RecTable* head) {
  return RecEmbedSpec{.doc = &kRuleDoc,
                      .count_off = count_off,
                      .count_kind = RK_U16,
                      .policy = RE_COUNT_FROM_DOC,
                      .pack_flag = 0,
                      .null_rc = REC_NULL_POINTER,
                      .head_rows = head};
}
constexpr RecEmbedSpec kRules = rule_list(REC_OFF(acl_def, n_rules), &kRulesHead);
constexpr RecEmbedSpec kSocks = rule_list(REC_OFF(acl_def, n_rules_socks), &kSocksHead);
static_assert(REC_KIND(acl_def, n_rules) == RK_U16 && REC_KIND(acl_def, n_rules_socks) == RK_U16);

// SSL rules stored before their own document existed stand under the older
// name as filter rules, which become SSL rules on reading; the writer always
// uses the current form.
int ssl_older_form(const char* text, int len, void** list, int* count) {
  Rule_ssl* rules = nullptr;
  vki32 n = 0;
  int rc = desempacota_rule_ssl_compat(text, len, &rules, &n);
  *list = rules;
  *count = n;
  return rc;
}
constexpr RecEmbedSpec kSsl{.doc = &kRuleSslDoc,
                            .count_off = REC_OFF(acl_def, n_rules_ssl),
                            .count_kind = REC_KIND(acl_def, n_rules_ssl),
                            .policy = RE_COUNT_FROM_DOC,
                            .pack_flag = 0,
                            .null_rc = REC_NULL_POINTER,
                            .alt_unpack = ssl_older_form};

constexpr RecEmbedSpec kAppRules = REC_EMBED_LIST_SPEC(kAppRulesDoc, 0);

constexpr RecEmbedSpec kSecurityRules{.doc = &kRuleSecurityDoc,
                                      .count_off = REC_OFF(acl_def, security.n_rules),
                                      .count_kind = REC_KIND(acl_def, security.n_rules),
                                      .policy = RE_COUNT_FROM_DOC,
                                      .pack_flag = 0,
                                      .null_rc = REC_NULL_POINTER};

constexpr RecEmbedSpec kMsn = REC_EMBED_ONE_SPEC(kMsnProfDoc, 0);

// A site section has no count of its own: the profile's count says how many
// sites are read, and a count above the sites listed is refused on writing.
constexpr RecRepeatSpec site_list(size_t count_off) {
  return RecRepeatSpec{.elem = &kSiteTable,
                       .store = RS_LIST,
                       .count_off = count_off,
                       .count_kind = RK_U16,
                       .next_off = offsetof(site_def, prox),
                       .null_rc = REC_NULL_POINTER};
}
constexpr RecRepeatSpec kSitesHttp = site_list(REC_OFF(acl_def, n_http));
constexpr RecRepeatSpec kSitesFtp = site_list(REC_OFF(acl_def, n_ftp));
constexpr RecRepeatSpec kSitesSsl = site_list(REC_OFF(acl_def, n_ssl));
constexpr RecRepeatSpec kSitesGopher = site_list(REC_OFF(acl_def, n_gopher));
static_assert(REC_KIND(acl_def, n_http) == RK_U16 && REC_KIND(acl_def, n_gopher) == RK_U16);

constexpr RecField kRouteRows[] = {
    RF_NUM(auth_route, ip, "ip", RF_REQ, 0),
    RF_NUM(auth_route, mask, "mask", RF_REQ, 0),
    RF_NUM(auth_route, gw, "gw", RF_REQ, 0),
};
constexpr RecTable kRouteTable = REC_TABLE(auth_route, kRouteRows);
constexpr RecRepeatSpec kRoutes{.elem = &kRouteTable,
                                .store = RS_ARRAY,
                                .count_off = REC_OFF(acl_def, tunnel.n_routes),
                                .count_kind = REC_KIND(acl_def, tunnel.n_routes),
                                .null_rc = REC_NULL_POINTER};
// The address pool in the length/data form, left out when there is none.
constexpr RecListSpec kAddrPool{nullptr, RL_SIZE_OPTIONAL};

constexpr RecField kAclRows[] = {
    RF_WHEN(acl_def, n_rules, RF_EMBED(acl_def, rules, "rules_acl", 0, kRules)),
    RF_WHEN(acl_def, n_rules_socks, RF_EMBED(acl_def, rules_socks, "rules_socks", 0, kSocks)),
    RF_WHEN(acl_def, n_rules_ssl, RF_ALT(RF_EMBED(acl_def, rules_ssl, "rules_ssl_new", 0, kSsl), "rules_ssl")),
    RF_PRESENCE_AFTER(RF_EMBED(acl_def, app_rules, "app_rules", 0, kAppRules), "has_app_filter_rules"),
    RF_REPEAT(acl_def, sites_http, "sites_http/site_http", 0, kSitesHttp),
    RF_REPEAT(acl_def, sites_ftp, "sites_ftp/site_ftp", 0, kSitesFtp),
    RF_REPEAT(acl_def, sites_ssl, "sites_ssl/site_ssl", 0, kSitesSsl),
    RF_REPEAT(acl_def, sites_gopher, "sites_gopher/site_gopher", 0, kSitesGopher),
    // Every profile read has a blocked-file definition, empty when the
    // section is absent.
    RF_SUBREC(acl_def, blocked_files, "blocked_files", RF_NEW_WHEN_MISSING, kHttpAvTable),
    RF_NUM(acl_def, prof_serial, "prof_serial", RF_REQ, 0),
    RF_NUM(acl_def, flags, "flags", 0, 0),
    RF_NUM(acl_def, block_site_pars, "block_site_pars", 0, 0),
    RF_NUM(acl_def, msn_last_serial, "msn_last_serial", 0, 0),
    RF_NUM(acl_def, tunnel.flags, "tunnel/flags", RF_REQ, 0),
    RF_BLOCK(acl_def, tunnel.dns, "tunnel/dns", 0, 0),
    RF_TEXT(acl_def, tunnel.domain, "tunnel/domain", 0),
    RF_BLOCK(acl_def, tunnel.wins, "tunnel/wins", 0, 0),
    RF_NUM(acl_def, tunnel.gateway, "tunnel/gateaway", 0, 0),  // sic: the element's name since the first release
    RF_NUM(acl_def, tunnel.n_routes, "tunnel/n_routes", 0, 0),
    RF_REPEAT(acl_def, tunnel.routes, "tunnel/routes/route", 0, kRoutes),
    RF_ENTLIST(acl_def, tunnel.addr_pool_ents, "tunnel/addr_pool_ents", RF_OMIT_EMPTY, kAddrPool),
    RF_NUM(acl_def, security.flags, "security/flags", 0, 0),
    RF_NUM(acl_def, security.n_rules, "security/n_rules", 0, 0),
    RF_WHEN(acl_def, security.n_rules, RF_EMBED(acl_def, security.rules, "rules_security", 0, kSecurityRules)),
    RF_EMBED_ONE(acl_def, msn, "msn", 0, kMsn),
    // The counts are read before everything else: the nested lists and the
    // site sections depend on them.
    RF_NUM(acl_def, n_http, "n_http", RF_FIRST, 0),
    RF_NUM(acl_def, n_ftp, "n_ftp", RF_FIRST, 0),
    RF_NUM(acl_def, n_ssl, "n_ssl", RF_FIRST, 0),
    RF_NUM(acl_def, n_gopher, "n_gopher", RF_FIRST, 0),
    RF_NUM(acl_def, n_rules, "n_rules", RF_FIRST, 0),
    RF_NUM(acl_def, n_rules_socks, "n_rules_socks", RF_FIRST, 0),
    RF_NUM(acl_def, n_rules_ssl, "n_rules_ssl", RF_FIRST, 0),
    RF_TEXT(acl_def, nome, "nome", RF_REQ),
    RF_TEXT(acl_def, pai, "pai", 0),
    RF_TEXT(acl_def, block_site, "block_site", 0),
    RF_TEXT(acl_def, blocked_files_url, "blocked_files_url", 0),
    RF_NUM(acl_def, blocked_files_pars, "blocked_files_pars", 0, 0),
    RF_BLOCK(acl_def, week, "week", 0, 0xFF),  // missing: every hour on
    RF_NUM(acl_def, filtro_html, "filtro_html", 0, 0),
    RF_NUM(acl_def, ip_http, "ip_http", 0, 0),
    RF_NUM(acl_def, permite_bind, "permite_bind", 0, 0),
    RF_NUM(acl_def, http_def, "http_def", 0, 1),
    RF_NUM(acl_def, ftp_def, "ftp_def", 0, 1),
    RF_NUM(acl_def, ssl_def, "ssl_def", 0, 0),
    RF_NUM(acl_def, block_ssl_err, "block_ssl_err", 0, 0),
    RF_NUM(acl_def, gopher_def, "gopher_def", 0, 1),
    // Released after everything else the profile owns.
    RF_PRIV(acl_def, priv, priv_destructor),
};
constexpr RecTable kAclTable = REC_TABLE(acl_def, kAclRows);

// The value of the whole list.
struct acl_head {
  vku32 last_serial;
};
constexpr RecField kHeadRows[] = {RF_NUM(acl_head, last_serial, "last_serial", RF_REQ, 0)};
constexpr RecTable kHeadTable = REC_TABLE(acl_head, kHeadRows);

}  // namespace

// The last serial is required even when the list holds no profile.
const RecDocSpec kAclDoc{.collection = "acls",
                         .item = "acl",
                         .count_name = "n_acl",
                         .count_first = false,
                         .rows = &kAclTable,
                         .link_off = offsetof(acl_def, prox),
                         .head = &kHeadTable,
                         .flags = RD_HEAD_ALWAYS};

int empacota_acl(char** text, int* len, const acl_def* head, vku32 last_serial) {
  acl_head h{last_serial};
  return rec_pack(&kAclDoc, text, len, head, 0, &h);
}

int desempacota_acl(const char* text, int len, acl_def** head, vku32* last_serial) {
  if (head == nullptr || last_serial == nullptr) return REC_INVALID_PARAMETER;
  *head = nullptr;
  *last_serial = 0;
  acl_head h{0};
  void* list = nullptr;
  int n = 0;
  int rc = rec_unpack(&kAclDoc, text, len, &list, &n, &h);
  *head = static_cast<acl_def*>(list);
  *last_serial = rc == REC_OK ? h.last_serial : 0;
  return rc;
}
