// The packet counters of one member of a cooperative cluster: the kernel
// module returns the local member's, the generic-state daemon hands over an
// array of every member's as cluster data, and the statistics document
// carries them.  All counters are unsigned 64-bit.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

typedef struct CoopClustStat_ {
  vku64 id;                 // member identifier (vkid)
  vku64 pkt_tot;            // packets seen
  vku64 pkt_accepted;       // packets accepted
  vku64 pkt_ctrlIf;         // packets through the control interface
  vku64 pkt_realIf;         // packets through the real interface
  vku64 pkt_cipherd_fwd;    // packets forwarded by the encryption daemon
  vku64 pkt_roaming_me;     // remote-access VPN packets counted for this member
  vku64 pkt_roaming_other;  // remote-access VPN packets counted for another member
} CoopClustStat;
static_assert(sizeof(CoopClustStat) == 64 && offsetof(CoopClustStat, pkt_tot) == 8);
static_assert(offsetof(CoopClustStat, pkt_cipherd_fwd) == 40 && offsetof(CoopClustStat, pkt_roaming_other) == 56);
