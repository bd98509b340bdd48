// The wireless records and their accessors.
#include "netif/vk_wifi.h"

#include <cstddef>
#include <cstring>

#include "records/engine/recfield.h"
#include "records/engine/recmem.h"

namespace {

// An array of records carries its count just before the first record, so
// that vk_wifi_del frees the lists of every record, not only the first's.
constexpr size_t kHead = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

// Steps back from the first record to the start of the allocation, where the count lies. With
// 16-byte maximum alignment and an 8-byte size_t, that is 16 bytes. Valid only for the pointer
// vk_wifi_new handed out, not for a later element or a record allocated some other way.
size_t* head_of(vk_wifi* wifi) { return reinterpret_cast<size_t*>(reinterpret_cast<char*>(wifi) - kHead); }

// Null src counts as empty text, and size must be at least 1. Zeroing the whole tail both
// terminates the text and wipes a longer previous one: "lab" into 32 bytes copies 3 and clears 29,
// while a 40-character text copies 31 and clears 1.
void put(char* dst, size_t size, const char* src) {
  if (src == nullptr) src = "";
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

// A doubly linked, counted list of nodes `T` with members next and prev.
template <typename T, typename L>
int append(L* list, const T& value) {
  auto* e = static_cast<T*>(rec_alloc(sizeof(T)));
  if (e == nullptr) return -1;
  // Copies the caller's link pointers too, so both are overwritten next; the caller's element may
  // sit in another list and is not changed.
  std::memcpy(static_cast<void*>(e), &value, sizeof(T));
  e->next = nullptr;
  e->prev = list->last;
  // A null last means the list was empty, so the node becomes first as well as last.
  if (list->last != nullptr)
    list->last->next = e;
  else
    list->first = e;
  list->last = e;
  list->nelem++;
  return 0;
}

// e must be a node of this very list, and is freed here. Removing B from A, B, C sets A's next to
// C and C's prev to A; a missing neighbour moves the list's first or last instead.
template <typename T, typename L>
void unlink(L* list, T* e) {
  if (e->prev != nullptr)
    e->prev->next = e->next;
  else
    list->first = e->next;
  if (e->next != nullptr)
    e->next->prev = e->prev;
  else
    list->last = e->prev;
  // nelem is unsigned, so decrementing it at 0 would wrap to a huge count.
  if (list->nelem > 0) list->nelem--;
  rec_free(e);
}

// Takes out one element at most, so later duplicates stay. It must return right after unlink,
// because stepping the loop would read the freed node. No match leaves the list as it was.
template <typename L, typename Match>
void remove_first(L* list, Match match) {
  for (auto* e = list->first; e != nullptr; e = e->next) {
    if (match(*e)) {
      unlink(list, e);
      return;
    }
  }
}

// Reads next before freeing the node that holds it. Resetting the header lets the list be filled
// again and makes a second purge do nothing.
template <typename L>
void purge(L* list) {
  auto* e = list->first;
  while (e != nullptr) {
    auto* next = e->next;
    rec_free(e);
    e = next;
  }
  list->first = nullptr;
  list->last = nullptr;
  list->nelem = 0;
}

// Covers the lists a record owns; the master is embedded and needs no freeing. A new list in the
// record has to be added here and to the resets in vk_wifi_copy.
void purge_all(vk_wifi* w) {
  purge(&w->phy.mac_list);
  purge(&w->phy.wds_list);
  purge(&w->virtap_list);
}

// Compares the six address bytes only: the links differ between equal addresses in different
// nodes.
bool same_mac(const vk_wifi_mac_addr& a, const vk_wifi_mac_addr& b) { return std::memcmp(a.byte, b.byte, 6) == 0; }

// Leaves the other bits alone: flags 5 with bit 4 switched off gives 1.
void set_bit(vku32* flags, vku32 bit, bool on) { *flags = on ? (*flags | bit) : (*flags & ~bit); }

}  // namespace

int vk_wifi_new(vk_wifi** wifi, int n) {
  if (wifi == nullptr) return -1;
  *wifi = nullptr;
  size_t bytes = 0;
  // n is tested before the cast, which would turn a negative number into a huge size. The last
  // test keeps the sum with kHead from wrapping.
  if (n <= 0 || !rec_mul(static_cast<size_t>(n), sizeof(vk_wifi), &bytes) || bytes > SIZE_MAX - kHead) return -1;
  // The zeroed block is what gives each record its empty lists.
  auto* block = static_cast<char*>(rec_calloc(1, kHead + bytes));
  if (block == nullptr) return -1;
  *reinterpret_cast<size_t*>(block) = static_cast<size_t>(n);
  *wifi = reinterpret_cast<vk_wifi*>(block + kHead);
  return 0;
}

void vk_wifi_del(vk_wifi** wifi) {
  if (wifi == nullptr || *wifi == nullptr) return;
  size_t* head = head_of(*wifi);
  // The list nodes can be reached only through the records, so they go before the block does.
  for (size_t i = 0; i < *head; i++) purge_all(&(*wifi)[i]);
  // The allocation starts at the count, so head is freed and not *wifi.
  rec_free(head);
  *wifi = nullptr;
}

// The destination's previous lists are overwritten, not freed, so they must be empty or purged
// beforehand. A null src or a non-positive n returns 0 and leaves dst untouched.
int vk_wifi_copy(vk_wifi* dst, const vk_wifi* src, int n) {
  if (dst == nullptr) return 0;
  if (src == nullptr || n <= 0) return 0;
  for (int i = 0; i < n; i++) {
    vk_wifi* d = &dst[i];
    const vk_wifi* s = &src[i];
    std::memmove(static_cast<void*>(d), s, sizeof(vk_wifi));
    // After the byte copy these headers point at the source's nodes. They are reset in all n
    // records before the first node is added, so that the cleanup below can purge every
    // destination without freeing the source's lists.
    d->phy.mac_list = {};
    d->phy.wds_list = {};
    d->virtap_list = {};
    d->master.next = d->master.prev = nullptr;
  }
  // Appending in source order keeps the order; once rc is set, the remaining loops for this record
  // are skipped.
  for (int i = 0; i < n; i++) {
    int rc = 0;
    for (auto* e = src[i].phy.mac_list.first; e != nullptr && rc == 0; e = e->next)
      rc = vk_wifi_macfilter_add(&dst[i], e);
    for (auto* e = src[i].phy.wds_list.first; e != nullptr && rc == 0; e = e->next) rc = vk_wifi_wds_add(&dst[i], e);
    for (auto* e = src[i].virtap_list.first; e != nullptr && rc == 0; e = e->next)
      rc = vk_wifi_virtual_ap_add(&dst[i], e);
    if (rc != 0) {
      // Purges the records already finished as well, so a failure leaves no partial lists; the
      // plain fields stay copied.
      for (int j = 0; j < n; j++) purge_all(&dst[j]);
      return -1;
    }
  }
  return 0;
}

// The pointer leads into the record itself, so it is valid only as long as the record and shows
// later changes.
const char* vk_wifi_name(const vk_wifi* wifi) { return wifi->phy.name; }
void vk_wifi_name_set(vk_wifi* wifi, const char* name) { put(wifi->phy.name, sizeof wifi->phy.name, name); }
vku8 vk_wifi_channel(const vk_wifi* wifi) { return wifi->phy.channel; }
void vk_wifi_channel_set(vk_wifi* wifi, vku8 channel) { wifi->phy.channel = channel; }
vk_wifi_proto vk_wifi_protocol(const vk_wifi* wifi) { return wifi->phy.proto; }
void vk_wifi_protocol_set(vk_wifi* wifi, vk_wifi_proto proto) { wifi->phy.proto = proto; }
vk_wifi_drv vk_wifi_driver(const vk_wifi* wifi) { return wifi->phy.driver; }
vku32 vk_wifi_maxaps(const vk_wifi* wifi) { return wifi->phy.maxaps; }

bool vk_wifi_apisolation_isset(const vk_wifi* wifi) { return (wifi->phy.flags & VK_WIFI_APISOLATION) != 0; }
void vk_wifi_apisolation_set(vk_wifi* wifi) { set_bit(&wifi->phy.flags, VK_WIFI_APISOLATION, true); }
void vk_wifi_apisolation_unset(vk_wifi* wifi) { set_bit(&wifi->phy.flags, VK_WIFI_APISOLATION, false); }
bool vk_wifi_macfilter_isset(const vk_wifi* wifi) { return (wifi->phy.flags & VK_WIFI_MACFILTER) != 0; }
void vk_wifi_macfilter_set(vk_wifi* wifi) { set_bit(&wifi->phy.flags, VK_WIFI_MACFILTER, true); }
void vk_wifi_macfilter_unset(vk_wifi* wifi) { set_bit(&wifi->phy.flags, VK_WIFI_MACFILTER, false); }
// The mode has its own bit, apart from the one that turns filtering on, so it can be set in
// advance and survives switching the filter off.
int vk_wifi_macfilter_mode(const vk_wifi* wifi) { return (wifi->phy.flags & VK_WIFI_MACFILTER_ALLOW) != 0 ? 1 : 0; }
void vk_wifi_macfilter_mode_set(vk_wifi* wifi, int wl) { set_bit(&wifi->phy.flags, VK_WIFI_MACFILTER_ALLOW, wl != 0); }
// Duplicates are not looked for: an address added twice takes two deletions to disappear.
int vk_wifi_macfilter_add(vk_wifi* wifi, const vk_wifi_mac_addr* mac) { return append(&wifi->phy.mac_list, *mac); }
void vk_wifi_macfilter_del(vk_wifi* wifi, const vk_wifi_mac_addr* mac) {
  // mac may point to the list's own node, since the comparison is done before the node is freed;
  // the pointer is then dead.
  remove_first(&wifi->phy.mac_list, [&](const vk_wifi_mac_addr& e) { return same_mac(e, *mac); });
}
void vk_wifi_macfilter_purge(vk_wifi* wifi) { purge(&wifi->phy.mac_list); }

// This switch and the peer list are independent: turning it off keeps the peers.
bool vk_wifi_wds_isset(const vk_wifi* wifi) { return (wifi->phy.flags & VK_WIFI_WDS) != 0; }
void vk_wifi_wds_set(vk_wifi* wifi) { set_bit(&wifi->phy.flags, VK_WIFI_WDS, true); }
void vk_wifi_wds_unset(vk_wifi* wifi) { set_bit(&wifi->phy.flags, VK_WIFI_WDS, false); }
// The list holds a copy, so later changes to the caller's peer do not reach it.
int vk_wifi_wds_add(vk_wifi* wifi, const vk_wifi_wds_peer* peer) { return append(&wifi->phy.wds_list, *peer); }
void vk_wifi_wds_del(vk_wifi* wifi, const vk_wifi_wds_peer* peer) {
  // The address alone identifies a peer; description and flags are not compared.
  remove_first(&wifi->phy.wds_list, [&](const vk_wifi_wds_peer& e) { return same_mac(e.mac, peer->mac); });
}
void vk_wifi_wds_purge(vk_wifi* wifi) { purge(&wifi->phy.wds_list); }
bool vk_wifi_wds_peer_is_enabled(const vk_wifi_wds_peer* peer) { return (peer->flags & VK_WIFI_WDS_PEER_ENABLED) != 0; }
void vk_wifi_wds_peer_enable(vk_wifi_wds_peer* peer) { set_bit(&peer->flags, VK_WIFI_WDS_PEER_ENABLED, true); }
void vk_wifi_wds_peer_disable(vk_wifi_wds_peer* peer) { set_bit(&peer->flags, VK_WIFI_WDS_PEER_ENABLED, false); }
const vk_wifi_mac_addr* vk_wifi_wds_peer_mac(const vk_wifi_wds_peer* peer) { return &peer->mac; }
void vk_wifi_wds_peer_mac_set(vk_wifi_wds_peer* peer, const vk_wifi_mac_addr* mac) {
  // Six bytes only, leaving the links of the embedded address alone.
  std::memcpy(peer->mac.byte, mac->byte, 6);
}
const char* vk_wifi_wds_peer_desc(const vk_wifi_wds_peer* peer) { return peer->desc; }
void vk_wifi_wds_peer_desc_set(vk_wifi_wds_peer* peer, const char* desc) { put(peer->desc, sizeof peer->desc, desc); }

// Gives the embedded master, not a copy: changes through it act on the record, and it must not be
// passed to vk_wifi_ap_del.
vk_wifi_ap* vk_wifi_master(vk_wifi* wifi) { return &wifi->master; }
void vk_wifi_master_set(vk_wifi* wifi, const vk_wifi_ap* ap) {
  // memmove allows ap to be this record's own master.
  std::memmove(static_cast<void*>(&wifi->master), ap, sizeof(vk_wifi_ap));
  wifi->master.next = wifi->master.prev = nullptr;
}
int vk_wifi_virtual_ap_add(vk_wifi* wifi, const vk_wifi_ap* ap) { return append(&wifi->virtap_list, *ap); }
void vk_wifi_virtual_ap_del(vk_wifi* wifi, const vk_wifi_ap* ap) {
  // Matches by SSID, not by interface name: of two access points called "guest", the one added
  // first goes.
  remove_first(&wifi->virtap_list, [&](const vk_wifi_ap& e) { return vk_wifi_ap_equals(&e, ap); });
}
void vk_wifi_virtual_ap_purge(vk_wifi* wifi) { purge(&wifi->virtap_list); }

// All-zero values mean a disabled access point that does not broadcast, with WPA and AES, as those
// enumerators are 0.
int vk_wifi_ap_new(vk_wifi_ap** ap) {
  if (ap == nullptr) return -1;
  *ap = static_cast<vk_wifi_ap*>(rec_calloc(1, sizeof(vk_wifi_ap)));
  return *ap != nullptr ? 0 : -1;
}
// For access points made by vk_wifi_ap_new; a node of a record's list belongs to that list.
void vk_wifi_ap_del(vk_wifi_ap** ap) {
  if (ap == nullptr) return;
  rec_free(*ap);
  *ap = nullptr;
}
bool vk_wifi_ap_is_enabled(const vk_wifi_ap* ap) { return (ap->flags & VK_WIFI_AP_ENABLED) != 0; }
void vk_wifi_ap_enable(vk_wifi_ap* ap) { set_bit(&ap->flags, VK_WIFI_AP_ENABLED, true); }
void vk_wifi_ap_disable(vk_wifi_ap* ap) { set_bit(&ap->flags, VK_WIFI_AP_ENABLED, false); }
bool vk_wifi_ap_broadcast_isset(const vk_wifi_ap* ap) { return (ap->flags & VK_WIFI_AP_BROADCAST) != 0; }
void vk_wifi_ap_broadcast_set(vk_wifi_ap* ap) { set_bit(&ap->flags, VK_WIFI_AP_BROADCAST, true); }
void vk_wifi_ap_broadcast_unset(vk_wifi_ap* ap) { set_bit(&ap->flags, VK_WIFI_AP_BROADCAST, false); }
const char* vk_wifi_ap_name(const vk_wifi_ap* ap) { return ap->name; }
void vk_wifi_ap_name_set(vk_wifi_ap* ap, const char* name) { put(ap->name, sizeof ap->name, name); }
const char* vk_wifi_ap_ssid(const vk_wifi_ap* ap) { return ap->ssid; }
// Keeps 31 characters, as many as vk_wifi_ap_equals compares.
void vk_wifi_ap_ssid_set(vk_wifi_ap* ap, const char* ssid) { put(ap->ssid, sizeof ap->ssid, ssid); }
const char* vk_wifi_ap_pwd(const vk_wifi_ap* ap) { return ap->pwd; }
// The 64-byte array holds 63 characters, the longest WPA passphrase.
void vk_wifi_ap_pwd_set(vk_wifi_ap* ap, const char* pwd) { put(ap->pwd, sizeof ap->pwd, pwd); }
vk_wifi_auth vk_wifi_ap_auth(const vk_wifi_ap* ap) { return ap->auth; }
void vk_wifi_ap_auth_set(vk_wifi_ap* ap, vk_wifi_auth auth) { ap->auth = auth; }
vk_wifi_crypt vk_wifi_ap_crypt(const vk_wifi_ap* ap) { return ap->crypt; }
void vk_wifi_ap_crypt_set(vk_wifi_ap* ap, vk_wifi_crypt crypt) { ap->crypt = crypt; }
const vk_wifi_mac_addr* vk_wifi_ap_mac(const vk_wifi_ap* ap) { return &ap->mac_addr; }
void vk_wifi_ap_mac_set(vk_wifi_ap* ap, const vk_wifi_mac_addr* mac) { std::memcpy(ap->mac_addr.byte, mac->byte, 6); }
// Upper and lower case count as different, and name, flags and keys play no part.
bool vk_wifi_ap_equals(const vk_wifi_ap* a1, const vk_wifi_ap* a2) {
  return std::strncmp(a1->ssid, a2->ssid, VK_WIFI_SSID_LEN - 1) == 0;
}

void vk_wifi_mac_ascii(const vk_wifi_mac_addr* mac, char ascii[VK_WIFI_MAC_ASCII_LEN]) {
  rec_mac_text(mac->byte, ascii);
}

// Station records own no lists, so one free releases the whole array and no count is needed in
// front of it.
void vk_wifi_stats_del(vk_wifi_stats** stats) {
  if (stats == nullptr) return;
  rec_free(*stats);
  *stats = nullptr;
}
const vk_wifi_mac_addr* vk_wifi_stats_mac(const vk_wifi_stats* s) { return &s->mac; }
void vk_wifi_stats_mac_set(vk_wifi_stats* s, const vk_wifi_mac_addr* mac) { std::memcpy(s->mac.byte, mac->byte, 6); }
vku32 vk_wifi_stats_rate(const vk_wifi_stats* s) { return s->tx_rate; }
// Stored without conversion, as is the idle time: the caller supplies whole Mbit/s here and
// milliseconds there.
void vk_wifi_stats_rate_set(vk_wifi_stats* s, vku32 rate) { s->tx_rate = rate; }
vku32 vk_wifi_stats_idle(const vk_wifi_stats* s) { return s->idle; }
void vk_wifi_stats_idle_set(vk_wifi_stats* s, vku32 idle) { s->idle = idle; }
