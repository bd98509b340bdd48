// NAT rules.
#pragma once

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// One balancing target of a NAT rule.
typedef struct Conv_bal_virt_ {
  char ent[37];   // entity name of the target
  char link[64];  // name of the link
} Conv_bal_virt;

typedef struct Conv_rule_def_ {
  Entity* source_ents;
  Entity* dest_ents;
  unsigned short n_source_ents;
  unsigned short n_dest_ents;
  Entity ent_virtual;  // held by value; owns what hangs from it
  char comment[52];
  unsigned char tipo_conv;
  unsigned char enabled;
  unsigned short n_services;
  Entity* services;
  unsigned char pesos[46];
  unsigned char alg_bal;
  unsigned char alg_mon;
  vku32 persist_t;
  char url_mon[128];
  int n_bal_virts;
  Conv_bal_virt* bal_virts;
  char policy[64];
} Conv_rule_def;

static_assert(sizeof(Conv_bal_virt) == 101);
static_assert(sizeof(Conv_rule_def::pesos) == 46);  // carried as one Base64 block
