// Shared pieces of the agent tests: a connected socket pair, agent entities,
// and a network namespace of the test's own for the agents on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "records/core/entity.h"
#include "standin/netns.h"

namespace agentfix {

// Both ends of a local stream connection, closed when it goes.
struct Pair {
  int a = -1;  // the client's end
  int b = -1;  // the agent's end
  Pair() {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0) {
      a = fd[0];
      b = fd[1];
    }
  }
  ~Pair() {
    close_a();
    close_b();
  }
  void close_a() {
    if (a >= 0) close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) close(b);
    b = -1;
  }
  // Bytes waiting at `fd` without reading them.
  static size_t pending(int fd) {
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
};

// An agent entity of `type` with up to three addresses and a password.
inline Entity agent(const char* name, int type, std::initializer_list<const char*> addrs, const char* password) {
  Entity e;
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = static_cast<vku8>(type);
  int i = 0;
  for (const char* a : addrs) std::snprintf(e.u.auth.ip_auth[i++], sizeof e.u.auth.ip_auth[0], "%s", a);
  std::snprintf(e.u.auth.password, sizeof e.u.auth.password, "%s", password);
  return e;
}

// Moves the test into a network namespace of its own (ports 231 and 1017
// on loopback), or says why it cannot.
inline std::string own_network() {
  if (geteuid() != 0) return "a network namespace needs root";
  return standin_own_network();
}

}  // namespace agentfix
