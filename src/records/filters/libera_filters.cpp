// Release of the packet-level rules, link balancing, IDS, signature, port-scan,
// route and failover records.
#include "records/engine/recmem.h"
#include "records/filters/advroute_doc.h"
#include "records/filters/antispoof_doc.h"
#include "records/filters/ballink_doc.h"
#include "records/filters/clfwbpf_doc.h"
#include "records/filters/pscan_doc.h"
#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"

// Anti-spoofing rules and connection-control rules are released through
// their document tables; without a count only the array itself is freed.
void libera_netrule(NetRule** rules, int* count) {
  if (rules == nullptr) return;
  AntispoofSet set{0, *rules, count != nullptr ? *count : 0};
  if (set.n_rules < 0) set.n_rules = 0;
  rec_release_fields(kAntispoofDoc.rows, &set);
  *rules = nullptr;
  if (count != nullptr) *count = 0;
}

void libera_ctrlconn(CtrlConnRule** head) {
  if (head == nullptr) return;
  rec_release(&kCtrlConnDoc, *head, 0);
  *head = nullptr;
}

// Each rule's id arrays go through the rule's rows, which leave the
// pointers NULL and their counts 0; a count of 0 or less releases nothing.
void libera_failover_rule(failover_rule* rules, int count, int destroy) {
  if (rules == nullptr || count <= 0) return;
  for (int i = 0; i < count; i++) rec_release_fields(kFailoverDoc.rows, &rules[i]);
  if (destroy != 0) rec_free(rules);
}

// IDS rules and filters are released through their document tables.
void libera_ids_rules(clfwbpf_ids_rule** head) {
  if (head == nullptr) return;
  rec_release(&kIdsRulesDoc, *head, 0);
  *head = nullptr;
}

void libera_ids_filters(clfwbpf_ids_filter** filters, int* count) {
  if (filters == nullptr) return;
  rec_release(&kIdsFiltersDoc, *filters, count != nullptr ? *count : 0);
  *filters = nullptr;
  if (count != nullptr) *count = 0;
}

// The link array is released whatever its count: the reader's array may
// hold no link at all.
void freeBallink(BalLink* links, int count) { rec_release(&kBalLinkDoc, links, count > 0 ? count : 0); }

// Without a count only the array itself is freed.
void libera_balpolicies(group_policies** policies, int* count) {
  if (policies == nullptr) return;
  rec_release(&kBalPoliciesDoc, *policies, count != nullptr && *count > 0 ? *count : 0);
  *policies = nullptr;
  if (count != nullptr) *count = 0;
}

void free_snort_conf_vars(fwsigmatch_var** head) {
  if (head == nullptr) return;
  rec_release(&kSnortVarsDoc, *head, 0);
  *head = nullptr;
}

void libera_pscan_par(pscan_par* par) {
  if (par == nullptr) return;
  rec_release_fields(kPscanDoc.rows, par);
}

void libera_clfwar_routes(clfwar_route** head) {
  if (head == nullptr) return;
  rec_release(&kAdvRoutesDoc, *head, 0);
  *head = nullptr;
}
