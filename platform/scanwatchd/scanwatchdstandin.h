// fwscanwatchd, the daemon that blocks the sources the kernel's port-scan
// detector reports, on a sandbox root: it binds its request socket and
// records every datagram it gets, in arrival order, so a test can see which
// release requests the system sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "records/filters/pscan.h"
#include "standin/dgramserver.h"
#include "standin/standin.h"

class ScanwatchdStandIn : public StandIn {
 public:
  ~ScanwatchdStandIn() override { stop(); }
  const char* name() const override { return "fwscanwatchd"; }
  int start(const std::string& root) override;
  void stop() override;

  // Every datagram as received (cut at 64 bytes, well beyond a request).
  std::vector<std::vector<vku8>> datagrams() const;
  // Those of a request's size, as requests.
  std::vector<pscan_op> requests() const;
  // Waits (real time, at most `max_ms`) until `n` datagrams have come.
  bool wait_for(size_t n, int max_ms) const;

 private:
  void on_datagram(const Datagram& d);

  UnixDgramServer server_;
  mutable std::mutex lock_;  // guards got_
  mutable std::condition_variable arrived_;
  std::vector<std::vector<vku8>> got_;
};
