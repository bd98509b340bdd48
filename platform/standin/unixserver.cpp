/*
 * Provides listening sockets and a threaded server on top of them. The acceptor thread queues each
 * accepted socket in pending_, and worker threads take them from there, run the handler and close
 * them. Stopping relies on two signals: stopping_ for code that is running, and stop_fd_ for code
 * asleep in poll. The eventfd is not read back, so a single write keeps it readable for every
 * thread that polls it.
 */
#include "standin/unixserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

// The stop is looked at first, so it wins when both descriptors are ready. A hang-up or error
// counts as ready, because the recv or send that follows reports it.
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
// daemon waiting for the answer pays for every extra system call.  The stop
// is checked on every round, so a peer that keeps sending cannot hold the
// connection past it.
bool StandInConnection::read(void* p, size_t n) {
  char* b = static_cast<char*>(p);
  while (n > 0) {
    if (stopping_->load(std::memory_order_relaxed)) return false;
    ssize_t r = recv(fd_, b, n, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait(POLLIN)) continue;
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool StandInConnection::write(const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. A partial send moves b on and the loop sends the rest.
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

int standin_listen_unix(const std::string& path) {
  sockaddr_un sa{};
  // The terminating zero must fit too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // bind fails with EADDRINUSE when the name exists, even if no process listens there any more.
  unlink(path.c_str());
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0)
    return standin_unlisten(fd, path);
  return fd;
}

int standin_unlisten(int fd, const std::string& path) {
  // close and unlink may change errno, and callers return this result straight on as their own
  // failure.
  const int e = errno;
  close(fd);
  unlink(path.c_str());
  errno = e;
  return -1;
}

int standin_listen_tcp(unsigned ip, unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(port);
  // SO_REUSEADDR has to be set before bind, so that a restart is not refused while old connections
  // linger in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int StalledListener::start(const std::string& path) {
  const int fd = standin_listen_unix(path);
  if (fd < 0) return -1;
  // Listening again only changes the backlog.
  if (listen(fd, 0) != 0) return standin_unlisten(fd, path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so start() fails instead of hanging if the connection finds no room.
  const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (c >= 0) close(c);
    return standin_unlisten(fd, path);
  }
  listen_fd_ = fd;
  pending_fd_ = c;
  path_ = path;
  return 0;
}

void StalledListener::stop() {
  if (listen_fd_ < 0) return;
  close(pending_fd_);
  close(listen_fd_);
  unlink(path_.c_str());
  listen_fd_ = pending_fd_ = -1;
}

int UnixStreamServer::start(const std::string& path, Handler handler) {
  const int fd = standin_listen_unix(path);
  if (fd < 0) return -1;
  // adopt() has already closed the socket when it fails, so -1 is passed and only the name is
  // removed.
  if (adopt(fd, std::move(handler)) != 0) return standin_unlisten(-1, path);
  path_ = path;
  return 0;
}

int UnixStreamServer::adopt(int listen_fd, Handler handler) {
  stopping_ = false;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    const int e = errno;
    close(listen_fd);
    errno = e;
    return -1;
  }
  listen_fd_ = listen_fd;
  // Left empty for an adopted socket, so stop() removes no file; start() sets it after this call
  // returns.
  path_.clear();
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
    pending_.push_back(c);
    if (idle_ > 0)
      more_.notify_one();
    else
      workers_.emplace_back([this] { serve_connections(); });
  }
}

// A thread serves one connection after another: a daemon that connects
// once per request (as fwverifyd's clients do) would otherwise cost a
// thread's creation and end per request.
void UnixStreamServer::serve_connections() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    // The predicate is tested before sleeping, so a new worker takes the connection it was created
    // for at once.
    more_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
    --idle_;
    // Sockets still queued at a stop are taken first and closed without running the handler; a
    // worker leaves only once the queue is empty.
    if (pending_.empty()) return;  // stopping
    const int c = pending_.front();
    pending_.pop_front();
    // The handler may run for long, so the lock is free meanwhile for the acceptor and the other
    // workers.
    hold.unlock();
    if (!stopping_) {
      StandInConnection conn(c, stop_fd_, &stopping_);
      handler_(conn);
    }
    close(c);  // the peer sees the end
    hold.lock();
  }
}

void UnixStreamServer::stop() {
  if (listen_fd_ < 0) return;
  {
    // Set under the lock so that a worker cannot test the predicate, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which one write cannot cause.
  }
  // Only the acceptor adds to workers_, so once it is joined the vector can be walked without the
  // lock. Holding the lock while joining would block workers that need it to leave.
  acceptor_.join();
  more_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  close(listen_fd_);
  close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
}
