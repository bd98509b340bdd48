// The kernel's bypass rule (table 57): traffic from `ip_src` to `port` over
// `protocol` passes the filter untouched.  The include request carries the
// record's address; the module reads the record through it.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

typedef struct fw_bypass_rule_ {
  struct fw_bypass_rule_* next;  // the module's list links; not used when sent
  struct fw_bypass_rule_* prev;
  vku32 ip_src;
  vku16 port;
  vku16 protocol;
} fw_bypass_rule;
static_assert(sizeof(fw_bypass_rule) == 24);
static_assert(offsetof(fw_bypass_rule, ip_src) == 16 && offsetof(fw_bypass_rule, port) == 20 &&
              offsetof(fw_bypass_rule, protocol) == 22);
