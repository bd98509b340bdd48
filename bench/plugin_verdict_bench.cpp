// The verdict latency of a VPN login: the OpenVPN server's credential check
// through the plug-in, from the call to the verdict, with fwvpnlinkd (the
// real program) asking the fwverifyd stand-in, which answers at once.  The
// reference is the plug-in's own floor: the same check answered at once by
// a peer in fwvpnlinkd's place, so the ratio is the share of the round
// trip that fwvpnlinkd and fwverifyd add.
//
// Each side runs on a sandbox root of its own; fwvpnlinkd is started once
// and killed at the end (this process reaps it).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "eventd/eventdstandin.h"
#include "ledger/ledgerstandin.h"
#include "plugin/fwvpnlink_plugin.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "verifyd/verifydstandin.h"
#include "vpnlinkd/fwvpnlinkd.h"

namespace {

const char* const kEnv[] = {"username=alice", "password=s3cret", "untrusted_ip=198.51.100.7", nullptr};

std::string make_root() {
  char tmpl[] = "/tmp/vk-bench-verdict.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  setenv("VEKMAR_ROOT", tmpl, 1);
  return tmpl;
}

openvpn_plugin_handle_t open_plugin() {
  unsigned mask = 0;
  const char* argv[] = {"fwvpnlink_plugin.so", nullptr};
  const char* envp[] = {nullptr};
  openvpn_plugin_handle_t h = openvpn_plugin_open_v1(&mask, argv, envp);
  if (h == nullptr) std::abort();
  return h;
}

void check(benchmark::State& state, openvpn_plugin_handle_t h) {
  for (auto _ : state)
    if (openvpn_plugin_func_v1(h, OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY, nullptr, const_cast<const char**>(kEnv)) != 0)
      state.SkipWithError("login refused");
}

void BM_verdict_ours(benchmark::State& state) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string root = make_root();
  VerifydStandIn verifyd;
  LedgerStandIn ledger;
  EventdStandIn eventd;
  VerifydUser alice;
  alice.name = "alice";
  alice.secret = "s3cret";
  verifyd.add_user(alice);
  if (verifyd.start(root) != 0 || ledger.start(root) != 0 || eventd.start(root) != 0) std::abort();
  VkRunRequest rq;
  rq.argv = {std::string(VK_BINARY_DIR) + "/src/vpnlinkd/fwvpnlinkd"};
  rq.timeout_ms = 20000;
  VkRunResult res;
  if (vk_run(rq, &res) != 0) std::abort();
  pid_t pid = 0;
  const std::string pid_file = vk_root_path(FWVPNLINKD_PID);
  while (vk_read_pid_file(pid_file.c_str(), &pid) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  openvpn_plugin_handle_t h = open_plugin();
  check(state, h);
  openvpn_plugin_close_v1(h);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  eventd.stop();
  ledger.stop();
  verifyd.stop();
  std::filesystem::remove_all(root);
}

void BM_verdict_ref(benchmark::State& state) {
  const std::string root = make_root();
  UnixDgramServer peer;
  if (peer.add(vk_root_path(FWVPNLINKD_SOCKET), 4096,
               [](const Datagram& d) {
                 fwvpnlink_msg m{};
                 std::memcpy(&m, d.bytes.data(), std::min(d.bytes.size(), sizeof m));
                 fwvpnlink_verdict v{};
                 v.tag = m.tag;
                 v.accepted = 1;
                 std::memcpy(v.username, m.u.sess.username, sizeof v.username);
                 UnixDgramServer::reply(d, &v, sizeof v);
               }) < 0 ||
      peer.run() != 0)
    std::abort();
  openvpn_plugin_handle_t h = open_plugin();
  check(state, h);
  openvpn_plugin_close_v1(h);
  peer.stop();
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_verdict_ours)->Name("verdict/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_verdict_ref)->Name("verdict/ref")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
