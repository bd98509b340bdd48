// The interface record that the parameters and the kernel module's records
// both carry: one definition, so that a unit may use both.
#pragma once

#include "runtime/types/vktypes.h"

typedef struct interface_vekmar_ {
  char if_name[14];
  vki16 if_unit;
} interface_vekmar;
static_assert(sizeof(interface_vekmar) == 16);
