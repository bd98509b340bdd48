// Filter rules (also the pipe rules and the rules of an access profile).
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// The stored and exchanged rule is 420 bytes: members packed on 4-byte
// boundaries (natural alignment would give 432).
#pragma pack(push, 4)
typedef struct Rule_ {
  int n_source_ents;
  Entity* source_ents;
  int n_dest_ents;
  Entity* dest_ents;
  vki32 valid_from;  // seconds since 1970
  vki32 valid_to;
  char comment[55];
  unsigned char action;
  unsigned char log;
  unsigned char restrictions;
  unsigned char enabled;
  unsigned char week[7][24];  // one byte per day and hour, not 0 for on
  unsigned short n_services;
  Entity* services;
  char pipe[37];
  int reserved;  // flow number, carried as flow_nr
  unsigned char peso;
  unsigned char herdada;
  char counter_name[37];
  char group_name[55];
  vku16 group_color_hue;
  vku32 serial_num;
  vku32 flags;
} Rule;
#pragma pack(pop)

static_assert(sizeof(Rule) == 420);
static_assert(sizeof(Rule::week) == 7 * 24);
static_assert(offsetof(Rule, source_ents) == 4 && offsetof(Rule, dest_ents) == 16);
static_assert(offsetof(Rule, week) == 91 && offsetof(Rule, services) == 264);
static_assert(offsetof(Rule, serial_num) == 412 && offsetof(Rule, flags) == 416);
