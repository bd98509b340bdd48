// Which cluster member hands out a number: every user code and cluster state
// identifier falls in one of the 256 hash buckets of the load-balancing hash
// of RFC 3074, and only the member that serves that bucket (the `hba` map
// of the heartbeat daemon's status) may hand it out, so that members never
// hand out the same number.
#pragma once

#include "runtime/types/vktypes.h"
#include "store/cluster/fwpulsed.h"

enum {
  FWP_LOADB_SEED_USER_CODE = 4,  // as RFC 3074 seeds a 4-byte key
  FWP_LOADB_SEED_ST_ID = 0,
};

// The bucket (0 to 255) of `value`: h = seed, then h = MixTable[h ^ byte]
// over the bytes of the number from the most significant to the least.
vku8 fwpersonad_loadb_hash(vku32 value, vku8 seed);

// This member's bucket map, read afresh from the heartbeat status each call
// (the heartbeat daemon re-creates its segment when it restarts, so an
// attachment kept from an earlier call could go stale).  Without the
// heartbeat daemon's segment the member stands alone and serves every
// bucket.  0 and the map; -1 when the segment exists but cannot be read
// (the map is then cleared: which buckets are this member's is unknown).
int fwpersonad_bucket_map(vku8 hba[FWPULSE_HBA_BYTES]);

// True when the map serves bucket `b`.
inline bool fwpersonad_bucket_owned(const vku8* hba, vku8 b) { return (hba[b / 8] >> (b % 8)) & 1; }
// True when the map serves no bucket at all.
bool fwpersonad_bucket_map_empty(const vku8* hba);
