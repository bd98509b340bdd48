// One datagram read off the session port the way the main loop reads it
// (fwpersonad_recv_batch), for tests that play the main loop's part.
#pragma once

#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "personad/fwpersonad_envia.h"

// Waits up to `timeout_ms` for a datagram on `fd` and reads it with its
// sender and arrival address; `bytes` gets what was kept of it (at most
// FWP_MAX_REQUEST).  Its whole length, or -1 when none came.
inline long take_datagram(int fd, int timeout_ms, std::vector<vku8>* bytes, sockaddr_in* from, vku32* arrived_on) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  auto b = std::make_unique<FwpDatagramBatch>();
  if (fwpersonad_recv_batch(fd, b.get()) < 1) return -1;
  const size_t kept = std::min(b->len[0], sizeof b->data[0]);
  bytes->assign(b->data[0], b->data[0] + kept);
  *from = b->from[0];
  *arrived_on = b->arrived_on[0];
  return static_cast<long>(b->len[0]);
}
