// Saved hits of the URL analyzer daemon.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// Crosses processes raw as an array element: 188 bytes, little-endian,
// natural alignment.
typedef struct fwsitefilterd_saved_hit_ {
  // Bits of each field are read in place by the other process, so a field may only be added or
  // moved together with the offsets asserted below and on both sides at once.
  vku32 serial;
  vki32 timestamp;
  vku32 host;
  vku32 user;
  vku32 profile;
  vki32 n_prof_rule;
  cat256_t cats;
  vku8 accepted;
  vki8 categorized;
  char url[128];
} fwsitefilterd_saved_hit;
// The last field ends at 58 + 128 = 186; the 4-byte alignment of the integer fields adds two bytes
// of tail padding, giving the 188 by which the array is stepped.
static_assert(sizeof(fwsitefilterd_saved_hit) == 188);
static_assert(offsetof(fwsitefilterd_saved_hit, timestamp) == 4 && offsetof(fwsitefilterd_saved_hit, host) == 8);
static_assert(offsetof(fwsitefilterd_saved_hit, user) == 12 && offsetof(fwsitefilterd_saved_hit, profile) == 16);
static_assert(offsetof(fwsitefilterd_saved_hit, n_prof_rule) == 20 && offsetof(fwsitefilterd_saved_hit, cats) == 24);
static_assert(offsetof(fwsitefilterd_saved_hit, accepted) == 56 &&
              offsetof(fwsitefilterd_saved_hit, categorized) == 57);
static_assert(offsetof(fwsitefilterd_saved_hit, url) == 58);
