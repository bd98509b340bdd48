#include "runtime/sys/vksocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/sys/vkclock.h"

namespace {

struct ErrnoEntry {
  int err;
  VkSocketError code;
};

// Peers and callers compare these codes, so the mapping is fixed, odd entries
// (EPERM, ENOENT, ENETUNREACH) included.
constexpr ErrnoEntry kErrnoTable[] = {
    {EPERM, SocketHostNotFound},
    {ENOENT, SocketEAgain},
    {EAGAIN, SocketEAgain},
    {EWOULDBLOCK, SocketEAgain},
    {EINTR, SocketIntr},
    {EBADF, SocketInvalidParameter},
    {EACCES, SocketPermission},
    {EINVAL, SocketInval},
    {ENFILE, SocketMFile},
    {EMFILE, SocketMFile},
    {EPIPE, SocketConnectonLost},
    {ERANGE, SocketMsgSize},
    {EMSGSIZE, SocketMsgSize},
    {ENOTSOCK, SocketNotSocket},
    {EPROTONOSUPPORT, SocketProtoNotSupport},
    {ENOTSUP, SocketOperationNotSupported},
    {EOPNOTSUPP, SocketOperationNotSupported},
    {EAFNOSUPPORT, SocketAdrrNotSupported},
    {EADDRINUSE, SocketAddrInUse},
    {EADDRNOTAVAIL, SocketAddrNotAvail},
    {ENETUNREACH, SockethostUnreach},
    {ENOBUFS, SocketNoBufs},
    {EISCONN, SocketIsConnected},
    {ENOTCONN, SocketNotConnected},
    {ETIMEDOUT, SocketConnectionTimeout},
    {ECONNREFUSED, SocketRefused},
    {EALREADY, SocketInProgress},
    {EINPROGRESS, SocketInProgress},
};

using Clock = std::chrono::steady_clock;

// Waits for `events` on `s` for at most `t_out` ms (0 or less: no limit).
// A signal either restarts the wait with the time left or ends it, as the
// caller asks.  1 ready, 0 ran out, -1 failed (errno set).
int wait_for(SOCKET s, short events, int t_out, bool retry_on_signal) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(t_out);
  for (;;) {
    int left = -1;
    if (t_out > 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    pollfd p{s, events, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return 1;
    if (n == 0) {
      // poll may wake a hair early by the steady clock; a time-out is only
      // reported once the whole limit has passed.
      if (Clock::now() < deadline) continue;
      return 0;
    }
    if (errno != EINTR || !retry_on_signal) return -1;
  }
}

// Sockets are handed back blocking with no status flags, whatever the result.
int clear_flags(SOCKET s, int result) {
  int saved = errno;
  ::fcntl(s, F_SETFL, 0);
  errno = saved;
  return result;
}

bool set_nonblocking(SOCKET s) {
  int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One transfer step: bytes moved, or -1 with errno.
using StepFn = ssize_t (*)(SOCKET, char*, size_t, int);

ssize_t recv_step(SOCKET s, char* p, size_t n, int opt) { return ::recv(s, p, n, opt); }
// MSG_NOSIGNAL: a peer that has gone is a failed send, not a dead process.
ssize_t send_step(SOCKET s, char* p, size_t n, int opt) { return ::send(s, p, n, opt | MSG_NOSIGNAL); }

// The loop shared by receive and send: wait, move what the socket takes,
// until the buffer is done.  A transient error (SocketEAgain) moves nothing
// and waits again.
int transfer(SOCKET s, char* buf, size_t buf_len, int t_out, int opt, bool receiving) {
  if (!set_nonblocking(s)) return clear_flags(s, SocketError);
  const short events = receiving ? POLLIN : POLLOUT;
  const StepFn step = receiving ? recv_step : send_step;
  size_t done = 0;
  while (done < buf_len) {
    int w = wait_for(s, events, t_out, receiving);
    if (w == 0) return clear_flags(s, SocketConnectionTimeout);
    if (w < 0) return clear_flags(s, SocketError);
    ssize_t n = step(s, buf + done, buf_len - done, opt);
    if (n == 0 && receiving) return clear_flags(s, SocketConnectonLost);
    if (n < 0) {
      if (vkGetLastSocketError() != SocketEAgain) return clear_flags(s, SocketError);
      n = 0;
    }
    done += static_cast<size_t>(n);
  }
  return clear_flags(s, SocketNoError);
}

void close_keep_errno(SOCKET* s) {
  int saved = errno;
  ::close(*s);
  *s = -1;
  errno = saved;
}

// Waits for a connect in progress and reads its outcome.
int finish_connect(SOCKET s, int timeout) {
  constexpr int kMaxSeconds = 24 * 3600;  // keeps the milliseconds in an int
  int w;
  if (timeout > 0) {
    w = wait_for(s, POLLOUT, (timeout < kMaxSeconds ? timeout : kMaxSeconds) * 1000, false);
  } else {
    pollfd p{s, POLLOUT, 0};  // no time given: look once without waiting
    w = ::poll(&p, 1, 0);
  }
  if (w == 0) return SocketConnectionTimeout;
  if (w < 0) return SocketError;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    if (err != 0) errno = err;
    return SocketError;
  }
  return SocketNoError;
}

// Fills a local socket address; false when the path does not fit.
bool unix_address(const char* path, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len == 0 || len >= sizeof sa->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(sa->sun_path, path, len);
  return true;
}

// A socket left by an earlier run is removed; nothing else is ever unlinked.
void remove_stale_socket(const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
}

int bind_own(SOCKET s, const char* path, mode_t mode) {
  sockaddr_un sa;
  if (!unix_address(path, &sa)) return -1;
  remove_stale_socket(path);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  // bind() creates the file under the umask; the explicit mode follows at once.
  if (::chmod(path, mode) != 0) {
    int saved = errno;
    ::unlink(path);
    errno = saved;
    return -1;
  }
  return 0;
}

int connect_peer(SOCKET s, const char* path) {
  sockaddr_un sa;
  if (!unix_address(path, &sa)) return -1;
  return ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace

int vkInitSocketSystem() { return 0; }

void vkDoneSocketSystem() {}

VkSocketError vkSocketErrorOf(int err) {
  for (const auto& e : kErrnoTable)
    if (e.err == err && err != 0) return e.code;
  return SocketError;
}

VkSocketError vkGetLastSocketError() { return vkSocketErrorOf(errno); }

int fwtd_connect_timeout(SOCKET* s, vku32 ip, vku16 port, int timeout) {
  *s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*s < 0) {
    *s = -1;
    return -1;
  }
  int rc = SocketError;
  if (set_nonblocking(*s)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = ip;
    if (::connect(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      rc = SocketNoError;
    else if (errno == EINPROGRESS)
      rc = finish_connect(*s, timeout);
  }
  if (rc == SocketNoError && ::fcntl(*s, F_SETFL, 0) == 0) return SocketNoError;
  close_keep_errno(s);
  return rc == SocketNoError ? SocketError : rc;
}

int fwtd_recv_timeout(SOCKET s, void* buf, size_t buf_len, int t_out, int opt) {
  return transfer(s, static_cast<char*>(buf), buf_len, t_out, opt, true);
}

int fwtd_send_timeout(SOCKET s, const void* buf, size_t buf_len, int t_out, int opt) {
  // The send step never writes through the pointer.
  return transfer(s, const_cast<char*>(static_cast<const char*>(buf)), buf_len, t_out, opt, false);
}

int fwtd_create_dgram_socket(SOCKET* s, const char* own_path, const char* peer_path, mode_t mode) {
  *s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (*s < 0) {
    *s = -1;
    return -1;
  }
  if (own_path != nullptr && bind_own(*s, own_path, mode) != 0) {
    close_keep_errno(s);
    return -2;
  }
  if (peer_path != nullptr && connect_peer(*s, peer_path) != 0) {
    close_keep_errno(s);
    // The socket file we just made would only be a stale one from now on.
    if (own_path != nullptr) remove_stale_socket(own_path);
    return -3;
  }
  return 0;
}

namespace {

// One slice of a wait: a moved clock or a stop is seen within it.
constexpr long long kWaitSliceMs = 100;
// Between two connection attempts while the peer's listen queue is full.
constexpr int kConnectRetryMs = 10;

}  // namespace

int vk_wait_fd(int fd, short events, long long deadline_ms, int stop_fd, bool retry_failed) {
  for (;;) {
    const long long left = deadline_ms - vk_time_ms();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t n = stop_fd >= 0 ? 2 : 1;
    const int r = ::poll(p, n, static_cast<int>(std::min(left, kWaitSliceMs)));
    if (r < 0) {
      if (errno == EINTR || retry_failed) continue;
      return -1;
    }
    if (n == 2 && p[1].revents != 0) return VK_UNIX_STOPPED;
    if (p[0].revents != 0) return 1;
  }
}

int vk_unix_connect_send(const char* path, const void* buf, size_t len, long long deadline_ms, int stop_fd) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof a.sun_path) return VK_UNIX_NOT_SENT;
  std::memcpy(a.sun_path, path, std::strlen(path));
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return VK_UNIX_NO_SOCKET;
  int failed = 0;
  // A local connection is made or refused at once; only a full listen
  // queue (EAGAIN) is worth asking again, and nothing tells when it has
  // room, so the retry is a short pause.
  while (failed == 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      failed = VK_UNIX_NOT_SENT;
      break;
    }
    // A pause of real time, so that a clock that tests hold still cannot
    // turn it into a hang; poll with no descriptor only sleeps.
    pollfd p{stop_fd, POLLIN, 0};
    if (::poll(&p, stop_fd >= 0 ? 1 : 0, kConnectRetryMs) > 0)
      failed = VK_UNIX_STOPPED;
    else if (vk_time_ms() >= deadline_ms)
      failed = VK_UNIX_NOT_SENT;
  }
  // One write: a record cut short is a failure, never continued.
  while (failed == 0) {
    const ssize_t n = ::send(s, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(len)) break;
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
      failed = VK_UNIX_NOT_SENT;
      break;
    }
    const int w = vk_wait_fd(s, POLLOUT, deadline_ms, stop_fd, true);
    if (w != 1) failed = w == VK_UNIX_STOPPED ? w : VK_UNIX_NOT_SENT;
  }
  if (failed != 0) {
    ::close(s);
    return failed;
  }
  return s;
}
