/*
 * A single epoll loop watches the listening socket, two eventfds and the client sockets, so conns_
 * needs no lock while it runs. Input collects in a connection's in buffer, length_ cuts it into
 * requests, and the answers queue in out until flush() hands them to the socket. push() may come
 * from other threads, so it only queues bytes under push_lock_ and signals push_fd_; the loop then
 * moves them to out. stop() joins the thread before it touches the connections that are left.
 */
#include "standin/frameserver.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "standin/unixserver.h"

namespace {

// Answers a client has not read beyond this end its connection: a client
// that sends without reading must not grow the server without bound.
constexpr size_t kMaxUnread = 16u << 20;

bool watch(int epoll_fd, int op, int fd, vku32 events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

}  // namespace

// Wraps the plain callback in the per-connection form, ignoring the connection number and the end
// of a connection, so the loop has one path for both.
int UnixFrameServer::start(const std::string& path, FrameLength length, Answer answer) {
  return start(
      path, std::move(length), [answer = std::move(answer)](vku64, const vku8* f, size_t n) { return answer(f, n); },
      [](vku64) {});
}

int UnixFrameServer::start(const std::string& path, FrameLength length, ConnAnswer answer, Closed closed) {
  const int fd = standin_listen_unix(path);
  if (fd < 0) return -1;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  const int push_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  // Accepting goes on until nothing waits, so the socket must not block.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || stop_fd_ < 0 || push_fd < 0 || epoll_fd_ < 0 ||
      !watch(epoll_fd_, EPOLL_CTL_ADD, fd, EPOLLIN) || !watch(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, EPOLLIN) ||
      !watch(epoll_fd_, EPOLL_CTL_ADD, push_fd, EPOLLIN)) {
    // The closes below may overwrite errno, so the value that explains the failure is kept for the
    // caller.
    const int e = errno;
    if (stop_fd_ >= 0) close(stop_fd_);
    if (push_fd >= 0) close(push_fd);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    stop_fd_ = epoll_fd_ = -1;
    errno = e;
    return standin_unlisten(fd, path);
  }
  listen_fd_ = fd;
  path_ = path;
  length_ = std::move(length);
  answer_ = std::move(answer);
  closed_ = std::move(closed);
  {
    std::lock_guard<std::mutex> hold(push_lock_);
    push_fd_ = push_fd;
  }
  // Starts last, because the loop reads the descriptors and callbacks set above without a lock.
  thread_ = std::thread([this] { loop(); });
  return 0;
}

// Must not be called from a callback on the serving thread, which would then join itself. A second
// call ends at the listen_fd_ check.
void UnixFrameServer::stop() {
  if (listen_fd_ < 0) return;
  const uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which one write cannot cause.
  }
  thread_.join();
  {
    // Closing and resetting under the lock means a push() from another thread sees either the open
    // eventfd or -1, not a number the kernel has since given to something else.
    std::lock_guard<std::mutex> hold(push_lock_);
    close(push_fd_);
    push_fd_ = -1;
    pushed_.clear();
  }
  for (auto& [fd, c] : conns_) {
    close(fd);  // the peers see the end
    closed_(c.id);
  }
  conns_.clear();
  close(listen_fd_);
  close(stop_fd_);
  close(epoll_fd_);
  listen_fd_ = stop_fd_ = epoll_fd_ = -1;
  unlink(path_.c_str());
}

void UnixFrameServer::push(vku64 conn, std::vector<vku8> bytes) {
  std::lock_guard<std::mutex> hold(push_lock_);
  if (push_fd_ < 0) return;
  pushed_.emplace_back(conn, std::move(bytes));
  const uint64_t one = 1;
  if (::write(push_fd_, &one, sizeof one) < 0) {
    // The counter is far from overflow: the serving thread resets it.
  }
}

void UnixFrameServer::send_pushed() {
  std::vector<std::pair<vku64, std::vector<vku8>>> pushed;
  {
    // Resetting the counter and taking the queue under one lock puts each push wholly before or
    // after this round, so no wake-up is lost. The lock is released before drop() can run closed_,
    // so that callback may itself call push().
    std::lock_guard<std::mutex> hold(push_lock_);
    uint64_t count = 0;
    if (::read(push_fd_, &count, sizeof count) < 0) {
      // Nothing counted: another wake-up took it, and pushed_ says what is left.
    }
    pushed.swap(pushed_);
  }
  for (auto& [conn, bytes] : pushed) {
    auto it = conns_.begin();
    while (it != conns_.end() && it->second.id != conn) ++it;
    if (it == conns_.end()) continue;  // it has ended
    it->second.out.insert(it->second.out.end(), bytes.begin(), bytes.end());
    if (!flush(it->first, &it->second)) drop(it->first);
  }
}

void UnixFrameServer::loop() {
  using Clock = std::chrono::steady_clock;
  // Set a full kIdle back, so the first round counts as idle and sleeps.
  Clock::time_point last_request = Clock::now() - kIdle;
  epoll_event ev[32];
  for (;;) {
    const bool busy = Clock::now() - last_request < kIdle;
    // A timeout of 0 polls without sleeping, -1 sleeps until an event. With kIdle at 500
    // microseconds, input handled 200 microseconds ago gives 0 and 700 microseconds ago gives -1.
    const int n = epoll_wait(epoll_fd_, ev, 32, busy ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = ev[i].data.fd;
      if (fd == stop_fd_) return;
      if (fd == push_fd_) {
        send_pushed();
        continue;
      }
      if (fd == listen_fd_) {
        accept_all();
        continue;
      }
      auto it = conns_.find(fd);
      // An earlier event of this batch, such as a push whose flush failed, may have dropped the
      // connection.
      if (it == conns_.end()) continue;
      bool keep = true;
      if ((ev[i].events & EPOLLOUT) != 0) keep = flush(fd, &it->second);
      if (keep && (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        keep = take_input(fd, &it->second);
        last_request = Clock::now();
      }
      if (!keep) drop(fd);
    }
  }
}

void UnixFrameServer::accept_all() {
  for (;;) {
    const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    if (!watch(epoll_fd_, EPOLL_CTL_ADD, c, EPOLLIN)) {
      close(c);
      continue;
    }
    // The kernel reuses descriptors after a close, so callbacks get this counter instead; the
    // first connection is 1.
    conns_[c].id = ++last_conn_;
  }
}

// Reads what the socket holds (one call when a request came whole, as
// requests usually do), answers every whole request in it, in order, and
// sends the answers.
bool UnixFrameServer::take_input(int fd, Conn* c) {
  vku8 buf[65536];
  for (;;) {
    const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      break;
    }
    c->in.insert(c->in.end(), buf, buf + r);
    // A short read means the socket was emptied. Epoll is level-triggered here, so bytes that come
    // later are reported again.
    if (static_cast<size_t>(r) < sizeof buf) break;
  }
  size_t used = 0;
  // With 30 bytes held and requests of 12 bytes, two are answered and used reaches 24; the last 6
  // bytes stay at the front of in until the rest arrives.
  while (used < c->in.size()) {
    const size_t need = length_(c->in.data() + used, c->in.size() - used);
    if (need == kMalformed) return false;
    if (need == 0 || c->in.size() - used < need) break;
    const std::vector<vku8> answer = answer_(c->id, c->in.data() + used, need);
    c->out.insert(c->out.end(), answer.begin(), answer.end());
    used += need;
  }
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(used));
  return flush(fd, c);
}

bool UnixFrameServer::flush(int fd, Conn* c) {
  size_t sent = 0;
  while (sent < c->out.size()) {
    const ssize_t w = send(fd, c->out.data() + sent, c->out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      break;
    }
    sent += static_cast<size_t>(w);
  }
  c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(sent));
  // Checked after sending, so only what the socket refused counts: exactly 16 MiB may stay, one
  // byte more ends the connection.
  if (c->out.size() > kMaxUnread) return false;
  const bool want_out = !c->out.empty();
  // EPOLLOUT is watched only while bytes are left over, since a socket with room would otherwise
  // wake the loop without end. waiting_out mirrors the registration and saves a system call when
  // nothing changes.
  if (want_out != c->waiting_out) {
    if (!watch(epoll_fd_, EPOLL_CTL_MOD, fd, want_out ? EPOLLIN | EPOLLOUT : EPOLLIN)) return false;
    c->waiting_out = want_out;
  }
  return true;
}

void UnixFrameServer::drop(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  const auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  // Copied first because erase() destroys the entry; closed_ then runs with the connection already
  // gone from conns_.
  const vku64 id = it->second.id;
  conns_.erase(it);
  closed_(id);
}
