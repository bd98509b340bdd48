/*
 * Keeps the bytes of each datagram that reaches the event socket: the server's callback appends
 * them under lock_ and wakes wait_for(), while the readers return copies that later arrivals or
 * clear() cannot change.
 */
#include "eventd/eventdstandin.h"

#include <chrono>
#include <cstring>

int EventdStandIn::start(const std::string& root) {
  // The extra byte keeps an oversized datagram from being cut to exactly a packet's size, which
  // packets() would take for a real one.
  if (server_.add(root + FWEVENTD_SOCK_PATH, sizeof(log_pacote) + 1, [this](const Datagram& d) { on_datagram(d); }) <
          0 ||
      server_.run() != 0) {
    stop();
    return -1;
  }
  return 0;
}

void EventdStandIn::stop() { server_.stop(); }

void EventdStandIn::on_datagram(const Datagram& d) {
  {
    std::lock_guard<std::mutex> g(lock_);
    got_.push_back(d.bytes);
  }
  arrived_.notify_all();
}

std::vector<std::vector<vku8>> EventdStandIn::datagrams() const {
  std::lock_guard<std::mutex> g(lock_);
  return got_;
}

std::vector<log_pacote> EventdStandIn::packets() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<log_pacote> out;
  for (const std::vector<vku8>& b : got_) {
    if (b.size() != sizeof(log_pacote)) continue;
    log_pacote p;
    std::memcpy(&p, b.data(), sizeof p);
    out.push_back(p);
  }
  return out;
}

void EventdStandIn::clear() {
  std::lock_guard<std::mutex> g(lock_);
  got_.clear();
}

bool EventdStandIn::wait_for(size_t n, int max_ms) const {
  std::unique_lock<std::mutex> l(lock_);
  // The count restarts with clear(). The predicate is tested before sleeping, so datagrams already
  // recorded are enough.
  return arrived_.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return got_.size() >= n; });
}
