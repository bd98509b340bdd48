// The stand-ins' stream server under a daemon that asks once per connection
// (fwverifyd's clients, many per second in the benchmarks): a connection
// that ended gives back its thread and its descriptor.
#include "standin/unixserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/selfcount.h"
#include "support/testroot.h"

namespace {

// One request and its answer on a connection of its own: the byte back, or -1.
int ask_once(const std::string& path, char byte) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  char back = 0;
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  send(fd, &byte, 1, 0) == 1 && recv(fd, &back, 1, MSG_WAITALL) == 1;
  if (fd >= 0) close(fd);
  return ok ? back : -1;
}

TEST(UnixStreamServer, EndedConnectionsGiveBackTheirThreadsAndDescriptors) {
  TestRoot root;
  const std::string path = root.path() + "/s.sock";
  UnixStreamServer server;
  ASSERT_EQ(server.start(path,
                         [](StandInConnection& c) {
                           char b = 0;
                           if (c.read(&b, 1)) c.write(&b, 1);
                         }),
            0);
  ASSERT_EQ(ask_once(path, 'a'), 'a');
  const int fds = open_descriptors(), tasks = threads();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(ask_once(path, static_cast<char>('a' + i % 26)), 'a' + i % 26) << i;
  // The last connections may still be on their way out on a loaded
  // machine; what is held must come down to a few without more requests.
  bool settled = false;
  for (int k = 0; k < 250 && !settled; ++k) {
    settled = open_descriptors() - fds < 10 && threads() - tasks < 10;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(open_descriptors() - fds, 10);
  EXPECT_LT(threads() - tasks, 10);
  server.stop();
}

}  // namespace
