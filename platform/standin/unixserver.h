// A Unix stream socket server for the stand-ins: one thread accepts, one
// thread serves each connection, and stop() wakes and joins them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One accepted connection as its handler sees it.  Reads and writes block
// until done, the peer leaves or the server stops.
class StandInConnection {
 public:
  StandInConnection(int fd, int stop_fd, const std::atomic<bool>* stopping)
      : fd_(fd), stop_fd_(stop_fd), stopping_(stopping) {}
  // Exactly `n` bytes: false at the end of the stream, on error or on stop.
  bool read(void* p, size_t n);
  bool write(const void* p, size_t n);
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
  // thread of its own until it returns.  0, or -1 with errno.
  int start(const std::string& path, Handler handler);
  void stop();

 private:
  void accept_loop();

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd: readable once stop() begins
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // One connection's thread and descriptor; `done` once its handler returned.
  struct Conn {
    std::thread thread;
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads of connections that ended and closes their
  // descriptors, so that a long run of short connections (a daemon asking
  // once per request) holds neither threads nor descriptors.
  void reap_ended();

  std::mutex lock_;  // guards conns_
  std::vector<Conn> conns_;
};
