// The balancing timers, packet-capture and tag-list documents as tables.
#include "records/cluster/monitoring.h"

#include "records/engine/recfield.h"

namespace {

// Every timer may be missing: the probes still need a value.  Empty input,
// or a text that does not parse, leaves the caller's record as it was.
constexpr RecField kMonitoringRows[] = {
    RF_NUM(nat_bal_reg, time_ping, "time_ping", 0, 1),
    RF_NUM(nat_bal_reg, time_ping_timeout, "time_ping_timeout", 0, 2),
    RF_NUM(nat_bal_reg, time_ping_grace, "time_ping_grace", 0, 1),
    RF_NUM(nat_bal_reg, time_http, "time_http", 0, 1),
    RF_NUM(nat_bal_reg, time_http_timeout, "time_http_timeout", 0, 2),
};
constexpr RecTable kMonitoringTable = REC_TABLE(nat_bal_reg, kMonitoringRows);
const RecDocSpec kMonitoringDoc{
    .collection = "monitoring", .rows = &kMonitoringTable, .flags = RD_KEEP_ON_EMPTY | RD_KEEP_GIVEN | RD_INDENTED};

// A capture is started from the request as a whole; no part has a default.
constexpr RecField kSnifRows[] = {
    RF_NUM(fwadming_sniffer_info, pos, "pos", RF_REQ, 0),
    RF_NUM(fwadming_sniffer_info, max_pkts, "max_pkts", RF_REQ, 0),
    RF_TEXT(fwadming_sniffer_info, interf, "interf", RF_REQ),
    RF_TEXT(fwadming_sniffer_info, filter, "filter", RF_REQ),
};
constexpr RecTable kSnifTable = REC_TABLE(fwadming_sniffer_info, kSnifRows);
const RecDocSpec kSnifDoc{.collection = "sniffer_info", .rows = &kSnifTable, .flags = RD_NO_EMPTY_INPUT | RD_INDENTED};

struct SnifId {
  vku32 id;
};
constexpr RecField kSnifIdRows[] = {RF_NUM(SnifId, id, "sniffer_id", RF_REQ, 0)};
constexpr RecTable kSnifIdTable = REC_TABLE(SnifId, kSnifIdRows);
const RecDocSpec kSnifIdDoc{.rows = &kSnifIdTable, .flags = RD_NO_COLLECTION | RD_NO_EMPTY_INPUT | RD_INDENTED};

// One `tag` text element per tag, no count; the array ends with -1.
struct Tag {
  int tag;
};
constexpr RecField kTagRows[] = {RF_NUM(Tag, tag, "", RF_REQ, 0)};
constexpr RecTable kTagTable = REC_TABLE(Tag, kTagRows);
const RecDocSpec kTagDoc{.collection = "exceptions",
                         .item = "tag",
                         .rows = &kTagTable,
                         .flags = RD_NO_COUNT | RD_EMPTY_DOC | RD_INDENTED,
                         .end_mark = 0xFF};
static_assert(sizeof(Tag) == sizeof(int));

}  // namespace

int empacota_monitoring(char** buffer, int* len, const nat_bal_reg* reg) {
  return rec_pack_one(&kMonitoringDoc, buffer, len, reg);
}

int desempacota_monitoring(const char* buffer, int len, nat_bal_reg* reg) {
  return rec_unpack_one(&kMonitoringDoc, buffer, len, reg);
}

int empacota_snif_info(char** buffer, int* len, const fwadming_sniffer_info* info) {
  if (info == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kSnifDoc, buffer, len, info);
}

int desempacota_snif_info(const char* buffer, int len, fwadming_sniffer_info* info) {
  return rec_unpack_one(&kSnifDoc, buffer, len, info);
}

int empacota_snif_id(char** buffer, int* len, vku32 id) {
  const SnifId rec{id};
  return rec_pack_one(&kSnifIdDoc, buffer, len, &rec);
}

int desempacota_snif_id(const char* buffer, int len, vku32* id) { return rec_unpack_one(&kSnifIdDoc, buffer, len, id); }

int pack_exceptions(char** buffer, int* len, const int* tags) {
  if (tags == nullptr) {  // no array is no list at all, not an empty one
    if (buffer == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
    *buffer = nullptr;
    *len = 0;
    return REC_OK;
  }
  return rec_pack(&kTagDoc, buffer, len, tags, -1, nullptr);
}

int unpack_exceptions(const char* buffer, int len, int** tags) {
  if (tags == nullptr) return REC_INVALID_PARAMETER;
  void* recs = nullptr;
  int n = 0;
  const int rc = rec_unpack(&kTagDoc, buffer, len, &recs, &n, nullptr);
  if (rc == REC_OK && n == 0) return REC_OK;
  *tags = static_cast<int*>(recs);
  return rc;
}
