// Client-security rules and SSL-proxy rules of an access profile.
#pragma once

#include <cstddef>

#include "runtime/sys/vkplatform.h"
#include "runtime/types/vktypes.h"

// Bits of security_prof.flags.
enum {
  SECURITY_PROF_ON = 1,         // client-security checking is on
  SECURITY_PROF_ALLOW_V1 = 2,   // first-version clients (no state) pass
  SECURITY_PROF_DEFAULT_OK = 4  // a login no rule decides passes
};

typedef struct security_rule_item_ {
  vku32 id;     // number of a security check; 0 for every check
  vku32 state;  // state the client's value is compared with
} security_rule_item;
static_assert(sizeof(security_rule_item) == 8);

typedef struct security_rule_ {
  VkPlatform plat;
  char plat_str_filter[100];
  vku16 n_itens;
  security_rule_item* itens;
  vku8 log;
  vku8 inherited;
  vku8 accept;
  vku8 enabled;
  vku8 week[7][24];
} security_rule;
static_assert(sizeof(security_rule::plat) == 16 && sizeof(security_rule::week) == 7 * 24);

typedef struct security_prof_ {
  vku32 flags;
  vku16 n_rules;
  security_rule* rules;
} security_prof;

typedef struct Rule_ssl_ {
  char* dest_ents;  // entity-name list, or NULL
  vku8 action;
  vku8 log;
  vki32 enabled;
  vki32 type;
  vki32 herdada;
  vku8 week[7][24];
  char* services;       // entity-name list, or NULL
  char* bind_services;  // entity-name list, or NULL
  char comment[55];
  vku32 flags;
} Rule_ssl;
static_assert(sizeof(Rule_ssl::week) == 7 * 24);
