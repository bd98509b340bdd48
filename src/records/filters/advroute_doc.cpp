// The advanced-route and failover-rule documents as tables.
#include "records/filters/advroute_doc.h"

namespace {

// Each list is written as its Base64 (empty when the route has none) and
// then its byte size; a negative size would be an allocation that cannot
// succeed.
constexpr vku16 kRouteList = RL_SIZE_AFTER | RL_DATA_ALWAYS | RL_NEGATIVE_OOM;
constexpr RecListSpec kSrc{"src_ents_size", kRouteList};
constexpr RecListSpec kDst{"dst_ents_size", kRouteList};
constexpr RecListSpec kSrv{"srv_ents_size", kRouteList};

// Release walks these same rows and frees a member through its row, so a new owned pointer in
// clfwar_route needs a row here or it leaks. The next link belongs to the document spec instead.
constexpr RecField kRouteRows[] = {
    RF_NUM(clfwar_route, flags, "flags", RF_REQ, 0),
    RF_ENTLIST(clfwar_route, src_ents, "src_ents", RF_REQ, kSrc),
    RF_ENTLIST(clfwar_route, dst_ents, "dst_ents", RF_REQ, kDst),
    RF_ENTLIST(clfwar_route, srv_ents, "srv_ents", RF_REQ, kSrv),
    RF_TEXT(clfwar_route, gw_ent, "gw_ent", RF_REQ),
    RF_TEXT(clfwar_route, policy_name, "policy_name", 0),
};
constexpr RecTable kRouteTable = REC_TABLE(clfwar_route, kRouteRows);

// One rule id, the text of its element.
struct RuleId {
  // Must stay the sole member: failover_rule holds plain vki32 arrays and the engine steps through
  // them by this record's size, so the id at index 3 sits at byte 12.
  vki32 id;
};
constexpr RecField kIdRows[] = {RF_NUM(RuleId, id, "", RF_REQ, 0)};
constexpr RecTable kIdTable = REC_TABLE(RuleId, kIdRows);

// Every counted id is required; the count is checked against the elements
// present before the array is made.
constexpr RecRepeatSpec id_list(const char* count_elem, size_t count_off) {
  // The count member is accessed at the width of count_kind, so RK_I32 has to match the vki32
  // counts in failover_rule. Release takes the array's length from that member, then zeroes it.
  return RecRepeatSpec{.elem = &kIdTable,
                       .store = RS_ARRAY,
                       .count_name = count_elem,
                       .count_off = count_off,
                       .count_kind = RK_I32,
                       .alloc_rc = REC_OUT_OF_MEMORY};
}
constexpr RecRepeatSpec kVpnIds = id_list("numVpns", offsetof(failover_rule, num_vpn));
constexpr RecRepeatSpec kNatIds = id_list("numNat", offsetof(failover_rule, num_nat));
constexpr RecRepeatSpec kFilterIds = id_list("numFilter", offsetof(failover_rule, num_filter));

// Rows follow the order of the document's elements, not the struct's: action comes second here but
// is the last member.
constexpr RecField kFailoverRows[] = {
    RF_NUM(failover_rule, enable, "enable", RF_REQ, 0),
    RF_NUM(failover_rule, action, "action", 0, 1),
    RF_TEXT(failover_rule, link_name, "linkName", RF_REQ),
    RF_REPEAT(failover_rule, vpn_id, "vpnId", RF_REQ, kVpnIds),
    RF_REPEAT(failover_rule, nat_id, "natId", RF_REQ, kNatIds),
    RF_REPEAT(failover_rule, r_filter_id, "filterId", RF_REQ, kFilterIds),
};
constexpr RecTable kFailoverTable = REC_TABLE(failover_rule, kFailoverRows);

}  // namespace

// Routes are separate nodes chained through next; link_off makes release free them one by one
// instead of as one array.
const RecDocSpec kAdvRoutesDoc{.collection = "clfwar_routes",
                               .item = "route",
                               .count_name = "n_routes",
                               .count_first = false,
                               .rows = &kRouteTable,
                               .link_off = offsetof(clfwar_route, next),
                               .flags = RD_NEG_COUNT_EMPTY};
const RecDocSpec kFailoverDoc{.collection = "failover_rules",
                              .item = "Rule",
                              .count_name = "nRules",
                              .rows = &kFailoverTable,
                              .flags = RD_EMPTY_DOC | RD_NEG_COUNT_OOM};

// The count argument is 0 because the routes are reached from head through next, not by index.
int empacota_clfwar_routes(char** text, int* len, const clfwar_route* head) {
  return rec_pack(&kAdvRoutesDoc, text, len, head, 0, nullptr);
}
int desempacota_clfwar_routes(const char* text, int len, clfwar_route** head) {
  return rec_unpack_list(&kAdvRoutesDoc, text, len, head);
}

int empacota_failover_rules(char** text, int* len, const failover_rule* rules, int count) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  // Tested after the outputs are cleared, so a count of 2 without an array gives -3 with *text
  // NULL and *len 0. A count of 0 without an array passes and still gives a document.
  if (count != 0 && rules == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack(&kFailoverDoc, text, len, rules, count, nullptr);
}
int desempacota_failover_rules(const char* text, int len, failover_rule** rules, int* count) {
  return rec_unpack_array(&kFailoverDoc, text, len, rules, count);
}
