// The encryption daemon fwcipherd as the session daemon's replies meet it:
// the local datagram socket socket.udp_crypt under the sandbox root.  It
// forwards nothing; it keeps every datagram it receives (the reply, then the
// 32-byte source and destination socket addresses) for a test to read.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/types/vktypes.h"
#include "standin/standin.h"

// One datagram as it arrived, and its parts when it is long enough to hold
// the trailing socket addresses.
struct CipherdDatagram {
  std::vector<vku8> bytes;
  bool has_tail = false;    // at least 32 bytes
  std::vector<vku8> reply;  // everything before the last 32 bytes
  sockaddr_in src{};        // the firewall side
  sockaddr_in dst{};        // the client as the session daemon received it
};

class CipherdStandIn : public StandIn {
 public:
  static constexpr size_t kMaxDatagram = 65536;
  static constexpr size_t kMaxKept = 10000;  // older datagrams are dropped beyond it

  ~CipherdStandIn() override { stop(); }
  const char* name() const override { return "fwcipherd"; }
  int start(const std::string& root) override;
  void stop() override;

  std::vector<CipherdDatagram> received() const;
  // Waits until at least `n` datagrams have arrived or `timeout_ms` passed;
  // true when they have.
  bool wait_for(size_t n, int timeout_ms) const;

  // How a received datagram is split (no socket needed).
  static CipherdDatagram split(const vku8* data, size_t len);

 private:
  void serve();

  std::string path_;
  int fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex lock_;  // guards got_
  mutable std::condition_variable arrived_;
  std::vector<CipherdDatagram> got_;
};
