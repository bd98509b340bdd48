// The advanced-route table (kernel table 54) as the module takes it.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// The advanced-route table (54), handed to the module by address: the
// module copies the route array and every array it points to,
// `routes_total_size` bytes in all.  The fields marked as the kernel's are
// left 0 by the sender.
enum : vku32 {
  FWADVRT_SERV_TYPE_TCP = 0,
  FWADVRT_SERV_TYPE_UDP = 1,
  FWADVRT_SERV_TYPE_ICMP = 2,
  FWADVRT_SERV_TYPE_IP = 3,
};

typedef struct fwadvrt_net_ {
  vku32 ip;  // network order, as the entity holds it
  vku32 mask;
} fwadvrt_net;
static_assert(sizeof(fwadvrt_net) == 8);

typedef struct fwadvrt_serv_ {
  vku32 type;  // FWADVRT_SERV_TYPE_*
  vku16 port_min;
  vku16 port_max;
} fwadvrt_serv;
static_assert(sizeof(fwadvrt_serv) == 8 && offsetof(fwadvrt_serv, port_max) == 6);

typedef struct fwadvrt_link_ {
  vku32 subnet;     // the link's network: its address AND its mask
  vku32 pkts_sent;  // the kernel's
  char policy[64];
  void* link;  // the kernel's
} fwadvrt_link;
static_assert(sizeof(fwadvrt_link) == 80 && offsetof(fwadvrt_link, policy) == 8 && offsetof(fwadvrt_link, link) == 72);

typedef struct fwadvrt_gw_ {
  vku32 host;  // network order, 0 for none
  void* rt;    // the kernel's
} fwadvrt_gw;
static_assert(sizeof(fwadvrt_gw) == 16 && offsetof(fwadvrt_gw, rt) == 8);

typedef struct fwadvrt_route_ {
  fwadvrt_net* src_nets;
  fwadvrt_net* dst_nets;
  fwadvrt_serv* dst_servs;
  fwadvrt_link* links;  // none without a policy
  fwadvrt_gw gw;
  vku32 n_src_nets;
  vku32 n_dst_nets;
  vku32 n_dst_servs;
  vku32 n_links;
  vku32 link_index;  // the kernel's
  vku8 flags;        // 1: spread by the policy's flag
} fwadvrt_route;
static_assert(sizeof(fwadvrt_route) == 72);
static_assert(offsetof(fwadvrt_route, dst_nets) == 8 && offsetof(fwadvrt_route, dst_servs) == 16);
static_assert(offsetof(fwadvrt_route, links) == 24 && offsetof(fwadvrt_route, gw) == 32);
static_assert(offsetof(fwadvrt_route, n_src_nets) == 48 && offsetof(fwadvrt_route, n_dst_nets) == 52);
static_assert(offsetof(fwadvrt_route, n_dst_servs) == 56 && offsetof(fwadvrt_route, n_links) == 60);
static_assert(offsetof(fwadvrt_route, link_index) == 64 && offsetof(fwadvrt_route, flags) == 68);

typedef struct fwadvrt_route_table_ {
  fwadvrt_route* routes;
  vku32 routes_total_size;
  vku32 n_routes;
} fwadvrt_route_table;
static_assert(sizeof(fwadvrt_route_table) == 16 && offsetof(fwadvrt_route_table, n_routes) == 12);
