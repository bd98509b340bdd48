// The anti-spoofing and connection-control documents as tables.
#include "records/filters/antispoof_doc.h"

#include <cstring>
#include <string>
#include <vector>

#include "records/engine/entlist.h"
#include "records/engine/recmem.h"

namespace {

// A rule's network list and its byte count in `netEntsSize`: the count
// element stands after the data, the data only when the count is above 0,
// and a list that does not read keeps the rule with no list.  The engine's
// list rows keep no byte count in the record, so this pair is a custom row.
// The count written and kept is the list's own size (never more than the
// buffer holds), because the module client writes that many bytes of it.
int list_bytes(const NetRule* r) {
  if (r->netEnts == nullptr || r->netEntsSize <= 0) return 0;
  int real = ent_list_size(r->netEnts);
  return r->netEntsSize < real ? r->netEntsSize : real;
}

int write_net_ents(const RecWriteCtx* ctx, const void* rec) {
  const auto* r = static_cast<const NetRule*>(rec);
  int size = list_bytes(r);
  int rc = REC_OK;
  if (size > 0 && (rc = ctx->doc->insertRawChild(ctx->item_path, ctx->name, reinterpret_cast<const vku8*>(r->netEnts),
                                                 static_cast<size_t>(size))) != REC_OK)
    return rc;
  return ctx->doc->insertChild(ctx->item_path, "netEntsSize", static_cast<vki64>(size));
}

int read_net_ents(const RecReadCtx* ctx, void* rec) {
  auto* r = static_cast<NetRule*>(rec);
  r->netEnts = nullptr;
  r->netEntsSize = 0;
  std::string base(ctx->item_rel);
  vki64 size = 0;
  if (ctx->doc->getTAGValue((base + "/netEntsSize").c_str(), &size) != REC_OK || size <= 0) return REC_OK;
  std::vector<vku8> bytes;
  if (ctx->doc->getTAGBytes((base + "/" + ctx->name).c_str(), &bytes) != REC_OK) return REC_OK;
  size_t n = static_cast<vku64>(size) < bytes.size() ? static_cast<size_t>(size) : bytes.size();
  char* list = ent_list_alloc(n);
  if (list == nullptr) return REC_OUT_OF_MEMORY;
  if (n > 0) std::memcpy(list, bytes.data(), n);
  r->netEnts = list;
  r->netEntsSize = ent_list_size(list);
  return REC_OK;
}

void release_net_ents(void* rec) {
  auto* r = static_cast<NetRule*>(rec);
  rec_free(r->netEnts);
  r->netEnts = nullptr;
  r->netEntsSize = 0;
}

constexpr RecCustomSpec kNetEnts{write_net_ents, read_net_ents, release_net_ents};

// `ifEntity` is a byte array of signed 8-bit characters; as text it is a
// char array of the same width.
constexpr RecField kNetRuleRows[] = {
    rec_detail::text<char[sizeof(NetRule::ifEntity)]>("ifEntity", RF_REQ, offsetof(NetRule, ifEntity)),
    RF_NUM(NetRule, externalIf, "externalIf", 0, 0),
    RF_CUSTOM("netEnts", 0, kNetEnts),
};
constexpr RecTable kNetRuleTable = REC_TABLE(NetRule, kNetRuleRows);

// A rule for no interface would be loaded into the kernel for nothing.
bool named(const void* rec) { return static_cast<const NetRule*>(rec)->ifEntity[0] != 0; }

constexpr RecRepeatSpec kNetRules{.elem = &kNetRuleTable,
                                  .store = RS_ARRAY,
                                  .count_name = "n_netRule",
                                  .count_off = offsetof(AntispoofSet, n_rules),
                                  .count_kind = RK_I32,
                                  .keep = named,
                                  .up_to_present = true,
                                  .drop_bad = true,
                                  .negative_as_zero = true};

constexpr RecField kAntispoofRows[] = {
    RF_NUM(AntispoofSet, ativo, "ativo", 0, 0),
    RF_REPEAT(AntispoofSet, rules, "netRule", RF_REQ, kNetRules),
};
constexpr RecTable kAntispoofTable = REC_TABLE(AntispoofSet, kAntispoofRows);

constexpr RecListSpec kLengthData{nullptr, 0};

constexpr RecField kCtrlConnRows[] = {
    RF_NUM(CtrlConnRule, n_conns, "n_conns", RF_REQ, 0),
    RF_NUM(CtrlConnRule, enabled, "enabled", RF_REQ, 0),
    RF_ENTLIST(CtrlConnRule, src, "src", RF_REQ, kLengthData),
    RF_ENTLIST(CtrlConnRule, dst, "dst", RF_REQ, kLengthData),
    RF_ENTLIST(CtrlConnRule, serv, "serv", RF_REQ, kLengthData),
};
constexpr RecTable kCtrlConnTable = REC_TABLE(CtrlConnRule, kCtrlConnRows);

}  // namespace

const RecDocSpec kAntispoofDoc{.collection = "antispoof", .rows = &kAntispoofTable, .flags = RD_EMPTY_DOC};

const RecDocSpec kCtrlConnDoc{.collection = "CtrlConnRules",
                              .item = "CtrlConnRule",
                              .count_name = "n_CtrlConnRule",
                              .count_first = false,
                              .rows = &kCtrlConnTable,
                              .link_off = offsetof(CtrlConnRule, next),
                              .flags = RD_COUNT_PRESENT | RD_DROP_BAD | RD_NEG_COUNT_EMPTY};

int empacota_antispoof(char** text, int* len, const NetRule* rules, int count, vki8 ativo) {
  if (text == nullptr || len == nullptr || count < 0 || (count > 0 && rules == nullptr)) return REC_INVALID_PARAMETER;
  AntispoofSet set{ativo, const_cast<NetRule*>(rules), count};
  return rec_pack_one(&kAntispoofDoc, text, len, &set);
}

int desempacota_antispoof(const char* text, int len, NetRule** rules, int* count, vki8* ativo) {
  if (rules == nullptr || count == nullptr || ativo == nullptr) return REC_INVALID_PARAMETER;
  AntispoofSet set{};
  int rc = rec_unpack_one(&kAntispoofDoc, text, len, &set);
  *rules = set.rules;
  *count = set.n_rules;
  *ativo = set.ativo;
  return rc;
}

int empacota_ctrlconn(char** text, int* len, const CtrlConnRule* head) {
  return rec_pack(&kCtrlConnDoc, text, len, head, 0, nullptr);
}

int desempacota_ctrlconn(const char* text, int len, CtrlConnRule** head) {
  if (head == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kCtrlConnDoc, text, len, &out, &n, nullptr);
  *head = static_cast<CtrlConnRule*>(out);
  return rc;
}
