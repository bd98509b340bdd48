// Release of access profiles and the site, client-security, SSL,
// application and access rules that hang from them.
#include <cstring>

#include "records/engine/libera_util.h"
#include "records/filters/clfwbpf_doc.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "records/profiles/acl_doc.h"
#include "records/profiles/profile_rules_doc.h"
#include "records/profiles/site_doc.h"

using records_detail::free_clear;

// The list is linked through prox, so no count is needed and 0 is passed; the caller's head is
// then cleared so it does not keep the address of released sites.
void libera_site_def(site_def** head) {
  if (head == nullptr) return;
  rec_release(&kSiteStandaloneDoc, *head, 0);
  *head = nullptr;
}

// The rows release the lists and the private part first, because they are found through the
// definition, and the definition itself goes last. It must therefore be a heap block of its own.
void libera_http_av_def(http_av_def** def) {
  if (def == nullptr || *def == nullptr) return;
  rec_release_fields(&kHttpAvTable, *def);
  free_clear(*def);
}

// Without a count only the array goes: its rules cannot be told apart.
void libera_rule_ssl(Rule_ssl** rules, int* count) {
  if (rules == nullptr) return;
  rec_release(&kRuleSslDoc, *rules, count != nullptr ? *count : 0);
  *rules = nullptr;
  if (count != nullptr) *count = 0;
}

// An item is two plain numbers and owns nothing, so freeing the array is enough and no count is
// asked for.
void libera_rule_security_item(security_rule_item** items) {
  if (items == nullptr) return;
  free_clear(*items);
}

// Each rule owns an item array, so the count has to match the array for those to be released with
// it.
void libera_rule_security(security_rule** rules, vku16* count) {
  if (rules == nullptr) return;
  rec_release(&kRuleSecurityDoc, *rules, count != nullptr ? *count : 0);
  *rules = nullptr;
  if (count != nullptr) *count = 0;
}

void libera_app_rules(clfwbpf_rule** head) {
  if (head == nullptr) return;
  rec_release(&kAppRulesDoc, *head, 0);
  *head = nullptr;
}

void libera_acl2(acl_def** head) {
  if (head == nullptr) return;
  rec_release(&kAclDoc, *head, 0);
  *head = nullptr;
}

void libera_acesso(acesso_def** head) {
  if (head == nullptr) return;
  rec_release(&kAcessoDoc, *head, 0);
  *head = nullptr;
}

void libera_acesso_ip(acesso_ip_def** head) {
  if (head == nullptr) return;
  rec_release(&kAcessoIpDoc, *head, 0);
  *head = nullptr;
}
