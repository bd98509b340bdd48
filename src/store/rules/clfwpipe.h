// A traffic-shaper pipe entity sent to kernel table 30.
#pragma once

#include "records/core/entity.h"
#include "store/kernel/fwcarga.h"

// The kernel pipe of an entity: bandwidths in bytes, and the queue size of
// its flow set in bytes (flag 8 set, at most 180000) or packets (at most 350,
// or by bandwidth when none is given).
void clfw_pipe_of(const Entity* e, fwdn_pipe* out);
// 0, or 1 when the kernel refuses it.
int fw_envia_pipe_ent(const Entity* e);
