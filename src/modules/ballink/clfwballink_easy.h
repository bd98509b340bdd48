// Resolved balancing links: the administrator's links (named entities)
// turned into plain IPv4 numbers for the kernel, the link monitor and the
// advanced routes, kept in ballink_easy-671.tab with an XML form of their
// own.
//
// Addresses are 32-bit words in network order.  In the XML an address is
// the unsigned decimal of that word as this machine holds it (192.168.1.1
// is 16885952).
#pragma once

#include <cstddef>

#include "records/engine/recfield.h"
#include "records/filters/ballink.h"
#include "runtime/types/vktypes.h"

constexpr const char* kBalLinkEasyFile = "/vekmar/config/firewall/ballink_easy-671.tab";
constexpr const char* kBalLinkEasyTemp = "/vekmar/config/firewall/ballink_easy.temp";
// The lease file of an interface's DHCP client, %s the interface name.
constexpr const char* kDhclientLeases = "/var/lib/dhclient/dhclient-%s.leases";

typedef struct BalLinkEasy_ {
  char lke_name[64];
  vku32 lke_subnet_ip;
  vku32 lke_subnet_mask;
  vku32 lke_gw;
  vku32 lke_ip_check_1;
  vku32 lke_ip_check_2;  // 0 when none
  vku32 lke_ip_check_3;  // 0 when none
  vki32 lke_weight;
  vki32 lke_up;
  vki32 type;
  vki32 lke_metric;
  vki32 lke_port;
} BalLinkEasy;
static_assert(sizeof(BalLinkEasy) == 108);
static_assert(offsetof(BalLinkEasy, lke_subnet_ip) == 64 && offsetof(BalLinkEasy, lke_weight) == 88);
static_assert(offsetof(BalLinkEasy, lke_port) == 104);

// The named links and their resolved twins, side by side for a refresh.
typedef struct BalLinkConf_ {
  BalLink* blink;
  BalLinkEasy* blinkE;
  int n_links;
  int n_easy_lks;
} BalLinkConf;

extern const RecDocSpec kBalLinkEasyDoc;

// Resolves the links, in order, into a new array (none when no link is
// left; released with clfwballink_free_easy).  Disabled links, and links
// whose interface gives no data, take no slot.  0; -1 no memory; the entity
// table's code minus 100; -10 gateway entity missing, -11 neither host nor
// interface; -12 an interface link naming a subnet; -13 subnet missing, -14
// not a network; -16/-17 first probe host missing / not a host; -18/-19 the
// second, -20/-21 the third.  On failure nothing is handed out.
int link_2_easylink(BalLinkEasy** p_bles, int* p_n_bles, const BalLink* bls, int nbls);

// Address, mask and gateway of an interface (network order).  0; -1 no
// socket; -2 flags unreadable; -3 not up; -4 address unreadable; -5 the
// peer of a point-to-point interface unreadable (its mask is all ones and
// the peer is the gateway); -6 the interface list not loaded; -7 the
// interface not in it; -8 not a DHCP interface; -9 no lease file; -10 the
// lease names no router.
int clfwballink_get_if_data(const char* if_name, vku32* ip, vku32* mask, vku32* gw);

// One line of a lease file: true when it is a routers option (the line
// starts with "  option routers" and holds a ';'), *gw then the first
// router named (0 when the text is not an address).
bool clfwballink_lease_router(const char* line, size_t len, vku32* gw);
// The router of the last routers line of a lease file's text (0 for none).
vku32 clfwballink_lease_gateway(const char* text, size_t len);

// Rereads the addresses of every resolved link from its named link and the
// current entities and interfaces.  0; -1 (entity table, a named link or
// gateway missing, a subnet that is not a network); the links before the
// failing one stay refreshed.
int clfwballink_refresh_conf(BalLinkConf* blc);

// The named link of that name (64 characters compared), or null.
BalLink* get_link_by_name(BalLinkConf* blc, const char* link_name);

// Reads ballink_easy-671.tab into a new array.  0 (also an unreadable or
// missing file: no links); -2 an output missing; -7 the document does not
// read; with `update`, the named links' load code minus 10 or the refresh's
// minus 20, the list read still handed back.
int clfwballink_load_easy_conf_with_update(BalLinkEasy** p_bles, int* p_n_bles, int update);
int clfwballink_load_easy_conf(BalLinkEasy** p_bles, int* p_n_bles);

// Writes the list (mode 0640), or removes the file for an empty one (a
// missing file is success).  0; -3 packing failed; -4 saving failed.
int clfwballink_save_easy_conf_to_xml(const BalLinkEasy* ble, int n_ble);

// The XML form.  An empty list packs to no text and 0; -2 an output missing
// or a list that does not agree with its count.  The unpacker gives a new
// array or the toolkit's code (-4 no memory), never a partial list.
int empacota_ballink_easy(char** buf, int* buf_len, const BalLinkEasy* ble, int n_ble);
int desempacota_ballink_easy(const char* buf, int buf_len, BalLinkEasy** ble, int* n_ble);

void clfwballink_free_easy(BalLinkEasy** ble, int* n_ble);
