// The port-scan documents as tables.
#include "records/filters/pscan_doc.h"

namespace {

// These constants serve twice: as the defaults in the rows for elements missing from a text, and
// as the starting record desempacota_pscan sets for the case of no text. Sharing them keeps both
// cases in agreement.
constexpr vki64 kNumScan = 6;
constexpr vki64 kNumHosts = 12;
constexpr vki64 kDay = 86400;

// An absent list travels as size 1 with empty data; a negative size would
// be an allocation that cannot succeed.
constexpr RecListSpec kProtected{"protected_size",
                                 RL_NULL_AS_ONE | RL_DATA_ALWAYS | RL_SIZE_OPTIONAL | RL_NEGATIVE_OOM};
// The two list specs differ only in the name of their size attribute, so both lists follow the
// same rules for absent, empty and negative sizes.
constexpr RecListSpec kExcluded{"excluded_size", RL_NULL_AS_ONE | RL_DATA_ALWAYS | RL_SIZE_OPTIONAL | RL_NEGATIVE_OOM};

constexpr RecField kPscanRows[] = {
    RF_NUM(pscan_par, pscan_enabled, "pscan_enabled", 0, 0),
    RF_NUM(pscan_par, num_scan, "num_scan", 0, kNumScan),
    RF_NUM(pscan_par, num_hosts, "num_hosts", 0, kNumHosts),
    RF_NUM(pscan_par, timeout, "timeout", 0, kDay),
    RF_NUM(pscan_par, block_time, "block_time", 0, kDay),
    RF_ENTLIST(pscan_par, protected_ents, "protected_ents", 0, kProtected),
    RF_ENTLIST(pscan_par, excluded_ents, "excluded_ents", 0, kExcluded),
};
constexpr RecTable kPscanTable = REC_TABLE(pscan_par, kPscanRows);

// Only the address is required. A rule holding just `ip_origem` reads with timeout, log and modulo
// all 0.
constexpr RecField kBlockRows[] = {
    RF_NUM(regra_block, ip_origem, "ip_origem", RF_REQ, 0),
    RF_NUM(regra_block, timeout, "timeout", 0, 0),
    RF_NUM(regra_block, log, "log", 0, 0),
    RF_NUM(regra_block, modulo, "modulo", 0, 0),
};
constexpr RecTable kBlockTable = REC_TABLE(regra_block, kBlockRows);

// The count lives in BlockRules beside the array, so this spec reaches it by offset and must name
// the same type that kBlockRulesRows is built on.
constexpr RecRepeatSpec kBlocks{.elem = &kBlockTable,
                                .store = RS_ARRAY,
                                .count_name = "n_rules",
                                .count_off = offsetof(BlockRules, n_rules),
                                .count_kind = RK_I32,
                                .alloc_rc = REC_OUT_OF_MEMORY};
constexpr RecField kBlockRulesRows[] = {
    RF_REPEAT(BlockRules, rules, "rule", RF_REQ, kBlocks),
};
constexpr RecTable kBlockRulesTable = REC_TABLE(BlockRules, kBlockRulesRows);

// A bare address has no record of its own; this one-field wrapper gives the row table an offset to
// work with.
struct IpRec {
  vku32 ip;
};
constexpr RecField kIpRows[] = {RF_NUM(IpRec, ip, "ip", RF_REQ, 0)};
constexpr RecTable kIpTable = REC_TABLE(IpRec, kIpRows);
const RecDocSpec kIpDoc{.rows = &kIpTable, .flags = RD_NO_COLLECTION | RD_NO_EMPTY_INPUT};

}  // namespace

// The keep-on-empty flag is what lets the defaults set by desempacota_pscan survive a call without
// text.
const RecDocSpec kPscanDoc{.collection = "pscan_par", .rows = &kPscanTable, .flags = RD_KEEP_ON_EMPTY};
const RecDocSpec kBlockRulesDoc{.collection = "block_rules", .rows = &kBlockRulesTable};

int empacota_pscan(char** text, int* len, const pscan_par* par) {
  if (text != nullptr) *text = nullptr;
  if (len != nullptr) *len = 0;
  if (par == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kPscanDoc, text, len, par);
}

int desempacota_pscan(const char* text, int len, pscan_par* par) {
  if (par == nullptr) return REC_INVALID_PARAMETER;
  // The defaults stand for no input; any text is read from a zero record.
  *par = pscan_par{0, kNumScan, kNumHosts, kDay, kDay, nullptr, nullptr};
  return rec_unpack_one(&kPscanDoc, text, len, par);
}

int empacota_regra_block(char** text, int* len, const regra_block* rules, int count) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  // This is success without a document: the caller gets REC_OK with a NULL text and length 0, so
  // it must test the text and not just the code.
  if (rules == nullptr || count <= 0) return REC_OK;
  // The set only borrows the caller's array for the duration of the call. The cast is needed
  // because BlockRules, which the reader also fills, holds a non-const pointer.
  BlockRules set{const_cast<regra_block*>(rules), count};
  return rec_pack_one(&kBlockRulesDoc, text, len, &set);
}

int desempacota_regra_block(const char* text, int len, regra_block** rules, int* count) {
  if (rules == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  BlockRules set{};
  // Both outputs are overwritten whatever the result, so an array the caller still holds in
  // `*rules` must be released before the call or its pointer is lost.
  int rc = rec_unpack_one(&kBlockRulesDoc, text, len, &set);
  *rules = set.rules;
  *count = set.n_rules;
  return rc;
}

int empacota_ip(char** text, int* len, vku32 ip) {
  IpRec rec{ip};
  return rec_pack_one(&kIpDoc, text, len, &rec);
}

int desempacota_ip(const char* text, int len, vku32* ip) {
  if (ip == nullptr) return REC_INVALID_PARAMETER;
  IpRec rec{};
  // The address is read into a local record and copied out only on REC_OK, which is how `*ip`
  // keeps its old value on failure.
  int rc = rec_unpack_one(&kIpDoc, text, len, &rec);
  if (rc == REC_OK) *ip = rec.ip;
  return rc;
}
