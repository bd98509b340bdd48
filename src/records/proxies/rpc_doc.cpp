// The RPC portmapper, SOCKS and DCE-RPC proxy records as tables.
#include "records/proxies/rpc_doc.h"

namespace {

// ---- portmapper

constexpr RecField kPmapRuleRows[] = {
    RF_NUM(fwrpcmap_rule, prog, "prog", RF_REQ, 0),
    RF_NUM(fwrpcmap_rule, action, "action", RF_REQ, 0),
};
constexpr RecTable kPmapRuleTable = REC_TABLE(fwrpcmap_rule, kPmapRuleRows);
// Every rule that `n_rule` announces must be there.
constexpr RecRepeatSpec kPmapRules{.elem = &kPmapRuleTable,
                                   .store = RS_LIST,
                                   .count_name = "n_rule",
                                   .count_after = true,
                                   .next_off = offsetof(fwrpcmap_rule, next)};
// The id and default action are required, so a context without either fails the read. The rules
// row is not required: a context with no rules is valid and leaves an empty list.
constexpr RecField kPmapRows[] = {
    RF_NUM(fwrpcmap_ctx, id, "id", RF_REQ, 0),
    RF_NUM(fwrpcmap_ctx, default_act, "default_act", RF_REQ, 0),
    RF_REPEAT(fwrpcmap_ctx, rules, "rules/rule", 0, kPmapRules),
};
constexpr RecTable kPmapTable = REC_TABLE(fwrpcmap_ctx, kPmapRows);

// ---- SOCKS

constexpr vki64 kSocksTimeout = 600;
constexpr vki64 kSocksMaxProcs = 2206;

// No row carries RF_REQ, so a partial record still reads: one holding just a timeout of 30 gives
// 30, 2206 and 0.
constexpr RecField kSocksRows[] = {
    RF_NUM(socks_reg, timeout, "timeout", 0, kSocksTimeout),
    RF_NUM(socks_reg, max_procs, "max_procs", 0, kSocksMaxProcs),
    RF_NUM(socks_reg, autentica, "autentica", 0, 0),
};
constexpr RecTable kSocksTable = REC_TABLE(socks_reg, kSocksRows);

// ---- DCE-RPC

constexpr RecField kDceRuleRows[] = {
    RF_UUID(clfwdce_rule, uuid, "uuid", RF_REQ),
    RF_NUM(clfwdce_rule, action, "action", RF_REQ, 0),
};
constexpr RecTable kDceRuleTable = REC_TABLE(clfwdce_rule, kDceRuleRows);
// Unlike the portmapper's rules, up_to_present lets the announced number exceed the elements:
// n_rules 5 with three rule elements reads three rules instead of failing.
constexpr RecRepeatSpec kDceRules{.elem = &kDceRuleTable,
                                  .store = RS_LIST,
                                  .count_name = "n_rules",
                                  .count_after = true,
                                  .next_off = offsetof(clfwdce_rule, next),
                                  .up_to_present = true};
// The path is plain "rule", so rules are direct children of the ctx element, with no enclosing
// element as in the portmapper's "rules/rule". Changing either path makes the rules of existing
// documents unfindable.
constexpr RecField kDceRows[] = {
    RF_NUM(clfwdce_ctx, id, "id", RF_REQ, 0),
    RF_NUM(clfwdce_ctx, default_act, "default_act", RF_REQ, 0),
    RF_REPEAT(clfwdce_ctx, rules, "rule", 0, kDceRules),
};
constexpr RecTable kDceTable = REC_TABLE(clfwdce_ctx, kDceRows);

}  // namespace

// There is no count_name because the number of pmap elements is itself the list's length;
// RD_ITEMS_REQUIRED turns a document with none into an error instead of an empty list. The records
// are chained through next, at link_off.
const RecDocSpec kPmapDoc{.collection = "pmaps",
                          .item = "pmap",
                          .rows = &kPmapTable,
                          .link_off = offsetof(fwrpcmap_ctx, next),
                          .flags = RD_NO_COUNT | RD_ITEMS_REQUIRED};
// A single record needs no item, count or link. RD_KEEP_ON_EMPTY leaves the record as it was when
// the text is empty, which desempacota_socks relies on.
const RecDocSpec kSocksDoc{.collection = "socks_reg", .rows = &kSocksTable, .flags = RD_KEEP_ON_EMPTY};
// n_ctxs is written after the contexts. On reading, RD_COUNT_OPTIONAL accepts a document without
// it, and RD_COUNT_PRESENT caps it at what is there: n_ctxs 4 with two ctx elements gives two
// contexts.
const RecDocSpec kDceRpcDoc{.collection = "dce_rpc_ctxs",
                            .item = "ctx",
                            .count_name = "n_ctxs",
                            .count_first = false,
                            .rows = &kDceTable,
                            .link_off = offsetof(clfwdce_ctx, next),
                            .flags = RD_COUNT_OPTIONAL | RD_COUNT_PRESENT};

// The count argument stays 0 because the list is followed through next; it does not limit what is
// written.
int empacota_pmap(char** text, int* len, const fwrpcmap_ctx* first) {
  return rec_pack(&kPmapDoc, text, len, first, 0, nullptr);
}

int desempacota_pmap(const char* text, int len, fwrpcmap_ctx** head) {
  return rec_unpack_list(&kPmapDoc, text, len, head);
}

int empacota_socks(char** text, int* len, const socks_reg* reg) { return rec_pack_one(&kSocksDoc, text, len, reg); }

// Read into a copy, so that a document that fails leaves the caller's
// settings as they were.
int desempacota_socks(const char* text, int len, socks_reg* reg) {
  // Must come first, since the copy below dereferences reg before the engine sees any pointer.
  if (reg == nullptr) return REC_INVALID_PARAMETER;
  // Starts from the caller's values, not from zero: on empty text the engine leaves this copy
  // alone, so a successful return writes back the same settings.
  socks_reg read = *reg;
  int rc = rec_unpack_one(&kSocksDoc, text, len, &read);
  if (rc == REC_OK) *reg = read;
  return rc;
}

int empacota_dce_rpc_ctx(char** text, int* len, const clfwdce_ctx* first) {
  return rec_pack(&kDceRpcDoc, text, len, first, 0, nullptr);
}

int desempacota_dce_rpc_ctx(const char* text, int len, clfwdce_ctx** head) {
  return rec_unpack_list(&kDceRpcDoc, text, len, head);
}
