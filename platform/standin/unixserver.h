// A Unix stream socket server for the stand-ins: one thread accepts, and
// each connection is served by a thread of its own while it lasts (threads
// are kept for later connections); stop() wakes and joins them all.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Creates the parent directories, replaces a stale socket at `path`, binds
// a Unix stream socket there and listens: the socket, or -1 with errno and
// nothing left bound.
int standin_listen_unix(const std::string& path);

// A TCP socket bound to `ip` (IPv4, network order) and `port` and listening:
// the socket, or -1 with errno.  For the stand-ins of network agents.
int standin_listen_tcp(unsigned ip, unsigned short port);

// Closes a socket that standin_listen_unix made and removes it from `path`,
// keeping errno: -1, for a start that fails after the listening socket.
int standin_unlisten(int fd, const std::string& path);

// A daemon that has stopped accepting: a socket at `path` listening with a
// backlog of 0 and holding one connection that nobody takes, so the kernel
// has no room for another; a blocking connect to it never returns.
class StalledListener {
 public:
  StalledListener() = default;
  ~StalledListener() { stop(); }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // 0, or -1 with errno and nothing left bound.
  int start(const std::string& path);
  void stop();

 private:
  int listen_fd_ = -1;
  int pending_fd_ = -1;
  std::string path_;
};

// One accepted connection as its handler sees it.  Reads and writes block
// until done, the peer leaves or the server stops.
class StandInConnection {
 public:
  StandInConnection(int fd, int stop_fd, const std::atomic<bool>* stopping)
      : fd_(fd), stop_fd_(stop_fd), stopping_(stopping) {}
  // Exactly `n` bytes: false at the end of the stream, on error or on stop.
  bool read(void* p, size_t n);
  bool write(const void* p, size_t n);
  // Waits until the peer has sent something or left: false on stop.  For
  // handlers that read through the system's own receive functions.
  bool readable() { return wait(POLLIN); }
  int fd() const { return fd_; }

 private:
  bool wait(short events);
  int fd_;
  int stop_fd_;
  const std::atomic<bool>* stopping_;  // set before stop_fd_ is signalled
};

class UnixStreamServer {
 public:
  using Handler = std::function<void(StandInConnection&)>;
  UnixStreamServer() = default;
  ~UnixStreamServer() { stop(); }
  UnixStreamServer(const UnixStreamServer&) = delete;
  UnixStreamServer& operator=(const UnixStreamServer&) = delete;

  // Creates the parent directories, replaces a stale socket at `path`, binds,
  // listens and starts accepting; each connection is served by `handler` on a
  // thread of its own until it returns, then closed.  0, or -1 with errno.
  int start(const std::string& path, Handler handler);
  // The same on a socket already listening (of any family), which the
  // server then owns.  0, or -1 with errno (the socket is then closed).
  int adopt(int listen_fd, Handler handler);
  void stop();

 private:
  void accept_loop();
  void serve_connections();

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd: readable once stop() begins
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex lock_;  // guards what follows
  std::condition_variable more_;
  std::deque<int> pending_;  // accepted, not yet served
  int idle_ = 0;             // threads waiting for a connection
  std::vector<std::thread> workers_;
};
