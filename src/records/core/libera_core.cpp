// Release of entities, filter and NAT rules, authentication settings,
// administrators and RADIUS groups.
#include <cstring>

#include "records/core/auth_global_doc.h"
#include "records/core/conv_doc.h"
#include "records/core/entity_doc.h"
#include "records/core/rule_doc.h"
#include "records/engine/libera_util.h"
#include "records/libera.h"
#include "records/system/radius_group.h"

using records_detail::free_clear;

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
  rec_release(&kRuleDoc, *rules, count != nullptr ? *count : 0);
  *rules = nullptr;
  if (count != nullptr) *count = 0;
}

void libera_conv(Conv_rule_def** rules, int* count) {
  if (rules == nullptr) return;
  rec_release(&kConvDoc, *rules, count != nullptr ? *count : 0);
  *rules = nullptr;
  if (count != nullptr) *count = 0;
}

void libera_auth_global_np(auth_global* ag) { rec_release_fields(&kAuthGlobalTable, ag); }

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

// What a group owns is what its document's table reads for it.
void libera_radius_group(fw_radius_group* group) {
  if (group == nullptr) return;
  rec_release_fields(&kRadiusGroupTable, group);
}
