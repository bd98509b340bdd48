// The wireless configuration: one `vk_wifi` record per radio (its settings,
// its master access point and its virtual access points), the record of one
// associated station, the operations that read and change them, and their
// documents "vkwifi" and "vkwifistats".
//
// Texts are fixed char arrays; every setter copies at most the array's size
// less one and terminates.  Lists are doubly linked and counted, and their
// elements are separate allocations owned by the record.  An array made by
// vk_wifi_new (or read by vk_wifi_unpack) is released with vk_wifi_del only,
// which frees the lists of every record of it.
#pragma once

#include "runtime/types/vktypes.h"

enum vk_wifi_auth : vku32 {
  VK_WIFI_AUTH_WPA = 0,
  VK_WIFI_AUTH_WPA2 = 1,
  VK_WIFI_AUTH_WPA12 = 2,  // WPA and WPA2
  VK_WIFI_AUTH_WEP = 3,
  VK_WIFI_AUTH_NONE = 4
};
enum vk_wifi_crypt : vku32 {
  VK_WIFI_CRYPT_AES = 0,
  VK_WIFI_CRYPT_TKIP = 1,
  VK_WIFI_CRYPT_AESTKIP = 2,
  VK_WIFI_CRYPT_NONE = 3
};
enum vk_wifi_proto : vku32 {
  VK_WIFI_PROTO_NGB = 0,  // 802.11n/g/b
  VK_WIFI_PROTO_N = 1,
  VK_WIFI_PROTO_GB = 2,
  VK_WIFI_PROTO_G = 3,
  VK_WIFI_PROTO_B = 4
};
enum vk_wifi_drv : vku32 { VK_WIFI_DRV_MADWIFI = 0, VK_WIFI_DRV_MAC80211 = 1 };

// Radio flags.
enum : vku32 {
  VK_WIFI_APISOLATION = 1,  // clients of an access point may not reach each other
  VK_WIFI_MACFILTER = 2,
  VK_WIFI_MACFILTER_ALLOW = 4,  // the MAC list is an allow list; clear: a deny list
  VK_WIFI_WDS = 8
};
// Access-point flags.
enum : vku32 { VK_WIFI_AP_ENABLED = 1, VK_WIFI_AP_BROADCAST = 2 };
// WDS peer flags.
enum : vku32 { VK_WIFI_WDS_PEER_ENABLED = 1 };

#define VK_WIFI_NAME_LEN 32
#define VK_WIFI_SSID_LEN 32
#define VK_WIFI_PWD_LEN 64
#define VK_WIFI_DESC_LEN 64
#define VK_WIFI_MAC_ASCII_LEN 18  // 17 characters and the terminator

struct vk_wifi_mac_addr {
  vku8 byte[6];  // transmission order
  vk_wifi_mac_addr* next;
  vk_wifi_mac_addr* prev;
};

struct vk_wifi_wds_peer {
  char desc[VK_WIFI_DESC_LEN];
  vku32 flags;
  vk_wifi_mac_addr mac;
  vk_wifi_wds_peer* next;
  vk_wifi_wds_peer* prev;
};

struct vk_wifi_ap {
  vku32 flags;
  char name[VK_WIFI_NAME_LEN];  // the access point's network interface
  char ssid[VK_WIFI_SSID_LEN];
  char pwd[VK_WIFI_PWD_LEN];  // WPA passphrase or WEP key as typed
  vk_wifi_auth auth;
  vk_wifi_crypt crypt;
  vk_wifi_mac_addr mac_addr;
  vk_wifi_ap* next;
  vk_wifi_ap* prev;
};

struct vk_wifi_mac_list {
  vk_wifi_mac_addr* first;
  vk_wifi_mac_addr* last;
  vku32 nelem;
};
struct vk_wifi_wds_list {
  vk_wifi_wds_peer* first;
  vk_wifi_wds_peer* last;
  vku32 nelem;
};
struct vk_wifi_ap_list {
  vk_wifi_ap* first;
  vk_wifi_ap* last;
  vku32 nelem;
};

struct vk_wifi_phy {
  char name[VK_WIFI_NAME_LEN];  // phy0, phy1 ... or wifi0, wifi1 ...
  vku8 channel;
  vk_wifi_proto proto;
  vku32 flags;
  vk_wifi_drv driver;
  vku32 maxaps;
  vk_wifi_mac_list mac_list;
  vk_wifi_wds_list wds_list;
};

struct vk_wifi {
  vk_wifi_phy phy;
  vk_wifi_ap master;
  vk_wifi_ap_list virtap_list;
};

struct vk_wifi_stats {
  vk_wifi_mac_addr mac;
  vku32 tx_rate;  // whole Mbit/s
  vku32 idle;     // milliseconds
};

// ---- records

// `n` zeroed records with empty lists into *wifi: 0, or -1 when out of
// memory (or `n` is not positive, or wifi is null).
int vk_wifi_new(vk_wifi** wifi, int n);
// Frees the lists of every record of the array, then the array; *wifi
// becomes null.  Nothing when wifi or *wifi is null.
void vk_wifi_del(vk_wifi** wifi);
// Copies `n` records, each copy with its own copies of the three lists.
// Nothing when dst is null.  0, or -1 when out of memory (every list of
// the `n` destination records is then left empty).
int vk_wifi_copy(vk_wifi* dst, const vk_wifi* src, int n);

const char* vk_wifi_name(const vk_wifi* wifi);
void vk_wifi_name_set(vk_wifi* wifi, const char* name);
vku8 vk_wifi_channel(const vk_wifi* wifi);
void vk_wifi_channel_set(vk_wifi* wifi, vku8 channel);
vk_wifi_proto vk_wifi_protocol(const vk_wifi* wifi);
void vk_wifi_protocol_set(vk_wifi* wifi, vk_wifi_proto proto);
vk_wifi_drv vk_wifi_driver(const vk_wifi* wifi);
vku32 vk_wifi_maxaps(const vk_wifi* wifi);

bool vk_wifi_apisolation_isset(const vk_wifi* wifi);
void vk_wifi_apisolation_set(vk_wifi* wifi);
void vk_wifi_apisolation_unset(vk_wifi* wifi);
bool vk_wifi_macfilter_isset(const vk_wifi* wifi);
void vk_wifi_macfilter_set(vk_wifi* wifi);
void vk_wifi_macfilter_unset(vk_wifi* wifi);
// Non-zero: the MAC list is an allow list.
int vk_wifi_macfilter_mode(const vk_wifi* wifi);
void vk_wifi_macfilter_mode_set(vk_wifi* wifi, int wl);
int vk_wifi_macfilter_add(vk_wifi* wifi, const vk_wifi_mac_addr* mac);
void vk_wifi_macfilter_del(vk_wifi* wifi, const vk_wifi_mac_addr* mac);
void vk_wifi_macfilter_purge(vk_wifi* wifi);

bool vk_wifi_wds_isset(const vk_wifi* wifi);
void vk_wifi_wds_set(vk_wifi* wifi);
void vk_wifi_wds_unset(vk_wifi* wifi);
int vk_wifi_wds_add(vk_wifi* wifi, const vk_wifi_wds_peer* peer);
void vk_wifi_wds_del(vk_wifi* wifi, const vk_wifi_wds_peer* peer);
void vk_wifi_wds_purge(vk_wifi* wifi);
bool vk_wifi_wds_peer_is_enabled(const vk_wifi_wds_peer* peer);
void vk_wifi_wds_peer_enable(vk_wifi_wds_peer* peer);
void vk_wifi_wds_peer_disable(vk_wifi_wds_peer* peer);
const vk_wifi_mac_addr* vk_wifi_wds_peer_mac(const vk_wifi_wds_peer* peer);
void vk_wifi_wds_peer_mac_set(vk_wifi_wds_peer* peer, const vk_wifi_mac_addr* mac);
const char* vk_wifi_wds_peer_desc(const vk_wifi_wds_peer* peer);
void vk_wifi_wds_peer_desc_set(vk_wifi_wds_peer* peer, const char* desc);

vk_wifi_ap* vk_wifi_master(vk_wifi* wifi);
// Copies the access point's values into the master (its links stay clear).
void vk_wifi_master_set(vk_wifi* wifi, const vk_wifi_ap* ap);
int vk_wifi_virtual_ap_add(vk_wifi* wifi, const vk_wifi_ap* ap);
void vk_wifi_virtual_ap_del(vk_wifi* wifi, const vk_wifi_ap* ap);
void vk_wifi_virtual_ap_purge(vk_wifi* wifi);

int vk_wifi_ap_new(vk_wifi_ap** ap);
void vk_wifi_ap_del(vk_wifi_ap** ap);
bool vk_wifi_ap_is_enabled(const vk_wifi_ap* ap);
void vk_wifi_ap_enable(vk_wifi_ap* ap);
void vk_wifi_ap_disable(vk_wifi_ap* ap);
bool vk_wifi_ap_broadcast_isset(const vk_wifi_ap* ap);
void vk_wifi_ap_broadcast_set(vk_wifi_ap* ap);
void vk_wifi_ap_broadcast_unset(vk_wifi_ap* ap);
const char* vk_wifi_ap_name(const vk_wifi_ap* ap);
void vk_wifi_ap_name_set(vk_wifi_ap* ap, const char* name);
const char* vk_wifi_ap_ssid(const vk_wifi_ap* ap);
void vk_wifi_ap_ssid_set(vk_wifi_ap* ap, const char* ssid);
const char* vk_wifi_ap_pwd(const vk_wifi_ap* ap);
void vk_wifi_ap_pwd_set(vk_wifi_ap* ap, const char* pwd);
vk_wifi_auth vk_wifi_ap_auth(const vk_wifi_ap* ap);
void vk_wifi_ap_auth_set(vk_wifi_ap* ap, vk_wifi_auth auth);
vk_wifi_crypt vk_wifi_ap_crypt(const vk_wifi_ap* ap);
void vk_wifi_ap_crypt_set(vk_wifi_ap* ap, vk_wifi_crypt crypt);
const vk_wifi_mac_addr* vk_wifi_ap_mac(const vk_wifi_ap* ap);
void vk_wifi_ap_mac_set(vk_wifi_ap* ap, const vk_wifi_mac_addr* mac);
// The two SSIDs are equal in their first 31 characters.
bool vk_wifi_ap_equals(const vk_wifi_ap* a1, const vk_wifi_ap* a2);

// The MAC text ("00:1a:2b:3c:4d:5e") of the address into `ascii`.
void vk_wifi_mac_ascii(const vk_wifi_mac_addr* mac, char ascii[VK_WIFI_MAC_ASCII_LEN]);

void vk_wifi_stats_del(vk_wifi_stats** stats);
const vk_wifi_mac_addr* vk_wifi_stats_mac(const vk_wifi_stats* s);
void vk_wifi_stats_mac_set(vk_wifi_stats* s, const vk_wifi_mac_addr* mac);
vku32 vk_wifi_stats_rate(const vk_wifi_stats* s);
void vk_wifi_stats_rate_set(vk_wifi_stats* s, vku32 rate);
vku32 vk_wifi_stats_idle(const vk_wifi_stats* s);
void vk_wifi_stats_idle_set(vk_wifi_stats* s, vku32 idle);

// ---- documents
//
// Writers: -3 when buf or buf_size is null; no records gives 0 and no text;
// otherwise 0 and a text the caller frees with std::free, or the XML
// toolkit's negative code.  Readers: absent input (null, size 0, first byte
// NUL) gives 0 and no records; -3 when an output is null; a failing read
// hands back no records and a count of 0.

int vk_wifi_pack(char** buf, int* buf_size, const vk_wifi* wifi, int n);
// Texts are cut to their arrays and MAC texts must be six hexadecimal
// pairs.  An SSID, passphrase, key, name or description holding a control
// character is refused (-2): the drivers write them into configuration
// files, where a line break starts a directive of its own.  Lengths are
// not checked here, so that the stored default (an empty passphrase) reads.
int vk_wifi_unpack(const char* buf, int buf_size, vk_wifi** wifi, int* n);
int vk_wifi_stats_pack(char** buf, int* buf_size, const vk_wifi_stats* stats, int n);
// The array is freed with vk_wifi_stats_del.
int vk_wifi_stats_unpack(const char* buf, int buf_size, vk_wifi_stats** stats, int* n);
