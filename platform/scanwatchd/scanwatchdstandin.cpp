/*
 * Datagrams arrive on the server's thread, which stores them under lock_ and then wakes waiters,
 * while the query methods copy the stored data out under the same lock.
 */
#include "scanwatchd/scanwatchdstandin.h"

#include <chrono>
#include <cstring>

namespace {
// Room for more than a request, so that a longer datagram shows as longer.
constexpr size_t kMaxDatagram = 64;
}  // namespace

int ScanwatchdStandIn::start(const std::string& root) {
  const std::string path = root + "/vekmar/bin/firewall/run/" + kPscanSocketName;
  // A failed bind or thread start is undone through stop(), so no socket file stays behind.
  if (server_.add(path, kMaxDatagram, [this](const Datagram& d) { on_datagram(d); }) < 0 || server_.run() != 0) {
    stop();
    return -1;
  }
  return 0;
}

void ScanwatchdStandIn::stop() { server_.stop(); }

void ScanwatchdStandIn::on_datagram(const Datagram& d) {
  {
    std::lock_guard<std::mutex> g(lock_);
    got_.push_back(d.bytes);
  }
  arrived_.notify_all();
}

std::vector<std::vector<vku8>> ScanwatchdStandIn::datagrams() const {
  std::lock_guard<std::mutex> g(lock_);
  return got_;
}

std::vector<pscan_op> ScanwatchdStandIn::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<pscan_op> out;
  for (const std::vector<vku8>& b : got_) {
    // Other sizes are skipped here but stay in datagrams().
    if (b.size() != sizeof(pscan_op)) continue;
    pscan_op op;
    std::memcpy(&op, b.data(), sizeof op);
    out.push_back(op);
  }
  return out;
}

bool ScanwatchdStandIn::wait_for(size_t n, int max_ms) const {
  std::unique_lock<std::mutex> l(lock_);
  // Counts every datagram since construction, not since the call.
  return arrived_.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return got_.size() >= n; });
}
