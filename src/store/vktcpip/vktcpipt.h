// The records that cross the interface of the TCP/IP configuration library
// (libvktcpip, which keeps and applies the appliance's interface, address and
// DNS configuration), and the library operations the store calls.
//
// The records are copied whole, also between cluster members, so their
// layouts are fixed and little-endian.  Addresses inside them are texts
// (dotted or colon form), not binary.
#pragma once

#include <cstddef>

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

// Frees the array and leaves the list empty (null link, count 0).
void vk_tcpip_spec_free(vk_tcpip_spec* spec);
