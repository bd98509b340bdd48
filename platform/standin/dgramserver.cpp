/*
 * Sockets are collected by add(), then run() starts a thread that polls them together with an
 * eventfd used only to end it. Handlers run on that thread, so a slow one delays all sockets. The
 * thread reads socks_ without a lock, which is why add() must come before run() and why stop()
 * joins before it clears the list.
 */
#include "standin/dgramserver.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "runtime/sys/vksocket.h"
#include "store/confl/clfwadminlog.h"

int UnixDgramServer::add(const std::string& path, size_t max_len, Handler handler) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  SOCKET s = -1;
  if (fwtd_create_dgram_socket(&s, path.c_str(), nullptr, 0666) != 0) return -1;
  if (confl_enable_creds(s) != 0) {
    // close and unlink may change errno, so the value the caller needs is saved across them.
    int e = errno;
    ::close(s);
    ::unlink(path.c_str());
    errno = e;
    return -1;
  }
  socks_.push_back({s, path, max_len, std::move(handler)});
  return s;
}

int UnixDgramServer::run() {
  // Created before the thread, whose loop puts it in the first poll slot.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return -1;
  thread_ = std::thread([this] { loop(); });
  return 0;
}

void UnixDgramServer::stop() {
  // Works without a prior run() and when called twice: each step is skipped if there is nothing to
  // wake, join or close.
  if (stop_fd_ >= 0) {
    vku64 one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (Bound& b : socks_) {
    ::close(b.fd);
    ::unlink(b.path.c_str());
  }
  socks_.clear();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

void UnixDgramServer::loop() {
  std::vector<pollfd> fds;
  fds.push_back({stop_fd_, POLLIN, 0});
  for (const Bound& b : socks_) fds.push_back({b.fd, POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so a stop takes precedence over datagrams still queued.
    if (fds[0].revents != 0) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Slot 0 is the eventfd, so poll entry i belongs to socket i - 1.
      const Bound& b = socks_[i - 1];
      Datagram d;
      d.fd = b.fd;
      d.bytes.resize(b.max_len);
      iovec iov{d.bytes.data(), d.bytes.size()};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_name = &d.from;
      msg.msg_namelen = sizeof d.from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
      // MSG_TRUNC returns the full length even when the buffer is smaller: 100 bytes with a
      // max_len of 64 give real_len 100 and 64 bytes kept.
      ssize_t n = ::recvmsg(b.fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) continue;
      d.real_len = static_cast<size_t>(n);
      d.bytes.resize(std::min(d.real_len, b.max_len));
      d.from_len = msg.msg_namelen;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cr;
          std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
          d.uid = cr.uid;
        }
      b.handler(d);
    }
  }
}

bool UnixDgramServer::send_to_path(int fd, const std::string& path, const void* p, size_t n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An overlong path is refused rather than cut, which would name another socket.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  ssize_t r = ::sendto(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  return r >= 0 && static_cast<size_t>(r) == n;
}

bool UnixDgramServer::reply(const Datagram& to, const void* p, size_t n) {
  if (to.from_len <= offsetof(sockaddr_un, sun_path)) return false;  // an unbound sender
  ssize_t r =
      ::sendto(to.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.from), to.from_len);
  return r >= 0 && static_cast<size_t>(r) == n;
}
