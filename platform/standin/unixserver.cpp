#include "standin/unixserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

bool StandInConnection::wait(short events) {
  pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return false;
    if ((p[0].revents & (events | POLLHUP | POLLERR)) != 0) return true;
  }
}

// The socket is tried before poll: a request usually arrives whole, and a
// daemon waiting for the answer pays for every extra system call.
bool StandInConnection::read(void* p, size_t n) {
  char* b = static_cast<char*>(p);
  while (n > 0) {
    if (stopping_->load(std::memory_order_relaxed)) return false;
    ssize_t r = recv(fd_, b, n, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !wait(POLLIN)) return false;
      continue;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool StandInConnection::write(const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd_, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait(POLLOUT)) continue;
      return false;
    }
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int UnixStreamServer::start(const std::string& path, Handler handler) {
  stopping_ = false;
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  unlink(path.c_str());
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    errno = e;
    return -1;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    errno = e;
    return -1;
  }
  listen_fd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { accept_loop(); });
  return 0;
}

void UnixStreamServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    reap_ended();
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([this, c, done] {
                        StandInConnection conn(c, stop_fd_, &stopping_);
                        handler_(conn);
                        shutdown(c, SHUT_RDWR);  // the peer sees the end; the descriptor closes when reaped
                        *done = true;
                      }),
                      c, done});
  }
}

void UnixStreamServer::reap_ended() {
  for (size_t i = 0; i < conns_.size();) {
    if (!*conns_[i].done) {
      ++i;
      continue;
    }
    conns_[i].thread.join();
    close(conns_[i].fd);
    conns_[i] = std::move(conns_.back());
    conns_.pop_back();
  }
}

void UnixStreamServer::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  const uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which one write cannot cause.
  }
  acceptor_.join();
  std::vector<Conn> conns;
  {
    std::lock_guard<std::mutex> hold(lock_);
    conns.swap(conns_);
  }
  for (Conn& c : conns) {
    c.thread.join();
    close(c.fd);
  }
  close(listen_fd_);
  close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  unlink(path_.c_str());
}
