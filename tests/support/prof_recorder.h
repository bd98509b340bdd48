// fwpersonad's local datagram socket socket.prof under the current root,
// recording the datagrams that arrive, for the tests of its senders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "vpnlinkd/fwvpnlinkd.h"

class ProfRecorder {
 public:
  int start() {
    if (server_.add(vk_root_path(FWVPNLINKD_PERSONAD_SOCK), 4096, [this](const Datagram& d) {
          std::lock_guard<std::mutex> g(lock_);
          got_.push_back(d.bytes);
          cv_.notify_all();
        }) < 0)
      return -1;
    return server_.run();
  }
  // The datagrams received once `n` have come (or the wait ran out).
  std::vector<std::vector<vku8>> wait_for(size_t n, int max_ms) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait_for(g, std::chrono::milliseconds(max_ms), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  UnixDgramServer server_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::vector<vku8>> got_;
};
