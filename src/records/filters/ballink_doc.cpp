// The link-balancing documents as tables.
#include "records/filters/ballink_doc.h"

namespace {

// Maps link, policy and probe records to named document elements and passes packing and unpacking
// to the shared record engine. Rows tie a struct field to its element, a table groups the rows of
// one struct, and a document spec adds the collection name and reading rules. Links and policies
// travel as arrays and go through pack_array when written; the probe timers are a single record. A
// policy nests its members through a repeat row.
constexpr RecField kBalLinkRows[] = {
    RF_TEXT(BalLink, lk_name, "lk_name", RF_REQ),
    RF_TEXT(BalLink, lk_subnet, "lk_subnet", 0),
    RF_TEXT(BalLink, lk_gw, "lk_gw", RF_REQ),
    RF_TEXT(BalLink, lk_ip_check_1, "lk_ip_check_1", RF_REQ),
    RF_TEXT(BalLink, lk_ip_check_2, "lk_ip_check_2", RF_REQ),
    RF_TEXT(BalLink, lk_ip_check_3, "lk_ip_check_3", RF_REQ),
    RF_NUM(BalLink, lk_weight, "lk_weight", RF_REQ, 0),
    RF_NUM(BalLink, lk_enabled, "lk_enabled", RF_REQ, 0),
    RF_NUM(BalLink, lk_up, "lk_up", RF_REQ, 0),
    RF_NUM(BalLink, type, "type", 0, 0),
    RF_NUM(BalLink, lk_metric, "lk_metric", 0, 0),
    RF_NUM(BalLink, lk_port, "lk_port", 0, 0),
};
constexpr RecTable kBalLinkTable = REC_TABLE(BalLink, kBalLinkRows);

constexpr RecField kMemberRows[] = {
    RF_NUM(links_weights, weight, "weight", RF_REQ, 0),
    RF_TEXT(links_weights, link_name, "link_name", RF_REQ),
};
constexpr RecTable kMemberTable = REC_TABLE(links_weights, kMemberRows);

// The kernel's link table is derived from the members, so a policy must
// have one: an empty `links` fails the reader, and the writer refuses it
// with the same code rather than store a document that no longer reads.
constexpr RecRepeatSpec kMembers{.elem = &kMemberTable,
                                 .store = RS_LIST,
                                 .next_off = offsetof(links_weights, next),
                                 .prev_off = offsetof(links_weights, prev),
                                 .last_off = offsetof(group_policies, links.last),
                                 .short_rc = REC_NAME_NOT_FOUND,
                                 .min = 1};

// The member row starts at links.first, while kMembers names links.last separately, so reading
// sets both ends of the list.
constexpr RecField kPolicyRows[] = {
    RF_TEXT(group_policies, name, "name", RF_REQ),
    RF_NUM(group_policies, type, "type", RF_REQ, 0),
    RF_TEXT(group_policies, url, "url", RF_REQ),
    RF_REPEAT(group_policies, links.first, "links/link", RF_REQ, kMembers),
};
constexpr RecTable kPolicyTable = REC_TABLE(group_policies, kPolicyRows);

// No timer is required, so the last argument is what a missing one reads as: a document with only
// rebalance_time still gets 5, 3 and 3 for the others.
constexpr RecField kProbeRows[] = {
    RF_NUM(probe_parameters, probing_interval, "probing_interval", 0, 5),
    RF_NUM(probe_parameters, deactivate_after, "deactivate_after", 0, 3),
    RF_NUM(probe_parameters, activate_after, "activate_after", 0, 3),
    RF_NUM(probe_parameters, rebalance_time, "rebalance_time", 0, 5),
};
constexpr RecTable kProbeTable = REC_TABLE(probe_parameters, kProbeRows);
const RecDocSpec kProbeDoc{.collection = "probing", .rows = &kProbeTable, .flags = RD_KEEP_ON_EMPTY | RD_KEEP_GIVEN};

// The packers of arrays: a count without its array is the caller's error.
int pack_array(const RecDocSpec* spec, char** text, int* len, const void* recs, int count) {
  // Both outputs must exist before they are cleared below; after that, a refused call leaves null
  // text and length 0 rather than stale values.
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  // Testing for a nonzero count also refuses a negative count without an array; a count of 0 needs
  // no array.
  if (count != 0 && recs == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack(spec, text, len, recs, count, nullptr);
}

}  // namespace

// RD_DROP_BAD makes one unreadable link cost only itself: of three links with the second lacking
// lk_gw, two are returned.
const RecDocSpec kBalLinkDoc{.collection = "bal_links",
                             .item = "bal_link",
                             .rows = &kBalLinkTable,
                             .flags = RD_NO_COUNT | RD_ITEMS_REQUIRED | RD_DROP_BAD};
// Without RD_DROP_BAD, one bad policy fails the whole read.
const RecDocSpec kBalPoliciesDoc{.collection = "bal_policies",
                                 .item = "bal_policy",
                                 .rows = &kPolicyTable,
                                 .flags = RD_NO_COUNT | RD_ITEMS_REQUIRED};

int empacota_ballink(char** text, int* len, const BalLink* links, int count) {
  return pack_array(&kBalLinkDoc, text, len, links, count);
}
// The count handed back covers the links kept, so it can be lower than the number of bal_link
// items in the text.
int desempacota_ballink(const char* text, int len, BalLink** links, int* count) {
  return rec_unpack_array(&kBalLinkDoc, text, len, links, count);
}

int empacota_balpolicies(char** text, int* len, const group_policies* policies, int count) {
  return pack_array(&kBalPoliciesDoc, text, len, policies, count);
}
int desempacota_balpolicies(const char* text, int len, group_policies** policies, int* count) {
  return rec_unpack_array(&kBalPoliciesDoc, text, len, policies, count);
}

int empacota_ballink_probe_param(char** text, int* len, const probe_parameters* par) {
  return rec_pack_one(&kProbeDoc, text, len, par);
}
int desempacota_ballink_probe_param(const char* text, int len, probe_parameters* par) {
  return rec_unpack_one(&kProbeDoc, text, len, par);
}
