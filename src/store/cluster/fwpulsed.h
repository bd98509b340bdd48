// The status that the heartbeat daemon fwpulsed shares with the rest of the
// system in System V shared memory.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// A cluster has at most this many members; every count that names members
// (in the status, in documents) is bounded by it before use.
enum { FWPULSE_MAX_FIREWALLS = 64 };
// The bucket map: 256 buckets, one bit each.
enum { FWPULSE_HBA_BYTES = 32, FWPULSE_N_BUCKETS = FWPULSE_HBA_BYTES * 8 };

// Cluster types, as the cluster configuration and the status give them.
enum {
  FWPULSE_NO_CLUSTER = 0,
  FWPULSE_COOPERATIVE = 1,
  FWPULSE_FAILOVER = 2,
  FWPULSE_FAILOVER_HA = 3,
};

// The heartbeat daemon's status.  It creates and fills the segment; every
// other process attaches it read-only and sees it change under its feet.
// Little-endian; addresses in network byte order.
typedef struct fwpulse_status_ {
  vki32 hcn_pid;
  vki32 statexd_pid;  // the generic-state daemon's
  vki32 stconnd_pid;
  vki32 scanwatchd_pid;  // the port-scan daemon's
  vku32 localIP;         // this member; it is the master when equal to masterIP
  vku32 broadcastIP;
  vku32 masterIP;
  vki32 tzone;
  vki16 clusterType;  // FWPULSE_NO_CLUSTER ... FWPULSE_FAILOVER_HA
  vki16 nFirewalls;   // written by another process: bound it before use
  vku32 ifIPs[FWPULSE_MAX_FIREWALLS];
  vku32 pad0;
  vkid ids[FWPULSE_MAX_FIREWALLS];  // the first nFirewalls are valid
  vku16 nConf;
  vku8 hba[FWPULSE_HBA_BYTES];  // bucket b is this member's when bit b%8 of byte b/8 is set
  vku8 slip_if;
  vku8 workDone : 1;
  vku8 unused : 7;
  vku32 conv_t;  // changes whenever the members' view is rebuilt
} fwpulse_status;
static_assert(sizeof(fwpulse_status) == 848);
static_assert(offsetof(fwpulse_status, localIP) == 16);
static_assert(offsetof(fwpulse_status, masterIP) == 24);
static_assert(offsetof(fwpulse_status, tzone) == 28);
static_assert(offsetof(fwpulse_status, clusterType) == 32);
static_assert(offsetof(fwpulse_status, nFirewalls) == 34);
static_assert(offsetof(fwpulse_status, ifIPs) == 36);
static_assert(offsetof(fwpulse_status, ids) == 296);
static_assert(offsetof(fwpulse_status, nConf) == 808);
static_assert(offsetof(fwpulse_status, hba) == 810);
static_assert(offsetof(fwpulse_status, slip_if) == 842);
static_assert(offsetof(fwpulse_status, conv_t) == 844);

// The member count of a status, bounded to 0 ... FWPULSE_MAX_FIREWALLS.
inline int fwpulse_status_members(const fwpulse_status* st) {
  int n = st->nFirewalls;
  if (n < 0) return 0;
  return n > FWPULSE_MAX_FIREWALLS ? FWPULSE_MAX_FIREWALLS : n;
}

// 1 when bucket `b` (0 to 255) is served by this member, else 0 (also for a
// bucket outside the map).
inline int fwpulse_status_owns_bucket(const fwpulse_status* st, int b) {
  if (b < 0 || b >= FWPULSE_N_BUCKETS) return 0;
  return (st->hba[b / 8] >> (b % 8)) & 1;
}
