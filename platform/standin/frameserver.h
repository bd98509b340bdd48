// A Unix stream socket server for a stand-in whose clients send framed
// requests and wait for each answer (the kernel device's): one thread
// serves every connection.  While requests keep coming it looks for the
// next one without sleeping, so that a request finds the server awake as a
// system call finds the kernel; a client never waits for a wake-up of the
// server, which on a virtual machine costs more than the request.  After
// kIdle without a request it sleeps until the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/types/vktypes.h"

class UnixFrameServer {
 public:
  // Given the first `have` bytes of a request: its whole length once the
  // bytes tell it, 0 while they do not yet, kMalformed when the stream
  // cannot be followed (the connection is then closed).
  static constexpr size_t kMalformed = static_cast<size_t>(-1);
  using FrameLength = std::function<size_t(const vku8* p, size_t have)>;
  // One whole request: the bytes of its answer (none: no answer).
  using Answer = std::function<std::vector<vku8>(const vku8* frame, size_t len)>;
  // The same for a stand-in that keeps state per connection (per open file
  // of a device): `conn` names the connection, unique for the server's life,
  // and `closed` is told when a connection ends.
  using ConnAnswer = std::function<std::vector<vku8>(vku64 conn, const vku8* frame, size_t len)>;
  using Closed = std::function<void(vku64 conn)>;
  static constexpr std::chrono::microseconds kIdle{500};

  UnixFrameServer() = default;
  ~UnixFrameServer() { stop(); }
  UnixFrameServer(const UnixFrameServer&) = delete;
  UnixFrameServer& operator=(const UnixFrameServer&) = delete;

  // Creates the parent directories, replaces a stale socket at `path`,
  // binds, listens and starts the serving thread.  0, or -1 with errno.
  int start(const std::string& path, FrameLength length, Answer answer);
  int start(const std::string& path, FrameLength length, ConnAnswer answer, Closed closed);
  void stop();
  // Sends `bytes` unasked on connection `conn`, from any thread (after any
  // answer already on its way); dropped when the connection has ended.
  void push(vku64 conn, std::vector<vku8> bytes);

 private:
  struct Conn {
    vku64 id = 0;
    std::vector<vku8> in;      // bytes of requests not yet answered
    std::vector<vku8> out;     // answer bytes the socket has not taken yet
    bool waiting_out = false;  // watched for room to send them
  };
  void loop();
  void accept_all();
  bool take_input(int fd, Conn* c);  // false: close the connection
  bool flush(int fd, Conn* c);       // false: close the connection
  void drop(int fd);
  void send_pushed();

  std::string path_;
  FrameLength length_;
  ConnAnswer answer_;
  Closed closed_;
  vku64 last_conn_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;      // an eventfd: readable once stop() begins
  int push_fd_ = -1;      // an eventfd: readable while pushed_ holds bytes
  std::mutex push_lock_;  // guards pushed_
  std::vector<std::pair<vku64, std::vector<vku8>>> pushed_;
  int epoll_fd_ = -1;
  std::map<int, Conn> conns_;  // only the serving thread touches it
  std::thread thread_;
};
