// The live interfaces as the TCP/IP configuration library's interface query
// gives them: a list of interfaces, each with its list of addresses.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "runtime/types/vktypes.h"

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
