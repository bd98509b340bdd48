// Release of entities, filter and NAT rules, authentication settings,
// administrators and RADIUS groups.
#include <cstring>

#include "records/core/entity_doc.h"
#include "records/engine/libera_util.h"
#include "records/libera.h"

using records_detail::free_chain;
using records_detail::free_clear;

namespace {

// Releases an entity array through copies of the pointer and count, for
// records whose members are packed or narrower than int.
template <typename N>
void free_entity_array(Entity*& ents, N& count) {
  Entity* p = ents;
  int n = static_cast<int>(count);
  libera_entidade(&p, &n);
  ents = nullptr;
  count = 0;
}

void free_rule_parts(Rule* r) {
  Entity* src = r->source_ents;
  int n_src = r->n_source_ents;
  free_entity_array(src, n_src);
  Entity* dst = r->dest_ents;
  int n_dst = r->n_dest_ents;
  free_entity_array(dst, n_dst);
  Entity* serv = r->services;
  unsigned short n_serv = r->n_services;
  free_entity_array(serv, n_serv);
  r->source_ents = r->dest_ents = r->services = nullptr;
  r->n_source_ents = r->n_dest_ents = 0;
  r->n_services = 0;
}

}  // namespace

// What an entity owns is what its document's table reads for it.
void libera_entity_parts(Entity* e) {
  if (e == nullptr) return;
  rec_release_fields(&kEntityTable, e);
  std::memset(e, 0, sizeof(*e));
}

void libera_entidade(Entity** ents, int* count) {
  if (ents == nullptr) return;
  rec_release(&kEntityDoc, *ents, count != nullptr ? *count : 0);
  *ents = nullptr;
  if (count != nullptr) *count = 0;
}

void libera_rule(Rule** rules, int* count) {
  if (rules == nullptr) return;
  if (*rules != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) free_rule_parts(&(*rules)[i]);
  }
  free_clear(*rules);
  if (count != nullptr) *count = 0;
}

void libera_conv(Conv_rule_def** rules, int* count) {
  if (rules == nullptr) return;
  if (*rules != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) {
      Conv_rule_def* r = &(*rules)[i];
      free_entity_array(r->source_ents, r->n_source_ents);
      free_entity_array(r->dest_ents, r->n_dest_ents);
      free_entity_array(r->services, r->n_services);
      libera_entity_parts(&r->ent_virtual);
      free_clear(r->bal_virts);
      r->n_bal_virts = 0;
    }
  }
  free_clear(*rules);
  if (count != nullptr) *count = 0;
}

void libera_auth_global_np(auth_global* ag) {
  if (ag == nullptr) return;
  free_clear(ag->auth_list);
  free_clear(ag->ca_list);
}

void libera_auth_global(auth_global** ag) {
  if (ag == nullptr) return;
  libera_auth_global_np(*ag);
  free_clear(*ag);
}

void libera_user(User_def* head) {
  while (head != nullptr) {
    User_def* next = head->next;
    rec_free(head);
    head = next;
  }
}

void libera_radius_group(fw_radius_group* group) {
  if (group == nullptr) return;
  if (group->users != nullptr) {
    for (int i = 0; i < group->nUsers; i++) rec_free(group->users[i].groups);
  }
  free_clear(group->users);
  group->nUsers = 0;
}
