// The records that cross the interface of the TCP/IP configuration library
// (libvktcpip, which keeps and applies the appliance's interface, address and
// DNS configuration), and the library operations the store calls.
//
// The records are copied whole, also between cluster members, so their
// layouts are fixed and little-endian.  Addresses inside them are texts
// (dotted or colon form), not binary, except the two IPv4 values of the
// routing protocols, which the routing daemons take in network order.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>

#include "runtime/types/vktypes.h"

// Counters of an interface, by index into vk_interface::stat.
typedef enum ifstats_ {
  IFSTAT_RXPACKETS = 0,
  IFSTAT_TXPACKETS = 1,
  IFSTAT_RXBYTES = 2,
  IFSTAT_TXBYTES = 3,
  IFSTAT_RXERRORS = 4,
  IFSTAT_TXERRORS = 5,
  IFSTAT_COLLISIONS = 6,
  LAST_STAT = 7  // the count
} ifstats;

enum {
  VK_IF_NAME = 16,     // device names
  VK_IF_ADDR4 = 16,    // IPv4 address and mask texts
  VK_IF_ADDR6 = 46,    // IPv6 address texts
  VK_IF_ALIASES = 30,  // IPv4 alias slots; an empty text marks an unused one
  VK_IF_IPV6 = 31,     // IPv6 address slots
};

typedef struct vk_interface_ {
  vkid id;  // the cluster member the interface belongs to
  vku32 flags;
  char name[VK_IF_NAME];
  char name_bridge[VK_IF_NAME];
  char name_vlan[VK_IF_NAME];  // VLAN parent device
  char name_bond[VK_IF_NAME];
  char bond_opts[128];
  vki32 vlan_id;
  vku8 mac_addr[6];
  vku8 pad0[2];
  vku32 mtu;
  vki32 type;
  vki32 speed;
  vku8 pad1[4];
  vku64 stat[LAST_STAT];
  char ipv4[VK_IF_ADDR4];  // primary address, empty when none
  char ipv4_mask[VK_IF_ADDR4];
  char point[VK_IF_ADDR4];  // peer of a point-to-point link
  char aliases[VK_IF_ALIASES][VK_IF_ADDR4];
  char aliases_mask[VK_IF_ALIASES][VK_IF_ADDR4];
  char broadcast[VK_IF_ADDR4];
  char ipv6[VK_IF_IPV6][VK_IF_ADDR6];
  vki16 ipv6_prefix[VK_IF_IPV6];
  vku16 ipv6_n;  // slots of ipv6 in use
  vku8 pad2[6];
} vk_interface;
static_assert(sizeof(vk_interface) == 2808);
static_assert(offsetof(vk_interface, flags) == 8);
static_assert(offsetof(vk_interface, name) == 12);
static_assert(offsetof(vk_interface, name_bridge) == 28);
static_assert(offsetof(vk_interface, name_vlan) == 44);
static_assert(offsetof(vk_interface, name_bond) == 60);
static_assert(offsetof(vk_interface, bond_opts) == 76);
static_assert(offsetof(vk_interface, vlan_id) == 204);
static_assert(offsetof(vk_interface, mac_addr) == 208);
static_assert(offsetof(vk_interface, mtu) == 216);
static_assert(offsetof(vk_interface, type) == 220);
static_assert(offsetof(vk_interface, speed) == 224);
static_assert(offsetof(vk_interface, stat) == 232);
static_assert(offsetof(vk_interface, ipv4) == 288);
static_assert(offsetof(vk_interface, ipv4_mask) == 304);
static_assert(offsetof(vk_interface, point) == 320);
static_assert(offsetof(vk_interface, aliases) == 336);
static_assert(offsetof(vk_interface, aliases_mask) == 816);
static_assert(offsetof(vk_interface, broadcast) == 1296);
static_assert(offsetof(vk_interface, ipv6) == 1312);
static_assert(offsetof(vk_interface, ipv6_prefix) == 2738);
static_assert(offsetof(vk_interface, ipv6_n) == 2800);

// The configured interfaces: an array the library allocates for the caller.
typedef struct vk_tcpip_spec_ {
  vk_interface* interf;
  vku32 n_interf;
} vk_tcpip_spec;

typedef struct vk_dns_ {
  char hostname[256];
  char server[3][VK_IF_ADDR4];  // name servers, as text
} vk_dns;
static_assert(sizeof(vk_dns) == 304);

// How a route (or the default gateway) is reached.
enum {
  VKTCPIP_ROUTE_TYPE_STATIC = 0,
  VKTCPIP_ROUTE_TYPE_DYNAMIC = 1,
  VKTCPIP_ROUTE_TYPE_INTERFACE = 2,
};

// Static IPv4 routes: an owned array of route_size entries.
typedef struct vk_route4_entry_ {
  vki32 type;  // VKTCPIP_ROUTE_TYPE_*
  char rede[VK_IF_ADDR4];
  char mascara[VK_IF_ADDR4];
  char gateway[VK_IF_ADDR4];
  vki16 metric;
} vk_route4_entry;
static_assert(sizeof(vk_route4_entry) == 56);

typedef struct vk_route4_ {
  vku32 route_size;
  vk_route4_entry* routes;
} vk_route4;

typedef struct vk_tcpip4_ {
  vki32 gw_type;  // VKTCPIP_ROUTE_TYPE_*
  char gateway[VK_IF_ADDR4];
  vk_route4 routes;
} vk_tcpip4;

typedef struct vk_route6_entry_ {
  char device[VK_IF_NAME];
  char rede6[VK_IF_ADDR6];
  vki16 prefix;
  char gateway6[VK_IF_ADDR6];
  vki16 metric;
} vk_route6_entry;
static_assert(sizeof(vk_route6_entry) == 112);

typedef struct vk_route6_ {
  vku32 route_size;
  vk_route6_entry* routes;
} vk_route6;

typedef struct vk_tcpip6_ {
  vku8 enabled;
  char gateway6[VK_IF_ADDR6];
  char device_gateway6[VK_IF_NAME];
  vku8 routing_enabled;
  vk_route6 routes6;
} vk_tcpip6;

// A PPPoE link over an Ethernet interface.
typedef struct vk_pppoe_if_ {
  vku32 flags;
  char eth[VK_IF_NAME];     // the Ethernet interface the link runs over
  char device[VK_IF_NAME];  // the PPP device
  char provider[128];
  char username[128];
  char password[128];
  vki32 ondemand;
  char extra_opts[420];  // further dialer options
} vk_pppoe_if;
static_assert(sizeof(vk_pppoe_if) == 844);
static_assert(offsetof(vk_pppoe_if, ondemand) == 420);

typedef struct vk_pppoe_ {
  vk_pppoe_if* pppoes;
  vku32 pppoe_size;
} vk_pppoe;

// A 3G modem link; the modem is known by its USB ids, as text.
typedef struct vk_3g_if_ {
  vku32 flags;
  char device[VK_IF_NAME];
  char productid[7];
  char vendorid[7];
  char apn[256];
  char username[40];
  char password[40];
} vk_3g_if;
static_assert(sizeof(vk_3g_if) == 372);
static_assert(offsetof(vk_3g_if, apn) == 34);

typedef struct vk_3g_ {
  vk_3g_if* if3gs;
  vku32 if3g_size;
} vk_3g;

// The mobile providers a 3G link's settings are picked from: a doubly
// linked list of providers, each with its own list of access points.
typedef struct vk_apn_config_ {
  struct vk_apn_config_* next;
  struct vk_apn_config_* prev;
  char apn[256];
  char username[40];
  char password[40];
} vk_apn_config;

typedef struct vk_apn_config_list_ {
  vk_apn_config* first;
  vk_apn_config* last;
  vku32 nelem;
} vk_apn_config_list;

typedef struct vk_common_3g_config_ {
  struct vk_common_3g_config_* next;
  struct vk_common_3g_config_* prev;
  char provider[40];
  vk_apn_config_list apn_list;
} vk_common_3g_config;

typedef struct vk_common_3g_config_list_ {
  vk_common_3g_config* first;
  vk_common_3g_config* last;
  vku32 nelem;
} vk_common_3g_config_list;

// DHCP service.  A string vector is a run of NUL-terminated texts ended by
// an empty one, so the block always ends in two NUL bytes.
enum {
  VK_DHCP_MODE_SERVER = 1,
  VK_DHCP_MODE_RELAY = 2,
};

typedef struct vk_dhcp_pool_ {
  char start[VK_IF_ADDR4];
  char end[VK_IF_ADDR4];
} vk_dhcp_pool;

typedef struct vk_dhcp_reserves_ {
  char host[256];
  vku8 mac_addr[18];
  char ipv4[VK_IF_ADDR4];
} vk_dhcp_reserves;
static_assert(sizeof(vk_dhcp_reserves) == 290);

typedef struct vk_dhcp_ranges_ {
  char scope_name[100];
  char subnet[VK_IF_ADDR4];
  char netmask[VK_IF_ADDR4];
  vk_dhcp_pool pool_addr;
  char* routers;  // string vector
  vki32 lease_time;
  vku8 using_server_dns;
  char dns[3][VK_IF_ADDR4];
  char domain[256];
  char wins[3][VK_IF_ADDR4];
  vku8 node_type;  // NetBIOS node type
  vku32 excluded_len;
  vk_dhcp_pool* excluded;
  vku32 reserves_len;
  vk_dhcp_reserves* reserves;
} vk_dhcp_ranges;

typedef struct vk_dhcp_server_ {
  vki32 max_lease_time;
  vk_dhcp_ranges* ranges;
  vku32 ranges_len;
} vk_dhcp_server;

typedef struct vk_dhcp_relay_ {
  char* servers;  // string vector of server addresses
  char* ifs;      // string vector of interface names
} vk_dhcp_relay;

typedef struct vk_dhcp_ {
  vki32 mode;  // VK_DHCP_MODE_*; any other value uses neither part
  vk_dhcp_server server;
  vk_dhcp_relay relay;
} vk_dhcp;

// Dynamic routing: bit 0 and bit 1 of flags switch the two protocols on.
typedef struct vk_rproto_net_ {
  char address[VK_IF_ADDR4];
  char netmask[VK_IF_ADDR4];
} vk_rproto_net;

typedef struct vk_rproto_ifc_ {
  vku32 flags;
  char name[VK_IF_NAME];
  struct in_addr ospf_area;  // network order
  vki32 ospf_cost;
  vku32 ospf_kbps;
} vk_rproto_ifc;
static_assert(sizeof(vk_rproto_ifc) == 32);

typedef struct vk_route_protocols_ {
  vku32 flags;
  vk_rproto_net* net_ents;
  vku32 net_ents_len;
  vk_rproto_ifc* ifcs;
  vku32 n_ifcs;
  vki32 rip_metric;
  char rip_password[64];
  vki32 rip_timer_update;
  vki32 rip_timer_timeout;
  vki32 rip_timer_garbage;
  char* rip_neighbors;        // string vector of neighbour addresses
  struct in_addr ospf_rt_id;  // network order
  vki32 ospf_dead_interval;
  vki32 ospf_hello_interval;
  vki32 ospf_retransmit_interval;
  vki32 ospf_priority;
  char ospf_key[17];  // 16 characters
  vki32 ospf_key_id;
} vk_route_protocols;

// One line of the hosts file.
typedef struct vk_hosts_file_list_ {
  char buffer[788];
  struct vk_hosts_file_list_* next;
} vk_hosts_file_list;
static_assert(sizeof(vk_hosts_file_list) == 800);

// Results of the library's loaders and savers.
typedef enum vktcpip_load_save_errors_ {
  INVALID_ARG = -1,
  CANT_READ_FILE = -2,
  MEMORY_ERROR = -3,
  CANT_SAVE_FILE = -4,
  CANT_LOAD_WVDIAL_CONF = -5,
  EMPACOTA_ERROR = -6,
  DESEMPACOTA_ERROR = -7,
} vktcpip_load_save_errors;

// Fills `spec` with the configured interfaces of this appliance in a new
// array: 0, or non-zero on failure (the list is then empty).  The caller
// frees the list with vk_tcpip_spec_free whatever the result, and takes a
// non-zero result as the absence of an interface list.
int vktcpip_load_tcpip_specific(vk_tcpip_spec* spec);

// Stores `spec` as the configured interfaces: 0, INVALID_ARG or CANT_SAVE_FILE.
int vktcpip_save_tcpip_specific(const vk_tcpip_spec* spec);

// Release functions: each frees what a record owns, never the record
// itself, and accepts a null record.  vk_tcpip_spec_free leaves the list
// empty (null array, count 0); the others leave their arrays null and their
// counts 0 as well.
void vk_tcpip_spec_free(vk_tcpip_spec* spec);
void vk_route4_free(vk_route4* r);
void vk_route6_free(vk_route6* r);
void vk_tcpip4_free(vk_tcpip4* t);
void vk_tcpip6_free(vk_tcpip6* t);
void vk_pppoe_free(vk_pppoe* p);
void vk_3g_free(vk_3g* x);
// Every provider of the list and every access point of each; the list head
// is then empty.
void vk_common_3g_config_free(vk_common_3g_config_list* list);
// Everything the record holds: the ranges with what each owns and the relay
// vectors, whatever the mode (a reader fills both parts).
void vk_dhcp_free(vk_dhcp* dhcp);
void vk_route_protocols_free(vk_route_protocols* rp);

// Gives `dst` a new copy of the entries of `src` and the same count (what
// `dst` held is not freed): -1 when either is null or memory is short, else 0.
int vk_tcpip_spec_copy(const vk_tcpip_spec* src, vk_tcpip_spec* dst);

// Bit 0 of vk_interface::flags: the interface is to be up.
enum { VKTCPIP_IF_UP = 0x1 };

// The stored list of every cluster member, as vktcpip_load_tcpip_specific,
// completed with a record (flags 0) for each wireless interface present now
// ("wlan..." or "ath...") that the list does not name yet.
int vktcpip_load_tcpip_specific_ex(vk_tcpip_spec* spec);

// Replaces the stored records of member `id` by the records of `spec` that
// carry `id`; other members' records stay.  0, INVALID_ARG, CANT_READ_FILE
// (the stored list is torn: nothing written), CANT_SAVE_FILE.
int vktcpip_save_tcpip_specific_byid(const vk_tcpip_spec* spec, vkid id);

// Applies to the live interfaces the records of `spec` that carry `id`:
// MTU (when not 0), hardware address (when not all zero), the IPv4 address,
// mask and aliases (vktcpip_set_inteface4) and the state (VKTCPIP_IF_UP).
// Records of interfaces not present are left for when they appear.  0, or
// INVALID_ARG when a name is not a device name or a change is refused.
int vktcpip_set_spec_byid_cluster(const vk_tcpip_spec* spec, vkid id, int is_master);

// Appends a copy of `rec` to `spec` (a bigger array): 0, INVALID_ARG,
// MEMORY_ERROR (the list unchanged).
int vktcpip_add_interface(const vk_interface* rec, vk_tcpip_spec* spec);

// Blanks the hardware address of every record of `spec`: 0 or INVALID_ARG.
int vktcpip_clear_mac(vk_tcpip_spec* spec);

// The record of the live interface `name` as it is now (addresses, aliases
// in label order, MTU, hardware address, VLAN, state): 0, INVALID_ARG (bad
// or absent name), CANT_READ_FILE.
int vktcpip_load_tcpip_interface(const char* name, vk_interface* rec);

// The appliance's DNS settings.  load/save: the stored record (CANT_READ_FILE
// when none is stored or it is torn).  set: writes the host name and the
// resolver file the system reads (/etc/hostname, /etc/resolv.conf).  get:
// the settings the system has now, from those two files: the number of name
// servers (0 or more), or CANT_READ_FILE.  A host name or server holding a
// blank or a control character is INVALID_ARG.
int vktcpip_load_dns(vk_dns* dns);
int vktcpip_set_dns(const vk_dns* dns);
int vktcpip_save_dns(const vk_dns* dns);
int vktcpip_get_dns(vk_dns* dns);

// The hosts file /etc/hosts, one list element a line (a line longer than the
// element's buffer is CANT_READ_FILE).  load: a new list in `*list` (null
// for an empty or missing file; 0 or CANT_READ_FILE, MEMORY_ERROR).
// save: writes the lines to `stream`, leaving out every line that names
// `host` (when not null) among its names; INVALID_ARG when a line holds a
// line break (then nothing is written), CANT_SAVE_FILE.
int vktcpip_load_hosts_file(vk_hosts_file_list** list);
int vktcpip_save_hosts_file(FILE* stream, const vk_hosts_file_list* list, const char* host);
void vktcpip_destroy_list_hosts_file(vk_hosts_file_list** list);

// IPv4 and IPv6 settings, stored in the library's folder.  load: fills the
// record (released by the caller with its release function); INVALID_ARG on
// any failure, none stored included.  save: INVALID_ARG for a record that
// could not be applied (an address that does not read, a text of two
// lines), EMPACOTA_ERROR, CANT_SAVE_FILE.  set_tcpip4: the default route
// (when a static gateway is given; the old one replaced) and every static
// route, made live; a route already there counts as made.  0, INVALID_ARG,
// or the route's refusal (VKTCPIP_ROUTE_REFUSED, errno set).
// set_tcpip6 / set_routes6: checked and handed to the IPv6 side (a journal
// line).
int vktcpip_load_tcpip4(vk_tcpip4* t);
int vktcpip_set_tcpip4(const vk_tcpip4* t);
int vktcpip_save_tcpip4(const vk_tcpip4* t);
int vktcpip_load_tcpip6(vk_tcpip6* t);
int vktcpip_set_tcpip6(const vk_tcpip6* t);
int vktcpip_save_tcpip6(const vk_tcpip6* t);
int vktcpip_set_routes6(const vk_tcpip6* t);

// PPPoE links: load gives the stored list (empty when none is stored; a
// torn one DESEMPACOTA_ERROR); save stores it and, with `start` not 0,
// starts each link's dialer.  0, INVALID_ARG, EMPACOTA_ERROR, CANT_SAVE_FILE.
int vktcpip_load_pppoe(vk_pppoe* p);
int vktcpip_save_pppoe(const vk_pppoe* p, int start);

// 3G links.  load_3g completes `x` (a list the caller read from its own
// store) with the links of the dialer configuration it lacks, by device:
// 0, INVALID_ARG, CANT_LOAD_WVDIAL_CONF (no dialer configuration, or one
// that does not read; `x` unchanged), MEMORY_ERROR.  save_3g stores the
// dialer configuration and, with `start` not 0, starts each link.
int vktcpip_load_3g(vk_3g* x);
int vktcpip_save_3g(const vk_3g* x, int start);

// DHCP service: stores the settings and, with `flags` not 0, restarts the
// server or relay.  A record the service could not use is INVALID_ARG and
// nothing is stored.
int vktcpip_save_dhcp(const vk_dhcp* dhcp, int flags);

// Routing protocols.  `flags` 3 (a protocol is on) starts the daemons of
// the protocols the record switches on, 0 stops them; anything else is
// INVALID_ARG.  save_rproto stores the settings first.
int vktcpip_save_rproto(const vk_route_protocols* rp, int flags);
int vktcpip_start_rproto_daemons(const vk_route_protocols* rp, int flags);
