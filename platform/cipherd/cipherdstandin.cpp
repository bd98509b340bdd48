/*
 * Receives datagrams on a Unix socket in a background thread and stores each one split into its
 * payload and trailing addresses. start opens the eventfd and the socket before the thread that
 * polls both, and stop signals the eventfd to end that thread. The thread and the reading methods
 * share got_ under lock_, and arrived_ wakes wait_for.
 */
#include "cipherd/cipherdstandin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "personad/fwpersonad_envia.h"
#include "runtime/sys/vksocket.h"

CipherdDatagram CipherdStandIn::split(const vku8* data, size_t len) {
  CipherdDatagram d;
  d.bytes.assign(data, data + len);
  if (len >= sizeof(fwcipherd_udp_com)) {
    // A 40-byte datagram gives an 8-byte reply; one of exactly 32 bytes has a tail and an empty
    // reply.
    const size_t head = len - sizeof(fwcipherd_udp_com);
    fwcipherd_udp_com tail;
    std::memcpy(&tail, data + head, sizeof tail);
    d.has_tail = true;
    d.reply.assign(data, data + head);
    d.src = tail.src;
    d.dst = tail.dst;
  }
  return d;
}

int CipherdStandIn::start(const std::string& root) {
  path_ = root + FWCIPHERD_UDP_SOCKET;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return -1;
  // Any sender on the appliance may reach it; the session daemon runs as root.
  if (fwtd_create_dgram_socket(&fd_, path_.c_str(), nullptr, 0666) != 0) {
    // close may change errno, so the socket's error is kept for the caller.
    const int e = errno;
    close(stop_fd_);
    stop_fd_ = -1;
    errno = e;
    return -1;
  }
  thread_ = std::thread([this] { serve(); });
  return 0;
}

void CipherdStandIn::stop() {
  // stop_fd_ doubles as the started flag, so a second stop, such as the destructor's, does
  // nothing.
  if (stop_fd_ < 0) return;
  const vku64 one = 1;
  [[maybe_unused]] ssize_t w = write(stop_fd_, &one, sizeof one);  // cannot fail short of an overflow
  // The thread must be gone before the descriptors it polls are closed.
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(stop_fd_);
  fd_ = stop_fd_ = -1;
  unlink(path_.c_str());
}

void CipherdStandIn::serve() {
  std::vector<vku8> buf(kMaxDatagram);
  pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return;
    // Not blocking here keeps the thread able to notice a stop if the datagram is gone after poll.
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    CipherdDatagram d = split(buf.data(), static_cast<size_t>(n));
    std::lock_guard<std::mutex> hold(lock_);
    if (got_.size() >= kMaxKept) got_.erase(got_.begin());
    got_.push_back(std::move(d));
    arrived_.notify_all();
  }
}

std::vector<CipherdDatagram> CipherdStandIn::received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return got_;
}

bool CipherdStandIn::wait_for(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(lock_);
  return arrived_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
}
