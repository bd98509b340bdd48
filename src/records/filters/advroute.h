// Advanced routes and failover rules.
#pragma once

#include "runtime/types/vktypes.h"

enum { CLFWAR_ROUTE_NOT_LOADED = 1 };

typedef struct clfwar_route_ {
  struct clfwar_route_* next;
  vku32 flags;
  char* src_ents;  // entity-name lists, may be NULL
  char* dst_ents;
  char* srv_ents;
  char gw_ent[37];
  char policy_name[64];
} clfwar_route;

typedef struct failover_rule_ {
  vki32 enable;
  char link_name[64];
  vki32 num_vpn;
  vki32* vpn_id;
  vki32 num_nat;
  vki32* nat_id;
  vki32 num_filter;
  vki32* r_filter_id;
  vki32 action;  // default 1
} failover_rule;
