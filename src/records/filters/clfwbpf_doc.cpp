// Application-filter and IDS documents as tables.
#include "records/filters/clfwbpf_doc.h"

#include "records/core/entity_doc.h"

namespace {

// Describes the IDS registration, application and IDS rules, groups, classifications and IDS
// filters as constant tables, and leaves the work to the shared record engine. Rows tie struct
// fields to elements, and repeat specs nest id arrays in rules and byte-match operations in
// filters. Document specs then add item and count names, the list link and the result codes. The
// functions at the end only pair a spec with an engine call: rules are linked lists, the
// registration is one record, and the rest are arrays.
constexpr vki64 kBlockTimeout = 86400;
constexpr vki64 kAppRulePeso = 10;
// Results of these documents' own (see the header).
constexpr int kNodeFailed = -1;
// Positive, unlike the other results named here, so callers must compare with REC_OK; a test for
// negative codes would miss it.
constexpr int kIdArrayFailed = 1;
constexpr int kFilterArrayFailed = -2;
// Equal in value to kNodeFailed but with another meaning: for IDS filters -1 reports the count
// element, and a failed array allocation is -2.
constexpr int kFilterCountFailed = -1;

// The readers hand every input to the parser and take a negative count as
// no records.
constexpr vku32 kBpfRead = RD_NO_EMPTY_INPUT | RD_NEG_COUNT_EMPTY;

// ---- the IDS registration

constexpr RecEmbedSpec kIdsAgent = REC_EMBED_ONE_SPEC(kEntityDoc, 0);
// Neither row is required, so a document lacking either still parses; has_agent then decides
// whether the result stands.
constexpr RecField kRegRows[] = {
    RF_NUM(ids_reg, ids_enabled, "ids_enabled", 0, 0),
    RF_EMBED_ONE(ids_reg, ids_ent, "ids_ent", 0, kIdsAgent),
};
constexpr RecTable kRegTable = REC_TABLE(ids_reg, kRegRows);
// IDS cannot be on without its agent: a registration without one is
// cleared whole.  The entity reader keeps only named entities.
bool has_agent(const void* rec) { return static_cast<const ids_reg*>(rec)->ids_ent.name[0] != '\0'; }
// The keep test turns a document with ids_enabled 1 but no named agent into an all-zero record.
// RD_KEEP_ON_EMPTY covers a different case, empty input, where the caller's record is left as it
// was.
const RecDocSpec kRegDoc{.collection = "ids_reg", .rows = &kRegTable, .flags = RD_KEEP_ON_EMPTY, .keep = has_agent};

// ---- rules

// Source and destination lists: the length first, the data always written
// (empty for no list).
constexpr RecListSpec kSrcLen{"src_len", RL_DATA_ALWAYS | RL_NEGATIVE_OOM};
// A negative length is an error, not an empty list: a dst_len of -1 fails the whole read with -4.
constexpr RecListSpec kDstLen{"dst_len", RL_DATA_ALWAYS | RL_NEGATIVE_OOM};

// Gives one bare vku32 a struct shape, so a table can describe the elements of the id arrays. It
// must stay exactly one vku32 wide: the arrays are declared vku32*, and another member would
// change the spacing of the ids.
struct id_slot {
  vku32 id;
};
constexpr RecField kFilterIdRows[] = {RF_NUM(id_slot, id, "id", RF_REQ, 0)};
constexpr RecTable kFilterId = REC_TABLE(id_slot, kFilterIdRows);
// Same slot as the filter ids, but full groups are stored under "code" instead of "id".
constexpr RecField kGroupCodeRows[] = {RF_NUM(id_slot, id, "code", RF_REQ, 0)};
constexpr RecTable kGroupCode = REC_TABLE(id_slot, kGroupCodeRows);

// Builds the repeat spec shared by the rules' id arrays. The count offset and kind refer to the
// rule that holds the array, not to the element, and must name the count belonging to that same
// array. negative_as_zero is left unset, so a negative count fails with kIdArrayFailed.
constexpr RecRepeatSpec id_array(const RecTable* elem, const char* count_name, size_t count_off, RecKind count_kind) {
  return RecRepeatSpec{.elem = elem,
                       .store = RS_ARRAY,
                       .count_name = count_name,
                       .count_after = true,
                       .count_off = count_off,
                       .count_kind = count_kind,
                       .alloc_rc = kIdArrayFailed};
}

constexpr RecRepeatSpec kAppFilters =
    id_array(&kFilterId, "n_filters", REC_OFF(clfwbpf_rule, n_filters), REC_KIND(clfwbpf_rule, n_filters));
// Optional rows supply working defaults: a rule without peso, block_timeout and enabled reads as
// 10, 86400 and 1. The lists, filters and actions are required, so a rule lacking one of them
// fails the whole document.
constexpr RecField kAppRuleRows[] = {
    RF_ENTLIST(clfwbpf_rule, src_ents, "src_ents", RF_REQ, kSrcLen),
    RF_ENTLIST(clfwbpf_rule, dst_ents, "dst_ents", RF_REQ, kDstLen),
    RF_REPEAT(clfwbpf_rule, filters, "filter", RF_REQ, kAppFilters),
    RF_NUM(clfwbpf_rule, actions, "actions", RF_REQ, 0),
    RF_TEXT(clfwbpf_rule, pipe, "pipe", 0),
    RF_NUM(clfwbpf_rule, peso, "peso", 0, kAppRulePeso),
    RF_NUM(clfwbpf_rule, block_timeout, "block_timeout", 0, kBlockTimeout),
    RF_NUM(clfwbpf_rule, enabled, "enabled", 0, 1),
    RF_NUM(clfwbpf_rule, herdada, "herdada", 0, 0),
    RF_NUM(clfwbpf_rule, flags, "flags", 0, 0),
};
constexpr RecTable kAppRuleTable = REC_TABLE(clfwbpf_rule, kAppRuleRows);

constexpr RecRepeatSpec kIdsFilterIds =
    id_array(&kFilterId, "n_filters", REC_OFF(clfwbpf_ids_rule, n_filters), REC_KIND(clfwbpf_ids_rule, n_filters));
// An IDS rule holds two id arrays, each with its own count; swapping the offsets would pair one
// array with the other's length.
constexpr RecRepeatSpec kIdsFullGroups = id_array(&kGroupCode, "n_full_grps", REC_OFF(clfwbpf_ids_rule, n_full_grps),
                                                  REC_KIND(clfwbpf_ids_rule, n_full_grps));
// Differs from the application rule in what may be absent: enabled is required here, while accept
// falls back to 0 and the full-group array is optional.
constexpr RecField kIdsRuleRows[] = {
    RF_ENTLIST(clfwbpf_ids_rule, src_ents, "src_ents", RF_REQ, kSrcLen),
    RF_ENTLIST(clfwbpf_ids_rule, dst_ents, "dst_ents", RF_REQ, kDstLen),
    RF_NUM(clfwbpf_ids_rule, enabled, "enabled", RF_REQ, 0),
    RF_NUM(clfwbpf_ids_rule, block_timeout, "block_timeout", 0, kBlockTimeout),
    RF_NUM(clfwbpf_ids_rule, accept, "accept", 0, 0),
    RF_REPEAT(clfwbpf_ids_rule, filters, "filter", RF_REQ, kIdsFilterIds),
    RF_REPEAT(clfwbpf_ids_rule, full_grps, "full_grp", 0, kIdsFullGroups),
};
constexpr RecTable kIdsRuleTable = REC_TABLE(clfwbpf_ids_rule, kIdsRuleRows);

// ---- groups and classifications

constexpr RecField kGroupRows[] = {
    RF_NUM(clfwbpf_group, id, "id", RF_REQ, 0),
    RF_TEXT(clfwbpf_group, name, "name", RF_REQ),
};
constexpr RecTable kGroupTable = REC_TABLE(clfwbpf_group, kGroupRows);
constexpr RecField kClassRows[] = {
    RF_NUM(clfwbpf_ids_classification, id, "id", RF_REQ, 0),
    RF_TEXT(clfwbpf_ids_classification, name, "name", RF_REQ),
};
constexpr RecTable kClassTable = REC_TABLE(clfwbpf_ids_classification, kClassRows);
// alloc_rc here reports the array of groups as a whole, since these records are not linked nodes.
const RecDocSpec kGroupDoc{.collection = "bpf_groups",
                           .item = "group",
                           .count_name = "n_groups",
                           .rows = &kGroupTable,
                           .flags = kBpfRead,
                           .alloc_rc = kNodeFailed};
const RecDocSpec kClassDoc{.collection = "bpf_ids_classifications",
                           .item = "classification",
                           .count_name = "n_classifications",
                           .rows = &kClassTable,
                           .flags = kBpfRead,
                           .alloc_rc = kNodeFailed};

// ---- IDS filters and their byte-match operations

// At most the 64 bytes of the pattern array are written or read, whatever
// `data_len` says.
constexpr RecBytesSpec kOpData = REC_BYTES_SPEC(clfwbpf_ids_filter_op, data_len, "data_len");
// data_len is written by its own row but skipped there on reading (RF_NO_READ); kOpData ties the
// length to the data row, so the two must keep naming the same field and element. An operation
// without "where" applies to BPFD_PKT.
constexpr RecField kOpRows[] = {
    RF_NUM(clfwbpf_ids_filter_op, flags, "flags", 0, 0),
    RF_NUM(clfwbpf_ids_filter_op, offset, "offset", 0, 0),
    RF_NUM(clfwbpf_ids_filter_op, depth, "depth", 0, 0),
    RF_NUM(clfwbpf_ids_filter_op, where, "where", 0, BPFD_PKT),
    RF_NUM(clfwbpf_ids_filter_op, data_len, "data_len", RF_NO_READ, 0),
    RF_BYTES_FIXED(clfwbpf_ids_filter_op, data, "data", RF_REQ, kOpData),
};
constexpr RecTable kOpTable = REC_TABLE(clfwbpf_ids_filter_op, kOpRows);
// Unlike the id arrays, a negative n_ops reads as no operations instead of failing; only a failed
// allocation gives 1.
constexpr RecRepeatSpec kOps{.elem = &kOpTable,
                             .store = RS_ARRAY,
                             .count_name = "n_ops",
                             .count_off = REC_OFF(clfwbpf_ids_filter, n_ops),
                             .count_kind = REC_KIND(clfwbpf_ids_filter, n_ops),
                             .alloc_rc = kIdArrayFailed,
                             .negative_as_zero = true};
// Some elements are named differently from their fields: flow is "dir", id_group is "group" and
// id_class is "classification". Renaming an element would stop stored documents from reading, as
// the last two are required. A missing concat reads as 1, not 0.
constexpr RecField kFilterRows[] = {
    RF_TEXT(clfwbpf_ids_filter, name, "name", RF_REQ),
    RF_NUM(clfwbpf_ids_filter, id, "id", RF_REQ, 0),
    RF_NUM(clfwbpf_ids_filter, flags, "flags", 0, 0),
    RF_NUM(clfwbpf_ids_filter, flow, "dir", 0, BPF_FLOW_TO_SERVER),
    RF_NUM(clfwbpf_ids_filter, proto, "proto", RF_REQ, 0),
    RF_NUM(clfwbpf_ids_filter, id_group, "group", RF_REQ, 0),
    RF_NUM(clfwbpf_ids_filter, id_class, "classification", RF_REQ, 0),
    RF_TEXT(clfwbpf_ids_filter, src_port, "src_port", RF_REQ),
    RF_TEXT(clfwbpf_ids_filter, dst_port, "dst_port", RF_REQ),
    RF_TEXT(clfwbpf_ids_filter, ref_url, "ref_url", 0),
    RF_NUM(clfwbpf_ids_filter, concat, "concat", 0, 1),
    RF_REPEAT(clfwbpf_ids_filter, ops, "op", RF_REQ, kOps),
};
constexpr RecTable kFilterTable = REC_TABLE(clfwbpf_ids_filter, kFilterRows);

}  // namespace

// link_off makes this a list document, chained through next. RD_EMPTY_DOC makes a null list still
// produce a document.
const RecDocSpec kAppRulesDoc{.collection = "app_rules",
                              .item = "rule",
                              .count_name = "n_rules",
                              .count_first = false,
                              .rows = &kAppRuleTable,
                              .link_off = offsetof(clfwbpf_rule, next),
                              .flags = RD_EMPTY_DOC | kBpfRead,
                              .alloc_rc = kNodeFailed};
const RecDocSpec kIdsRulesDoc{.collection = "ids_rules",
                              .item = "rule",
                              .count_name = "n_rules",
                              .count_first = false,
                              .rows = &kIdsRuleTable,
                              .link_off = offsetof(clfwbpf_ids_rule, next),
                              .flags = RD_EMPTY_DOC | kBpfRead,
                              .alloc_rc = kNodeFailed};
// The two codes separate failures at this level: -1 for the n_filters element, -2 for the filter
// array.
const RecDocSpec kIdsFiltersDoc{.collection = "ids_filters",
                                .item = "filter",
                                .count_name = "n_filters",
                                .rows = &kFilterTable,
                                .flags = kBpfRead,
                                .alloc_rc = kFilterArrayFailed,
                                .count_rc = kFilterCountFailed};

int empacota_ids_reg(char** text, int* len, const ids_reg* reg) { return rec_pack_one(&kRegDoc, text, len, reg); }

int desempacota_ids_reg(const char* text, int len, ids_reg* reg) { return rec_unpack_one(&kRegDoc, text, len, reg); }

// The 0 is not the number of rules: the list is followed from first through next.
int empacota_app_rules(char** text, int* len, const clfwbpf_rule* first) {
  return rec_pack(&kAppRulesDoc, text, len, first, 0, nullptr);
}

// Each rule holds its own entity lists and filter ids besides the node, so freeing the nodes alone
// would leak them.
int desempacota_app_rules(const char* text, int len, clfwbpf_rule** list) {
  return rec_unpack_list(&kAppRulesDoc, text, len, list);
}

int empacota_ids_rules(char** text, int* len, const clfwbpf_ids_rule* first) {
  return rec_pack(&kIdsRulesDoc, text, len, first, 0, nullptr);
}

// An IDS rule adds full_grps to what must be released with each node.
int desempacota_ids_rules(const char* text, int len, clfwbpf_ids_rule** list) {
  return rec_unpack_list(&kIdsRulesDoc, text, len, list);
}

int empacota_bpf_groups(char** text, int* len, const clfwbpf_group* groups, int count) {
  return rec_pack(&kGroupDoc, text, len, groups, count, nullptr);
}

// Groups hold no pointers, so one release of the array frees everything.
int desempacota_bpf_groups(const char* text, int len, clfwbpf_group** groups, int* count) {
  return rec_unpack_array(&kGroupDoc, text, len, groups, count);
}

int empacota_ids_classifications(char** text, int* len, const clfwbpf_ids_classification* classes, int count) {
  return rec_pack(&kClassDoc, text, len, classes, count, nullptr);
}

int desempacota_ids_classifications(const char* text, int len, clfwbpf_ids_classification** classes, int* count) {
  return rec_unpack_array(&kClassDoc, text, len, classes, count);
}

// Each filter's n_ops must match its ops array, since the operations are written from there.
int empacota_ids_filters(char** text, int* len, const clfwbpf_ids_filter* filters, int count) {
  return rec_pack(&kIdsFiltersDoc, text, len, filters, count, nullptr);
}

// Each filter has a separate ops array, so releasing only the outer array would leak the
// operations.
int desempacota_ids_filters(const char* text, int len, clfwbpf_ids_filter** filters, int* count) {
  return rec_unpack_array(&kIdsFiltersDoc, text, len, filters, count);
}
