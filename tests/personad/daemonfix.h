// The fwpersonad program started the way the appliance starts it, in a
// sandbox root with the kernel, fweventd and fwledgerd stand-ins, inside a
// network namespace of the test's own (so that every test has UDP port 1022
// and its raw replies to itself), with the test process as the reaper of the
// detached daemon (so that its exit status can be checked).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_udp.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "standin/netns.h"
#include "support/reap.h"
#include "support/testroot.h"
#include "testkey.h"
#include "verifyd/verifydstandin.h"

namespace daemonfix {

inline const std::string kDaemon = std::string(VK_BINARY_DIR) + "/src/personad/fwpersonad";
constexpr int kWaitMs = 20000;  // bound of every wait for the daemon (key generation is not among them)

// A network namespace of the test's own: "" when done, else why not.
inline std::string own_network() { return standin_own_network(); }

inline sockaddr_in loopback(vku16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

using testsupport::reap;

// One listing as the configuration daemon reads it from socket.get_prof
// under the current root: the count, then the records until the daemon
// closes.  False when it cannot be read whole.
inline bool list_sessions(vku32* count, std::vector<fwpersonad_users>* recs) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval bound{kWaitMs / 1000, 0};  // a listing that never comes fails the test, not the run
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = vk_root_path(FWPERSONAD_SOCKET_GET_PROF);
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return false;
  }
  std::vector<vku8> bytes;
  vku8 buf[4096];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  close(s);
  if (bytes.size() < 4) return false;
  std::memcpy(count, bytes.data(), 4);
  recs->resize((bytes.size() - 4) / sizeof(fwpersonad_users));
  if (!recs->empty()) std::memcpy(recs->data(), bytes.data() + 4, recs->size() * sizeof(fwpersonad_users));
  return (bytes.size() - 4) % sizeof(fwpersonad_users) == 0;
}

// Sends one datagram to socket.prof under the current root, as a sibling
// daemon does from an unbound socket: true when it went whole.
inline bool send_prof(const void* data, size_t len) {
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", vk_root_path(FWPERSONAD_SOCKET_PROF).c_str());
  const ssize_t n = sendto(s, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
  return n == static_cast<ssize_t>(len);
}

// The password user most daemon tests log in: alice, "pw", `profile`.
inline VerifydUser alice(const char* profile, std::vector<std::string> groups = {"staff"}) {
  VerifydUser u;
  u.name = "alice";
  u.secret = "pw";
  u.profile = profile;
  u.groups = std::move(groups);
  return u;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "fwpersonad needs root: port 1022, a raw socket, sockets owned by root:daemon";
    const std::string why = own_network();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    install_test_key(root);
    ASSERT_EQ(kernel.start(root.path()), 0);
    ASSERT_EQ(eventd.start(root.path()), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      reap(pid, kWaitMs);
    }
    ledger.stop();
    eventd.stop();
    kernel.stop();
    if (!clock_file.empty()) unsetenv(VK_CLOCK_FILE_ENV);
  }

  // The daemon's clock follows a file of the root from 0 s (before start()).
  void use_clock_file() {
    clock_file = root / "/clock";
    set_clock(0);
    setenv(VK_CLOCK_FILE_ENV, clock_file.c_str(), 1);
  }
  void set_clock(long seconds) { std::ofstream(clock_file) << seconds << "\n"; }

  // Runs the program with `args` until its first process ends: the exit code,
  // with what it wrote to standard error.
  int run(const std::vector<std::string>& args, std::string* err = nullptr) {
    VkRunRequest rq;
    rq.argv = {kDaemon};
    rq.argv.insert(rq.argv.end(), args.begin(), args.end());
    rq.timeout_ms = 120000;  // room for a first key generation
    VkRunResult res;
    const int rc = vk_run(rq, &res);
    if (err != nullptr) *err = res.err;
    return rc;
  }

  std::string pid_file() const { return vk_pid_file_path("fwpersonad"); }

  // The detached daemon's pid, once its pid file is there.
  pid_t wait_pid_file() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    pid_t p = 0;
    while (vk_read_pid_file(pid_file().c_str(), &p) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p;
  }

  // Starts the daemon with its cluster-state peer: true once it serves.
  bool start(const std::vector<std::string>& args = {}) {
    if (ledger.start(root.path()) != 0) return false;
    if (run(args) != 0) return false;
    pid = wait_pid_file();
    return pid > 0;
  }

  // A datagram of `tipo` with a sound header digest over `payload`.
  static std::vector<vku8> request(vku8 tipo, std::vector<vku8> payload = {}) {
    fwpersonad_header h{};
    h.versao = 2;
    h.tipo_req = tipo;
    h.ip_dst = htonl(INADDR_LOOPBACK);
    fwpersonad_sign_header(&h, payload.data(), payload.size());
    std::vector<vku8> d(reinterpret_cast<vku8*>(&h), reinterpret_cast<vku8*>(&h) + sizeof h);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }

  TestRoot root;
  KernelStandIn kernel;
  EventdStandIn eventd;
  LedgerStandIn ledger;
  pid_t pid = 0;
  std::string clock_file;  // empty: the system's clock
};

}  // namespace daemonfix
