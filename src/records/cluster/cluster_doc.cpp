// The cluster documents as tables: the cluster type, the globals with their
// member identifiers, and the three arrays that members exchange.
#include <cstdlib>

#include "records/cluster/cluster.h"
#include "records/engine/recfield.h"

namespace {

// The byte travels widened to a signed number; one that does not fit back
// into the byte reads as no cluster rather than as a type it never was.
// Empty input means no cluster too, so it still gives a byte.
struct ClusterType {
  vki8 type;
};
constexpr RecField kTypeRows[] = {
    RF_RANGE(RF_NUM(ClusterType, type, "type", 0, 0), -128, 127),
};
constexpr RecTable kTypeTable = REC_TABLE(ClusterType, kTypeRows);
const RecDocSpec kTypeDoc{.collection = "global", .rows = &kTypeTable, .flags = RD_EMPTY_NEW | RD_INDENTED};

// The count is the record's own, bounded by the identifiers it can hold
// both ways, so a document never makes the reader step beyond `ids`.
struct ClusterId {
  vkid id;
};
constexpr RecField kIdRows[] = {RF_NUM(ClusterId, id, "", RF_REQ, 0)};
constexpr RecTable kIdTable = REC_TABLE(ClusterId, kIdRows);
constexpr RecRepeatSpec kIds{.elem = &kIdTable,
                             .store = RS_FIXED,
                             .max = FWPULSE_MAX_FIREWALLS,
                             .count_name = "n_firewalls",
                             .count_off = REC_OFF(fwpulse_cluster_globals, n_firewalls),
                             .count_kind = REC_KIND(fwpulse_cluster_globals, n_firewalls),
                             .negative_as_zero = true,
                             .max_first = true};
constexpr RecField kGlobalsRows[] = {
    RF_NUM(fwpulse_cluster_globals, cluster_type, "cluster_type", RF_REQ, 0),
    RF_REPEAT(fwpulse_cluster_globals, ids, "id", RF_REQ, kIds),
};
constexpr RecTable kGlobalsTable = REC_TABLE(fwpulse_cluster_globals, kGlobalsRows);
const RecDocSpec kGlobalsDoc{
    .collection = "cluster_globals", .rows = &kGlobalsTable, .flags = RD_NO_EMPTY_INPUT | RD_INDENTED};

// The three arrays: no text is no records, but a text that begins with a
// zero byte is a text, which does not parse; a negative count fails as the
// array it asks for would.
constexpr vku32 kArrayFlags = RD_NUL_IS_TEXT | RD_NEG_COUNT_OOM | RD_INDENTED;

// A member whose number is missing or unreadable is number 2.
constexpr RecField kSpecificRows[] = {
    RF_NUM(fwpulse_cluster_specific, id, "id", RF_REQ, 0),
    RF_TEXT(fwpulse_cluster_specific, name, "name", RF_REQ),
    RF_TEXT(fwpulse_cluster_specific, ctrl_if, "ctrl_if", RF_REQ),
    RF_NUM(fwpulse_cluster_specific, peso, "peso", RF_REQ, 0),
    RF_NUM(fwpulse_cluster_specific, enabled, "enabled", RF_REQ, 0),
    RF_NUM(fwpulse_cluster_specific, master, "master", RF_REQ, 0),
    RF_NUM(fwpulse_cluster_specific, no, "no", 0, 2),
};
constexpr RecTable kSpecificTable = REC_TABLE(fwpulse_cluster_specific, kSpecificRows);
const RecDocSpec kSpecificDoc{.collection = "cluster_specific",
                              .item = "specific",
                              .count_name = "n_reg",
                              .rows = &kSpecificTable,
                              .flags = kArrayFlags,
                              .max_count = FWPULSE_MAX_FIREWALLS};

constexpr RecField kStatRows[] = {
    RF_NUM(CoopClustStat, id, "id", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_tot, "pkt_tot", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_accepted, "pkt_accepted", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_ctrlIf, "pkt_ctrlIf", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_realIf, "pkt_realIf", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_cipherd_fwd, "pkt_cipherd_fwd", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_roaming_me, "pkt_roaming_me", RF_REQ, 0),
    RF_NUM(CoopClustStat, pkt_roaming_other, "pkt_roaming_other", RF_REQ, 0),
};
constexpr RecTable kStatTable = REC_TABLE(CoopClustStat, kStatRows);
const RecDocSpec kStatDoc{.collection = "cluster_stat",
                          .item = "stat",
                          .count_name = "n_reg",
                          .rows = &kStatTable,
                          .flags = kArrayFlags,
                          .max_count = FWPULSE_MAX_FIREWALLS};

// The name list's length is what the heartbeat file is written from, so it
// must be exactly the bytes the list holds: one the data cannot fill, or a
// negative one, is refused.  The extra zero byte ends the list in memory.
constexpr RecBytesSpec kVips{.len_name = "sIpVirtEnts",
                             .len_off = REC_OFF(HeartInterfaceHD, sIpVirtEnts),
                             .len_kind = REC_KIND(HeartInterfaceHD, sIpVirtEnts),
                             .own_len = true,
                             .extra_zero = 1,
                             .negative_fails = true};
constexpr RecField kHeartRows[] = {
    RF_BYTES(HeartInterfaceHD, ipVirtEnts, "ipVirtEnts", 0, kVips),
    RF_NUM(HeartInterfaceHD, mcast_ip, "mcast_ip", RF_REQ, 0),
    RF_TEXT(HeartInterfaceHD, ifEnt, "ifEnt", RF_REQ),
    RF_NUM(HeartInterfaceHD, flags, "flags", RF_REQ, 0),
};
constexpr RecTable kHeartTable = REC_TABLE(HeartInterfaceHD, kHeartRows);
const RecDocSpec kHeartDoc{
    .collection = "cluster_vips", .item = "vips", .count_name = "n_reg", .rows = &kHeartTable, .flags = kArrayFlags};

}  // namespace

int empacota_cluster_conf(char** buffer, int* t_buffer, const char* type) {
  if (buffer == nullptr || t_buffer == nullptr || type == nullptr) return REC_INVALID_PARAMETER;
  const ClusterType rec{static_cast<vki8>(*type)};
  return rec_pack_one(&kTypeDoc, buffer, t_buffer, &rec);
}

int desempacota_cluster_conf(const char* buffer, int t_buffer, char** p_type) {
  void* rec = nullptr;
  const int rc = rec_unpack_one_new(&kTypeDoc, buffer, t_buffer, p_type != nullptr ? &rec : nullptr);
  if (p_type != nullptr) *p_type = static_cast<char*>(rec);
  return rc;
}

int empacota_cluster_globals(char** buffer, int* len, const fwpulse_cluster_globals* globals) {
  if (globals == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kGlobalsDoc, buffer, len, globals);
}

int desempacota_cluster_globals(const char* buffer, int len, fwpulse_cluster_globals* globals) {
  return rec_unpack_one(&kGlobalsDoc, buffer, len, globals);
}

int empacota_cluster_specific(char** buffer, int* len, const fwpulse_cluster_specific* specific, int n_reg) {
  return rec_pack(&kSpecificDoc, buffer, len, specific, n_reg, nullptr);
}

int desempacota_cluster_specific(const char* buffer, int len, fwpulse_cluster_specific** specific, int* n_reg) {
  return rec_unpack_array(&kSpecificDoc, buffer, len, specific, n_reg);
}

int empacota_cluster_stat(char** buffer, int* len, const CoopClustStat* stat, int n_reg) {
  return rec_pack(&kStatDoc, buffer, len, stat, n_reg, nullptr);
}

int desempacota_cluster_stat(const char* buffer, int len, CoopClustStat** stat, int* n_reg) {
  return rec_unpack_array(&kStatDoc, buffer, len, stat, n_reg);
}

int empacota_heart_interface(char** buffer, int* len, const HeartInterfaceHD* iface, int n_reg) {
  return rec_pack(&kHeartDoc, buffer, len, iface, n_reg, nullptr);
}

int desempacota_heart_interface(const char* buffer, int len, HeartInterfaceHD** iface, int* n_reg) {
  return rec_unpack_array(&kHeartDoc, buffer, len, iface, n_reg);
}

void libera_heart_interface(HeartInterfaceHD* iface, int n_reg) { rec_release(&kHeartDoc, iface, n_reg); }
