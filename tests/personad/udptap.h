// Copies of every UDP datagram the machine (or the test's network namespace)
// receives, IP header included: how a test sees the source address a raw
// reply left with.  Needs root.
#pragma once

#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/types/vktypes.h"

class UdpTap {
 public:
  UdpTap() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {
    const int room = 8 << 20;  // bursts of replies must not overflow it
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  }
  ~UdpTap() { close(fd_); }
  UdpTap(const UdpTap&) = delete;
  UdpTap& operator=(const UdpTap&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next packet to `port` (network order) from port 1022 within
  // `timeout_ms`, or empty.
  std::vector<vku8> next(vku16 port, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<vku8> buf(65536);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return {};
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 28) continue;
      udphdr u;
      std::memcpy(&u, buf.data() + 20, sizeof u);
      if (u.dest == port && u.source == htons(1022)) return {buf.begin(), buf.begin() + n};
    }
  }
  // The source address (network order) of such a packet.
  static vku32 source_of(const std::vector<vku8>& pkt) {
    iphdr h;
    std::memcpy(&h, pkt.data(), sizeof h);
    return h.saddr;
  }

 private:
  int fd_;
};
