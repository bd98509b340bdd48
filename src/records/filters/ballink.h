// Link balancing: balanced links, balancing policies, probing timers.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// Fixed-size records for balanced links, weighted policies and probe timers. A policy reaches its
// members through the first and last pointers of a doubly linked list, so an edit to the list must
// keep next, prev and both ends in step.
typedef struct BalLink_ {
  char lk_name[64];
  char lk_subnet[37];
  char lk_gw[37];
  char lk_ip_check_1[37];
  char lk_ip_check_2[37];
  char lk_ip_check_3[37];
  vku16 lk_weight;
  vki8 lk_enabled;
  vki8 lk_up;
  vki8 type;
  vki8 lk_metric;
  vku16 lk_port;
} BalLink;
// The texts end at 64 + 5 * 37 = 249, so one padding byte puts lk_weight at 250.
static_assert(sizeof(BalLink) == 258);
static_assert(offsetof(BalLink, lk_weight) == 250 && offsetof(BalLink, lk_port) == 256);

typedef struct links_weights_ {
  vki32 weight;
  char link_name[64];
  struct links_weights_* next;
  struct links_weights_* prev;
} links_weights;

typedef struct policies_links_ {
  links_weights* first;
  links_weights* last;
} policies_links;

typedef struct group_policies_ {
  char name[64];
  char url[256];
  vki32 type;
  policies_links links;
} group_policies;
// name, url and type end at 324; four padding bytes align the pointers in links to 328.
static_assert(sizeof(group_policies) == 344);
static_assert(offsetof(group_policies, links) == 328);

typedef struct probe_parameters_ {
  vki32 probing_interval;  // default 5
  vki32 deactivate_after;  // default 3
  vki32 activate_after;    // default 3
  vki32 rebalance_time;    // default 5
} probe_parameters;
static_assert(sizeof(probe_parameters) == 16);
