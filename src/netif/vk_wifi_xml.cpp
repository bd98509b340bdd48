// The wireless documents as record tables: "vkwifi" (the configuration of
// every radio) and "vkwifistats" (the stations of an access point), each a
// root of its own with version "1.0" around one counted collection.
#include <cstdlib>
#include <cstring>
#include <string>

#include "netif/vk_wifi.h"
#include "records/engine/recdoc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"

namespace {

// The collection a document carries, as one record the tables can name.
struct WifiSet {
  // On packing this points at the caller's array and is only read; on unpacking it holds the array
  // the record reader built until vk_wifi_unpack moves or releases it.
  vk_wifi* wifis;
  int n;
};
// The same pair for stations. The tables reach both members by offset and kind, so pointer and
// count must stay together in one record.
struct StatsSet {
  vk_wifi_stats* stats;
  int n;
};

using Mac = vk_wifi_mac_addr;
using Peer = vk_wifi_wds_peer;
using Ap = vk_wifi_ap;
using Phy = vk_wifi_phy;

constexpr RecField kMacRows[] = {RF_MAC(Mac, byte, "", RF_REQ)};
constexpr RecTable kMacTable = REC_TABLE(Mac, kMacRows);

// mac.byte reaches into the nested address, so a peer carries its address directly instead of
// going through kMacTable.
constexpr RecField kPeerRows[] = {
    RF_NUM(Peer, flags, "flags", RF_REQ, 0),
    RF_TEXT(Peer, desc, "desc", RF_REQ),
    RF_MAC(Peer, mac.byte, "mac", RF_REQ),
};
constexpr RecTable kPeerTable = REC_TABLE(Peer, kPeerRows);

constexpr RecField kApRows[] = {
    RF_NUM(Ap, flags, "flags", RF_REQ, 0),
    RF_TEXT(Ap, name, "name", RF_REQ),
    RF_TEXT(Ap, ssid, "ssid", RF_REQ),
    RF_TEXT(Ap, pwd, "pwd", RF_REQ),
    RF_NUM(Ap, auth, "auth", RF_REQ, 0),
    RF_NUM(Ap, crypt, "crypt", RF_REQ, 0),
    RF_MAC(Ap, mac_addr.byte, "mac_addr", RF_REQ),
};
constexpr RecTable kApTable = REC_TABLE(Ap, kApRows);

// The three lists: their count element comes first and the container is
// written even when empty; a count beyond the elements present fails before
// any element is allocated.
template <typename Node, typename Owner>
constexpr RecRepeatSpec list_spec(const RecTable* elem, const char* count_name, size_t count_off, RecKind count_kind,
                                  size_t last_off) {
  // next_off and prev_off are measured within a Node, while count_off and last_off are measured
  // within the record that owns the list; mixing them up would link elements through the wrong
  // bytes. count_in_wrapper stays false here, unlike in the two array specs below.
  return {.elem = elem,
          .store = RS_LIST,
          .count_name = count_name,
          .count_off = count_off,
          .count_kind = count_kind,
          .next_off = offsetof(Node, next),
          .prev_off = offsetof(Node, prev),
          .last_off = last_off,
          .wrapper_always = true};
}
// Count and last pointer are named as members of Phy, not of mac_list alone, because the row that
// uses this spec, in kPhyRows, starts from a Phy record.
constexpr RecRepeatSpec kMacs = list_spec<Mac, Phy>(&kMacTable, "n_macs", REC_OFF(Phy, mac_list.nelem),
                                                    REC_KIND(Phy, mac_list.nelem), REC_OFF(Phy, mac_list.last));
constexpr RecRepeatSpec kPeers = list_spec<Peer, Phy>(&kPeerTable, "n_wds", REC_OFF(Phy, wds_list.nelem),
                                                      REC_KIND(Phy, wds_list.nelem), REC_OFF(Phy, wds_list.last));
// Anchored in vk_wifi, since virtap_list lies beside phy and not inside it.
constexpr RecRepeatSpec kVaps =
    list_spec<Ap, vk_wifi>(&kApTable, "n_virtuals", REC_OFF(vk_wifi, virtap_list.nelem),
                           REC_KIND(vk_wifi, virtap_list.nelem), REC_OFF(vk_wifi, virtap_list.last));

// A path such as mac_list/mac names the container first and the repeated element second. The row
// points at the list's first node; the spec supplies the count and the last node.
constexpr RecField kPhyRows[] = {
    RF_NUM(Phy, flags, "flags", RF_REQ, 0),
    RF_TEXT(Phy, name, "name", RF_REQ),
    RF_NUM(Phy, channel, "channel", RF_REQ, 0),
    RF_NUM(Phy, proto, "proto", RF_REQ, 0),
    RF_NUM(Phy, driver, "driver", RF_REQ, 0),
    RF_NUM(Phy, maxaps, "maxaps", RF_REQ, 0),
    RF_REPEAT(Phy, mac_list.first, "mac_list/mac", RF_REQ, kMacs),
    RF_REPEAT(Phy, wds_list.first, "wds_list/peer", RF_REQ, kPeers),
};
constexpr RecTable kPhyTable = REC_TABLE(Phy, kPhyRows);

// phy and master are part of the vk_wifi record itself, so copying the record carries them along;
// only the lists hang off it by pointer. master and the virtual access points share kApTable, so a
// row added there changes both.
constexpr RecField kWifiRows[] = {
    RF_INLINE(vk_wifi, phy, "phy", RF_REQ, kPhyTable),
    RF_INLINE(vk_wifi, master, "master", RF_REQ, kApTable),
    RF_REPEAT(vk_wifi, virtap_list.first, "virtual_aps/vap", RF_REQ, kVaps),
};
constexpr RecTable kWifiTable = REC_TABLE(vk_wifi, kWifiRows);

// With the count inside the wrapper, n_wifis is found at /vkwifi/wifis/n_wifis. vk_wifi_unpack
// spells that path out by hand: if the names here change without it, the count is not found and
// the document reads as empty with REC_OK.
constexpr RecRepeatSpec kWifis = {.elem = &kWifiTable,
                                  .store = RS_ARRAY,
                                  .count_name = "n_wifis",
                                  .count_off = REC_OFF(WifiSet, n),
                                  .count_kind = REC_KIND(WifiSet, n),
                                  .count_in_wrapper = true};
constexpr RecField kWifiSetRows[] = {RF_REPEAT(WifiSet, wifis, "wifis/wifi", RF_REQ, kWifis)};
constexpr RecTable kWifiSetTable = REC_TABLE(WifiSet, kWifiSetRows);

constexpr RecField kStatRows[] = {
    RF_MAC(vk_wifi_stats, mac.byte, "mac", RF_REQ),
    RF_NUM(vk_wifi_stats, tx_rate, "tx_rate", RF_REQ, 0),
    RF_NUM(vk_wifi_stats, idle, "idle", RF_REQ, 0),
};
constexpr RecTable kStatTable = REC_TABLE(vk_wifi_stats, kStatRows);
// The same layout as kWifis, so the count path in vk_wifi_stats_unpack, /wifi_stats/n_stats, has
// to follow these names too.
constexpr RecRepeatSpec kStats = {.elem = &kStatTable,
                                  .store = RS_ARRAY,
                                  .count_name = "n_stats",
                                  .count_off = REC_OFF(StatsSet, n),
                                  .count_kind = REC_KIND(StatsSet, n),
                                  .count_in_wrapper = true};
constexpr RecField kStatsSetRows[] = {RF_REPEAT(StatsSet, stats, "wifi_stats/stat", RF_REQ, kStats)};
constexpr RecTable kStatsSetTable = REC_TABLE(StatsSet, kStatsSetRows);

// ---- the frame

int pack_doc(const char* root, const RecTable* rows, const void* set, char** buf, int* buf_size) {
  // rc holds the first failure: every later step runs only while it is REC_OK, so there is one
  // exit to clean up at. buf and buf_size are written only on success.
  int rc = REC_OK;
  RecDoc doc(&rc);
  const std::string top = std::string("/") + root;
  if (rc == REC_OK) rc = doc.insertChild(nullptr, root, "");
  if (rc == REC_OK) rc = doc.setTAGAttribute(top.c_str(), "version", "1.0");
  if (rc == REC_OK) rc = rec_write_fields(&doc, top.c_str(), rows, set);
  char* text = nullptr;
  int len = 0;
  if (rc == REC_OK) rc = doc.getXmlTree(&text, &len);
  // text is still null here when a step before getXmlTree failed.
  if (rc != REC_OK) {
    RecDoc::_xmlFree(text);
    return rc;
  }
  *buf = text;
  *buf_size = len;
  return REC_OK;
}

// Reads the collection below `root` into `set`; a count that is missing or
// not a number gives no records.  On failure what was built is released and
// `set` is zero again.
int unpack_doc(const char* root, const char* count_path, const RecTable* rows, const char* buf, int buf_size,
               void* set) {
  int rc = REC_OK;
  RecDoc doc(buf, buf_size, &rc);
  if (rc != REC_OK) return rc;
  vki64 declared = 0;
  // For "vkwifi" and "/wifis/n_wifis" the path is /vkwifi/wifis/n_wifis. The declared count only
  // decides whether to read at all; the count the caller sees is the one the tables store in the
  // set. A declared zero ends here even if records follow it.
  if (doc.getTAGValue((std::string("/") + root + count_path).c_str(), &declared) != REC_OK || declared == 0)
    return REC_OK;
  rc = rec_read_section(&doc, (std::string("/") + root).c_str(), rows, set);
  if (rc != REC_OK) {
    // The release must come first, because it follows the pointers that the memset then erases.
    rec_release_fields(rows, set);
    std::memset(set, 0, rows->rec_size);
  }
  return rc;
}

// The order matters: the first byte is looked at only once the pointer and size allow it. Both
// unpack functions treat absent input as success with no records.
bool absent(const char* buf, int buf_size) { return buf == nullptr || buf_size <= 0 || buf[0] == '\0'; }

// The drivers copy these texts into hostapd and wpa_supplicant files line
// by line: a control character there (a line break above all) would add a
// directive of the caller's choosing.
bool clean(const char* text, size_t size) {
  // Bounded by the field size as well as the zero byte, since a text may fill its field without a
  // terminator.
  for (size_t i = 0; i < size && text[i] != '\0'; i++) {
    // Without the cast, a signed char would make bytes from 0x80 up negative and so below 0x20:
    // 0xC3, the start of many UTF-8 letters, would be -61 and refused instead of 195 and accepted.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}
// sizeof gives the capacity only while these members are arrays; as pointers they would be checked
// for the size of a pointer.
bool clean_ap(const vk_wifi_ap& ap) {
  return clean(ap.name, sizeof ap.name) && clean(ap.ssid, sizeof ap.ssid) && clean(ap.pwd, sizeof ap.pwd);
}
// Each RF_TEXT row reachable from kWifiTable has its check here or in clean_ap, so a new text row
// needs one as well.
bool clean_wifi(const vk_wifi& w) {
  if (!clean(w.phy.name, sizeof w.phy.name) || !clean_ap(w.master)) return false;
  for (const vk_wifi_wds_peer* p = w.phy.wds_list.first; p != nullptr; p = p->next)
    if (!clean(p->desc, sizeof p->desc)) return false;
  for (const vk_wifi_ap* ap = w.virtap_list.first; ap != nullptr; ap = ap->next)
    if (!clean_ap(*ap)) return false;
  return true;
}

}  // namespace

int vk_wifi_pack(char** buf, int* buf_size, const vk_wifi* wifi, int n) {
  if (buf == nullptr || buf_size == nullptr) return REC_INVALID_PARAMETER;
  *buf = nullptr;
  *buf_size = 0;
  if (wifi == nullptr) return REC_OK;
  // The cast is there because the same WifiSet also serves reading; pack_doc takes it as const. A
  // negative count such as -3 is packed as an empty collection.
  WifiSet set{const_cast<vk_wifi*>(wifi), n < 0 ? 0 : n};
  return pack_doc("vkwifi", &kWifiSetTable, &set, buf, buf_size);
}

int vk_wifi_unpack(const char* buf, int buf_size, vk_wifi** wifi, int* n) {
  if (wifi == nullptr || n == nullptr) return REC_INVALID_PARAMETER;
  *wifi = nullptr;
  *n = 0;
  if (absent(buf, buf_size)) return REC_OK;
  WifiSet set{};
  int rc = unpack_doc("vkwifi", "/wifis/n_wifis", &kWifiSetTable, buf, buf_size, &set);
  if (rc != REC_OK || set.n == 0) return rc;
  bool ok = true;
  // One refused text rejects the whole document, not just its radio.
  for (int i = 0; i < set.n && ok; i++) ok = clean_wifi(set.wifis[i]);
  // Moved whole into an array of vk_wifi_new, which knows its count: the
  // lists' nodes point at one another, never at the record that heads them.
  vk_wifi* out = nullptr;
  // Nothing is allocated when a text was refused, so the failure path below has only the set to
  // release.
  if (ok && vk_wifi_new(&out, set.n) != 0) rc = REC_OUT_OF_MEMORY;
  if (!ok) rc = REC_PARSE_ERROR;
  if (rc != REC_OK) {
    rec_release_fields(&kWifiSetTable, &set);
    return rc;
  }
  std::memcpy(static_cast<void*>(out), set.wifis, static_cast<size_t>(set.n) * sizeof(vk_wifi));
  // Only the old array block goes. Releasing through the table would also free the list nodes that
  // the records in out now head.
  rec_free(set.wifis);
  *wifi = out;
  *n = set.n;
  return REC_OK;
}

int vk_wifi_stats_pack(char** buf, int* buf_size, const vk_wifi_stats* stats, int n) {
  if (buf == nullptr || buf_size == nullptr) return REC_INVALID_PARAMETER;
  *buf = nullptr;
  *buf_size = 0;
  if (stats == nullptr) return REC_OK;
  StatsSet set{const_cast<vk_wifi_stats*>(stats), n < 0 ? 0 : n};
  return pack_doc("vkwifistats", &kStatsSetTable, &set, buf, buf_size);
}

int vk_wifi_stats_unpack(const char* buf, int buf_size, vk_wifi_stats** stats, int* n) {
  if (stats == nullptr || n == nullptr) return REC_INVALID_PARAMETER;
  *stats = nullptr;
  *n = 0;
  if (absent(buf, buf_size)) return REC_OK;
  StatsSet set{};
  // The station rows hold no text, so there is no character check, and the array goes to the
  // caller as the record reader built it. On failure unpack_doc has already released it.
  int rc = unpack_doc("vkwifistats", "/wifi_stats/n_stats", &kStatsSetTable, buf, buf_size, &set);
  if (rc != REC_OK) return rc;
  *stats = set.stats;
  *n = set.n;
  return REC_OK;
}
