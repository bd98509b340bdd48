// The digests of the session requests accepted lately, with the source each
// came from.  A session request carries no time, so a captured one could
// otherwise log its user in again from any address; within the profile
// timeout the same request is taken again only from the source that sent it
// (a client retransmitting when the reply was lost).
//
// Shared by the request workers under its own mutex; it keeps at most
// FWP_REPLAY_MAX digests, the oldest making room.  Every session request
// looks its digest up, so an index finds it without a walk over them all.
#pragma once

#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include "runtime/crypto/md5.h"
#include "runtime/types/vktypes.h"

constexpr size_t FWP_REPLAY_MAX = 8192;

// A digest as a key.  The client chooses what is digested, so the hash is
// keyed per process: no sender can aim its requests at one bucket.
struct fwpersonad_replay_key {
  vku64 lo, hi;
  explicit fwpersonad_replay_key(const vku8* md5) {
    std::memcpy(&lo, md5, sizeof lo);
    std::memcpy(&hi, md5 + sizeof lo, sizeof hi);
  }
  bool operator==(const fwpersonad_replay_key&) const = default;
};
struct fwpersonad_replay_hash {
  vku64 seed = (vku64{std::random_device{}()} << 32) | std::random_device{}();
  size_t operator()(const fwpersonad_replay_key& k) const {
    vku64 h = (k.lo ^ seed) * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) ^ k.hi;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

struct fwpersonad_replay {
  struct Entry {
    vku8 md5[MD5_DIGEST_LEN];
    vku32 ip;    // network order
    vku16 port;  // network order
    time_t when;
  };
  std::mutex m;
  std::deque<Entry> list;  // oldest first
  // Every digest of `list`, to its entry.
  std::unordered_map<fwpersonad_replay_key, const Entry*, fwpersonad_replay_hash> index;
};

// True when the request of digest `md5` from `ip`:`port` may be taken at
// `now`: not seen within `window` seconds, or seen from this same source.
// A request taken is remembered from now on.
bool fwpersonad_replay_take(fwpersonad_replay* r, const vku8 md5[MD5_DIGEST_LEN], vku32 ip, vku16 port, time_t now,
                            vku32 window);
