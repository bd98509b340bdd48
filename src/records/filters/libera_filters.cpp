// Release of the packet-level rules, link balancing, IDS, signature, port-scan,
// route and failover records.
#include "records/engine/libera_util.h"
#include "records/filters/antispoof_doc.h"
#include "records/filters/clfwbpf_doc.h"
#include "records/filters/pscan_doc.h"
#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"

using records_detail::free_chain;
using records_detail::free_clear;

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

void libera_failover_rule(failover_rule* rules, int count, int destroy) {
  if (rules == nullptr || count <= 0) return;
  for (int i = 0; i < count; i++) {
    free_clear(rules[i].vpn_id);
    free_clear(rules[i].nat_id);
    free_clear(rules[i].r_filter_id);
  }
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

void freeBallink(BalLink* links, int /*count*/) { rec_free(links); }

void libera_balpolicies(group_policies** policies, int* count) {
  if (policies == nullptr) return;
  if (*policies != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) {
      free_chain((*policies)[i].links.first, &links_weights::next);
      (*policies)[i].links.first = (*policies)[i].links.last = nullptr;
    }
  }
  free_clear(*policies);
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
  free_chain(*head, &clfwar_route::next, [](clfwar_route* r) {
    rec_free(r->src_ents);
    rec_free(r->dst_ents);
    rec_free(r->srv_ents);
  });
  *head = nullptr;
}
