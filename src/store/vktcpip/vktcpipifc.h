// The live interfaces as the TCP/IP configuration library's interface query
// gives them: a list of interfaces, each with its list of addresses.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "runtime/types/vktypes.h"
#include "store/vktcpip/vktcpipt.h"

typedef struct vktcpip_ifi_addr_ {
  struct sockaddr* ifi_addr;
  struct sockaddr* ifi_netmask;
  union {
    struct sockaddr* ifi_brdaddr;  // broadcast address
    struct sockaddr* ifi_dstaddr;  // peer of a point-to-point link
  } ifi_ifu;
  char ifi_label[16];
  struct vktcpip_ifi_addr_* prev;
  struct vktcpip_ifi_addr_* next;
} vktcpip_ifi_addr;
static_assert(sizeof(vktcpip_ifi_addr) == 56);

typedef struct vktcpip_ifi_addr_list_ {
  vktcpip_ifi_addr* first;
  vktcpip_ifi_addr* last;
  unsigned nelem;
} vktcpip_ifi_addr_list;

typedef struct vktcpip_ifi_ {
  char ifi_name[16];
  vki32 ifi_index;
  vku16 ifi_mtu;
  vku8 ifi_haddr[6];
  vku32 ifi_type;     // hardware type; 1 is Ethernet
  vku32 ifi_flags;    // the interface's flags
  vku32 ifi_myflags;  // the library's own flags
  vktcpip_ifi_addr_list ifi_addrs;
  struct vktcpip_ifi_* prev;
  struct vktcpip_ifi_* next;
} vktcpip_ifi;
static_assert(sizeof(vktcpip_ifi) == 80);
static_assert(offsetof(vktcpip_ifi, ifi_addrs) == 40);

typedef struct vktcpip_ifi_list_ {
  vktcpip_ifi* first;
  vktcpip_ifi* last;
  unsigned nelem;
} vktcpip_ifi_list;

// Bit 0 of vktcpip_ifi::ifi_myflags: an Ethernet device (hardware type 1
// with a 6-byte address), the kind whose address the library may set.
enum { VKTCPIP_IFI_ETHER = 0x1 };

// Result of a route change the system refused; errno says why
// (ENETUNREACH: the gateway is on no connected network; ESRCH: no such
// route; EEXIST: already there).
enum { VKTCPIP_ROUTE_REFUSED = -11 };

// The live interfaces in index order, into `list` (emptied first).
// `family` 0: every interface with its IPv4 and IPv6 addresses; 2: only the
// interfaces with an IPv4 address, with those.  `aliases` 0: the first
// address of each family only; 1: every address, each with its label.
// 0; INVALID_ARG; CANT_READ_FILE; MEMORY_ERROR (the list then empty).
int vktcpip_get_ifinfo(vktcpip_ifi_list* list, int family, int aliases);
void vktcpip_free_ifinfo(vktcpip_ifi_list* list);

// Device names (and, where said, alias labels "dev:n") are 1 to 15
// characters without '/', blanks or control characters; anything else, and
// a device that is not there, is INVALID_ARG.

// 0 for a VLAN device, with its parent's name and its VLAN number; non-zero
// for anything else.
int vktcpip_get_vlan_info(const char* name, char parent[16], int* vlan_id);
int vktcpip_get_hwaddr(const char* name, unsigned char mac[6]);
int vktcpip_set_hwaddr(const char* name, const unsigned char mac[6]);
// Up (1) or down (0).  Down on an alias label removes that alias.
int vktcpip_set_ifup(const char* name, int up);
// Removes every IPv4 address of the device, aliases included.
int vktcpip_clear_ipv4(const char* name);
// The address of a device or alias label, with the mask of its class until
// vktcpip_set_netmask4 sets another.
int vktcpip_set_addr4(const char* name, const char* addr);
int vktcpip_set_netmask4(const char* name, const char* mask);
// The record's IPv4 configuration: every IPv4 address cleared, then its
// address and mask and each alias k as label "name:k".
int vktcpip_set_inteface4(const vk_interface* rec);

// The configured-interface records of the devices present now (neither the
// loopback nor bridges), and the bridges appended to a list that does not
// name them yet.  0, CANT_READ_FILE, MEMORY_ERROR.
int vktcpip_get_interfaces(vk_tcpip_spec* spec);
int vktcpip_get_bridge_interfaces(vk_tcpip_spec* spec);

// Host route to `dst` (network order) with mask `mask` through `gateway`:
// 0, INVALID_ARG, CANT_READ_FILE, VKTCPIP_ROUTE_REFUSED with errno set.
int vktcpip_add_rt4(vku32 dst, vku32 mask, vku32 gateway, int metric);
int vktcpip_del_rt4(vku32 dst, vku32 mask, vku32 gateway);
