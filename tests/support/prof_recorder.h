// fwpersonad's local datagram socket socket.prof under the current root,
// recording the datagrams that arrive, for the tests of its senders.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "personad/fwpersonad_local.h"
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

// The bytes of the record that should arrive: request `type` for the dotted
// address `addr`, with the name, authenticator and groups of an add.
inline std::vector<vku8> prof_record(vku8 type, const char* addr, const char* user = nullptr,
                                     const char* auth = nullptr, const std::vector<std::string>& groups = {}) {
  fwpersonad_local_add r{};
  r.tipo_req = type;
  inet_pton(AF_INET, addr, &r.ip_src);
  if (user != nullptr) std::memcpy(r.nome, user, strnlen(user, sizeof r.nome - 1));
  if (auth != nullptr) std::memcpy(r.domain, auth, strnlen(auth, sizeof r.domain - 1));
  size_t at = 0;
  for (const std::string& g : groups) {
    std::memcpy(r.u.groups + at, g.data(), g.size());
    at += g.size() + 1;
  }
  const vku8* p = reinterpret_cast<const vku8*>(&r);
  return std::vector<vku8>(p, p + sizeof r);
}
