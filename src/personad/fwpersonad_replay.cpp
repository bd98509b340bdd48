#include "personad/fwpersonad_replay.h"

#include <cstring>

bool fwpersonad_replay_take(fwpersonad_replay* r, const vku8 md5[MD5_DIGEST_LEN], vku32 ip, vku16 port, time_t now,
                            vku32 window) {
  std::lock_guard<std::mutex> hold(r->m);
  while (!r->list.empty() && (r->list.front().when + static_cast<time_t>(window) < now)) r->list.pop_front();
  for (auto it = r->list.rbegin(); it != r->list.rend(); ++it) {
    if (std::memcmp(it->md5, md5, MD5_DIGEST_LEN) != 0) continue;
    // The window runs from the first acceptance, so the list stays in time order.
    return it->ip == ip && it->port == port;
  }
  if (r->list.size() >= FWP_REPLAY_MAX) r->list.pop_front();
  fwpersonad_replay::Entry e{};
  std::memcpy(e.md5, md5, MD5_DIGEST_LEN);
  e.ip = ip;
  e.port = port;
  e.when = now;
  r->list.push_back(e);
  return true;
}
