// The digests of the session requests accepted lately, with the source each
// came from.  A session request carries no time, so a captured one could
// otherwise log its user in again from any address; within the profile
// timeout the same request is taken again only from the source that sent it
// (a client retransmitting when the reply was lost).
//
// Shared by the request workers under its own mutex; it keeps at most
// FWP_REPLAY_MAX digests, the oldest making room.
#pragma once

#include <ctime>
#include <deque>
#include <mutex>

#include "runtime/crypto/md5.h"
#include "runtime/types/vktypes.h"

constexpr size_t FWP_REPLAY_MAX = 8192;

struct fwpersonad_replay {
  struct Entry {
    vku8 md5[MD5_DIGEST_LEN];
    vku32 ip;    // network order
    vku16 port;  // network order
    time_t when;
  };
  std::mutex m;
  std::deque<Entry> list;  // oldest first
};

// True when the request of digest `md5` from `ip`:`port` may be taken at
// `now`: not seen within `window` seconds, or seen from this same source.
// A request taken is remembered from now on.
bool fwpersonad_replay_take(fwpersonad_replay* r, const vku8 md5[MD5_DIGEST_LEN], vku32 ip, vku16 port, time_t now,
                            vku32 window);
