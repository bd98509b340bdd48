// A Unix datagram socket server for the stand-ins: one thread waits on every
// bound socket and hands each datagram, with its sender's address and
// credentials, to the socket's handler; stop() wakes and joins it.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/types/vktypes.h"

struct Datagram {
  int fd = -1;              // the socket it came in on (for the answer)
  std::vector<vku8> bytes;  // cut to the largest size the server reads
  size_t real_len = 0;      // the datagram's length before any cut
  uid_t uid = (uid_t)-1;    // the sender's user, (uid_t)-1 when unknown
  sockaddr_un from{};       // the sender's bound address, if any
  socklen_t from_len = 0;
};

class UnixDgramServer {
 public:
  using Handler = std::function<void(const Datagram&)>;
  UnixDgramServer() = default;
  ~UnixDgramServer() { stop(); }
  UnixDgramServer(const UnixDgramServer&) = delete;
  UnixDgramServer& operator=(const UnixDgramServer&) = delete;

  // Binds one more socket at `path` (parent directories created, a stale
  // socket replaced) that asks for its senders' credentials; its datagrams
  // of up to `max_len` bytes go to `handler`.  Call before run().  The
  // socket, or -1 with errno.
  int add(const std::string& path, size_t max_len, Handler handler);
  // Starts the serving thread.  0, or -1 with errno.
  int run();
  void stop();

  // Sends one datagram from socket `fd` to `path` (a full path) or to the
  // sender of `to`; false when it was not taken whole.
  static bool send_to_path(int fd, const std::string& path, const void* p, size_t n);
  static bool reply(const Datagram& to, const void* p, size_t n);

 private:
  struct Bound {
    int fd;
    std::string path;
    size_t max_len;
    Handler handler;
  };
  void loop();

  std::vector<Bound> socks_;
  int stop_fd_ = -1;
  std::thread thread_;
};
