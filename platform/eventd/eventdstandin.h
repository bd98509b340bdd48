// fweventd, the log and event daemon, on a sandbox root: it binds its event
// socket and records every datagram it gets, in arrival order, so a test can
// see exactly which events and erase requests the system sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "standin/dgramserver.h"
#include "standin/standin.h"
#include "store/eventlog/fwcllog.h"

class EventdStandIn : public StandIn {
 public:
  ~EventdStandIn() override { stop(); }
  const char* name() const override { return "fweventd"; }
  int start(const std::string& root) override;
  void stop() override;

  // Every datagram as received (any size), and those of the packet's size
  // as packets.
  std::vector<std::vector<vku8>> datagrams() const;
  std::vector<log_pacote> packets() const;
  // Waits (real time, at most `max_ms`) until `n` datagrams have come.
  bool wait_for(size_t n, int max_ms) const;
  // Forgets what has come (a long flood would otherwise keep every event).
  void clear();

 private:
  void on_datagram(const Datagram& d);

  UnixDgramServer server_;
  mutable std::mutex lock_;  // guards got_
  mutable std::condition_variable arrived_;
  std::vector<std::vector<vku8>> got_;
};
