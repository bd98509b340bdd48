#include "personad/fwpersonad_replay.h"

#include <cstring>

bool fwpersonad_replay_take(fwpersonad_replay* r, const vku8 md5[MD5_DIGEST_LEN], vku32 ip, vku16 port, time_t now,
                            vku32 window) {
  std::lock_guard<std::mutex> hold(r->m);
  // References into a deque survive pushes at the back and pops at the
  // front, so the index stays good while entries come and go that way.
  auto drop_oldest = [r] {
    r->index.erase(fwpersonad_replay_key(r->list.front().md5));
    r->list.pop_front();
  };
  while (!r->list.empty() && (r->list.front().when + static_cast<time_t>(window) < now)) drop_oldest();
  const fwpersonad_replay_key key(md5);
  // The window runs from the first acceptance, so the list stays in time order.
  if (auto it = r->index.find(key); it != r->index.end()) return it->second->ip == ip && it->second->port == port;
  if (r->list.size() >= FWP_REPLAY_MAX) drop_oldest();
  fwpersonad_replay::Entry e{};
  std::memcpy(e.md5, md5, MD5_DIGEST_LEN);
  e.ip = ip;
  e.port = port;
  e.when = now;
  r->list.push_back(e);
  r->index.emplace(key, &r->list.back());
  return true;
}
