// The plug-in inside Debian's real OpenVPN server, end to end: in a network
// namespace of the test's own (loopback only), a server on 127.0.0.1 that
// loads the built plug-in, fwvpnlinkd and the stand-ins of fwverifyd,
// fwledgerd and fweventd on a sandbox root, a recording peer at fwpersonad's
// socket.prof, and a real OpenVPN client logging in with a user name and
// password.  The client does not configure its tunnel (the namespace is
// shared with the server's).
//
// Each test runs in a process of its own (one ctest case each), so the
// namespace ends with it.  The test process is the reaper of the detached
// fwvpnlinkd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/configfix.h"
#include "personad/daemonfix.h"
#include "personad/fwpersonad_local.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "standin/netns.h"
#include "support/prof_recorder.h"
#include "support/reap.h"
#include "support/testroot.h"
#include "verifyd/verifydstandin.h"
#include "vpnlinkd/fwvpnlinkd.h"

namespace {

constexpr int kWaitMs = 20000;  // bound of every wait for something that must come
const char* const kOpenvpn = "/usr/sbin/openvpn";
const std::string kDaemon = std::string(VK_BINARY_DIR) + "/src/vpnlinkd/fwvpnlinkd";
const std::string kPluginSo = std::string(VK_BINARY_DIR) + "/src/plugin/fwvpnlink_plugin.so";
constexpr const char* kVpnIp = "10.8.0.2";  // the first address of the server's pool

using testsupport::reap;

// Starts a program with its output discarded: its pid.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OpenvpnLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace and a tunnel device need root";
    if (access(kOpenvpn, X_OK) != 0) GTEST_SKIP() << "no " << kOpenvpn << " (Debian package openvpn)";
    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) GTEST_SKIP() << "no /dev/net/tun: " << std::strerror(errno);
    close(tun);
    const std::string why = standin_own_network();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    dir_ = root / "/etc/openvpn/site1";
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=vpn-server", "-days", "2", "-keyout", dir_ + "/server.key", "-out",
                        dir_ + "/server.crt"}),
              0);
    root.write("/etc/openvpn/site1/site1.conf",
               "dev tun\nproto udp\nlocal 127.0.0.1\nport 1194\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
               "ca " +
                   dir_ + "/server.crt\ncert " + dir_ + "/server.crt\nkey " + dir_ +
                   "/server.key\ndh none\n"
                   "verify-client-cert none\nusername-as-common-name\ndisable-dco\nverb 3\n"
                   "plugin " +
                   kPluginSo + "\n");
    root.write("/etc/client/client.conf", "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\nca " + dir_ +
                                              "/server.crt\n"
                                              "auth-user-pass " +
                                              (root / "/etc/client/creds") +
                                              "\nauth-nocache\nifconfig-noexec\nroute-noexec\n"
                                              "explicit-exit-notify 1\ndisable-dco\nverb 3\n");

    VerifydUser alice;
    alice.name = "alice";
    alice.secret = "s3cret";
    alice.auth = "ldap1";
    alice.groups = {"vpn", "staff"};
    verifyd.add_user(alice);
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_EQ(ledger.start(root.path()), 0);
    ASSERT_EQ(eventd.start(root.path()), 0);
    if (with_recorder_) {
      ASSERT_EQ(prof.start(), 0);
    }
  }

  void TearDown() override {
    for (pid_t p : {client, server, vpnlinkd})
      if (p > 0) {
        kill(p, SIGTERM);
        reap(p, kWaitMs);
      }
    eventd.stop();
    ledger.stop();
    verifyd.stop();
  }
  bool start_vpnlinkd() {
    // A killed daemon leaves its pid file behind.
    std::filesystem::remove(vk_root_path(FWVPNLINKD_PID));
    vpnlinkd = 0;
    VkRunRequest rq;
    rq.argv = {kDaemon};
    rq.timeout_ms = kWaitMs;
    VkRunResult res;
    if (vk_run(rq, &res) != 0) return false;
    const std::string pid_file = vk_root_path(FWVPNLINKD_PID);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (vk_read_pid_file(pid_file.c_str(), &vpnlinkd) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return vpnlinkd > 0;
  }
  void kill_vpnlinkd() {
    kill(vpnlinkd, SIGKILL);
    reap(vpnlinkd, kWaitMs);
    vpnlinkd = 0;
  }
  pid_t start_server() {
    return server = spawn({kOpenvpn, "--config", dir_ + "/site1.conf", "--log", root / "/server.log"});
  }
  pid_t start_client(const char* password) {
    root.write("/etc/client/creds", std::string("alice\n") + password + "\n", 0600);
    return client = spawn({kOpenvpn, "--config", root / "/etc/client/client.conf", "--log", root / "/client.log"});
  }

  // fwvpnlinkd and the server started, and a client logged in with the
  // right password.
  void serve_a_client() {
    ASSERT_TRUE(start_vpnlinkd());
    ASSERT_GT(start_server(), 0);
    ASSERT_TRUE(wait_log("/server.log", "Initialization Sequence Completed", &server)) << slurp(root / "/server.log");
    ASSERT_GT(start_client("s3cret"), 0);
    ASSERT_TRUE(wait_log("/client.log", "Initialization Sequence Completed", &client)) << slurp(root / "/client.log");
  }
  // explicit-exit-notify: the server learns of the exit at once.
  void stop_client() {
    kill(client, SIGTERM);
    EXPECT_NE(reap(client, kWaitMs), -1);
    client = 0;
  }

  // Waits until the log holds `text`, or its program has ended (reaped, so
  // `*pid` is then 0 and `*status` its wait status).
  bool wait_log(const char* log, const std::string& text, pid_t* pid, int* status = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (slurp(root / log).find(text) != std::string::npos) return true;
      int st = 0;
      if (*pid > 0 && waitpid(*pid, &st, WNOHANG) == *pid) {
        *pid = 0;
        if (status != nullptr) *status = st;
        return slurp(root / log).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TestRoot root;
  std::string dir_;
  VerifydStandIn verifyd;
  LedgerStandIn ledger;
  EventdStandIn eventd;
  ProfRecorder prof;
  bool with_recorder_ = true;  // in fwpersonad's place at socket.prof
  pid_t vpnlinkd = 0, server = 0, client = 0;
};

// The right password: the client completes its start, its address is
// registered with the session daemon and refreshed at once; the client's
// exit logs that address out.
TEST_F(OpenvpnLogin, RightPasswordRegistersTheSessionUntilTheClientLeaves) {
  ASSERT_NO_FATAL_FAILURE(serve_a_client());

  const auto add = prof_record(FWPERSONAD_LOCAL_ADD, kVpnIp, "alice", "ldap1", {"vpn", "staff"});
  const auto refresh = prof_record(FWPERSONAD_LOCAL_REFRESH, kVpnIp);
  EXPECT_EQ(prof.wait_for(2, kWaitMs), (std::vector<std::vector<vku8>>{add, refresh}));
  const std::vector<proxy_auth_com> asked = verifyd.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_STREQ(asked[0].u.req.nome, "alice");
  EXPECT_STREQ(asked[0].u.req.ip_src, "127.0.0.1");

  stop_client();
  const auto got = prof.wait_for(3, kWaitMs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], prof_record(FWPERSONAD_LOCAL_LOGOUT, kVpnIp));

  // The instance's start and the client's connection were logged.
  ASSERT_TRUE(eventd.wait_for(2, kWaitMs));
  const std::vector<log_pacote> events = eventd.packets();
  EXPECT_STREQ(events[0].u.log.u.eve.msg, "Instancia site1 iniciada");
  EXPECT_STREQ(events[1].u.log.u.eve.msg, "IP: 127.0.0.1 Usuario: alice conectado");
}

// fwvpnlinkd restarted under a running server: the plug-in reaches the new
// one (a disconnect of a session the new one never saw still logs the
// address out, and the next client is let in), and one killed in the middle
// of a credential check refuses that check at once instead of holding the
// server for the whole wait.
TEST_F(OpenvpnLogin, ARestartedVpnlinkdServesTheNextClient) {
  ASSERT_NO_FATAL_FAILURE(serve_a_client());
  ASSERT_EQ(prof.wait_for(2, kWaitMs).size(), 2u);

  kill_vpnlinkd();
  ASSERT_TRUE(start_vpnlinkd());
  stop_client();
  auto got = prof.wait_for(3, kWaitMs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], prof_record(FWPERSONAD_LOCAL_LOGOUT, kVpnIp));

  verifyd.set_silent(true);
  std::filesystem::remove(root / "/client.log");
  ASSERT_GT(start_client("s3cret"), 0);
  const auto asked_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (verifyd.waiting_clients() < 1 && std::chrono::steady_clock::now() < asked_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(verifyd.waiting_clients(), 1);
  kill_vpnlinkd();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_log("/server.log", "Auth Username/Password verification failed", &server))
      << slurp(root / "/server.log");
  // The plug-in's wait is 20 seconds; fwvpnlinkd's own for fwverifyd, 15.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  stop_client();

  verifyd.set_silent(false);
  ASSERT_TRUE(start_vpnlinkd());
  std::filesystem::remove(root / "/client.log");
  ASSERT_GT(start_client("s3cret"), 0);
  ASSERT_TRUE(wait_log("/client.log", "Initialization Sequence Completed", &client)) << slurp(root / "/client.log");
  got = prof.wait_for(5, kWaitMs);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], prof_record(FWPERSONAD_LOCAL_ADD, kVpnIp, "alice", "ldap1", {"vpn", "staff"}));
  EXPECT_EQ(got[4], prof_record(FWPERSONAD_LOCAL_REFRESH, kVpnIp));
}

// The session daemon itself behind fwvpnlinkd: the VPN address shows in its
// listing, held by the tunnel service, with the profile that the access rule
// of alice's group gives, and the kernel holds it until the client leaves.
class OpenvpnWithPersonad : public OpenvpnLogin {
 protected:
  OpenvpnWithPersonad() { with_recorder_ = false; }
  void SetUp() override {
    OpenvpnLogin::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_test_key(root);
    configfix::save_profiles({{"VPN", kVpnSerial}});
    configfix::save_rules({{"vpn", 0, "ldap1", "VPN"}});
    ASSERT_EQ(kernel.start(root.path()), 0);
    start_personad();
  }
  void start_personad() {
    const std::string pid_file = vk_pid_file_path("fwpersonad");
    std::filesystem::remove(pid_file);  // a killed daemon leaves its own
    personad = 0;
    VkRunRequest rq;
    rq.argv = {kPersonad};
    rq.timeout_ms = kWaitMs;
    VkRunResult res;
    ASSERT_EQ(vk_run(rq, &res), 0) << res.err;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (vk_read_pid_file(pid_file.c_str(), &personad) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(personad, 0);
  }
  void TearDown() override {
    OpenvpnLogin::TearDown();
    if (personad > 0) {
      kill(personad, SIGTERM);
      reap(personad, kWaitMs);
    }
    kernel.stop();
  }

  // The listing's records once `done` holds for them (or the wait ended).
  std::vector<fwpersonad_users> listing_when(const std::function<bool(const std::vector<fwpersonad_users>&)>& done) {
    std::vector<fwpersonad_users> recs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    do {
      vku32 n = 0;
      recs.clear();
      if (daemonfix::list_sessions(&n, &recs) && done(recs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return recs;
  }

  static constexpr vku32 kVpnSerial = 31;
  const std::string kPersonad = std::string(VK_BINARY_DIR) + "/src/personad/fwpersonad";
  KernelStandIn kernel;
  pid_t personad = 0;
};

TEST_F(OpenvpnWithPersonad, TheVpnAddressIsListedWithCrypt1UntilTheClientLeaves) {
  ASSERT_NO_FATAL_FAILURE(serve_a_client());

  const vku32 vpn_ip = inet_addr(kVpnIp);
  const auto listed = listing_when([](const std::vector<fwpersonad_users>& r) { return !r.empty(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ip, vpn_ip);
  EXPECT_EQ(listed[0].crypt, 1);
  EXPECT_EQ(listed[0].prof, 0);
  EXPECT_STREQ(listed[0].nome, "alice");
  EXPECT_STREQ(listed[0].domain, "ldap1");
  EXPECT_STREQ(listed[0].profile, "VPN");
  const auto held = kernel.profile(vpn_ip, listed[0].user_num);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->prof_num, kVpnSerial);

  stop_client();
  EXPECT_TRUE(listing_when([](const std::vector<fwpersonad_users>& r) { return r.empty(); }).empty());
  EXPECT_TRUE(kernel.profiles().empty());
}

// fwpersonad killed and started again while the client stays connected:
// the new one knows no session until fwvpnlinkd's next refresh, which
// registers the VPN address again.  fwvpnlinkd alone runs 30 seconds ahead
// for that refresh (its clock follows the file).
TEST_F(OpenvpnWithPersonad, ARestartedSessionDaemonListsTheVpnAddressAgain) {
  const std::string clock_file = root / "/clock";
  std::ofstream(clock_file) << "0\n";
  // Read by fwvpnlinkd alone: fwpersonad is running already.
  setenv(VK_CLOCK_FILE_ENV, clock_file.c_str(), 1);
  serve_a_client();
  unsetenv(VK_CLOCK_FILE_ENV);
  if (HasFatalFailure()) return;
  const auto listed = [](const std::vector<fwpersonad_users>& r) { return !r.empty(); };
  ASSERT_EQ(listing_when(listed).size(), 1u);

  kill(personad, SIGKILL);
  reap(personad, kWaitMs);
  start_personad();
  vku32 n = 0;
  std::vector<fwpersonad_users> recs;
  ASSERT_TRUE(daemonfix::list_sessions(&n, &recs));
  EXPECT_TRUE(recs.empty());

  std::ofstream(clock_file) << FWVPNLINK_REFRESH_SECONDS << "\n";
  // Wakes fwvpnlinkd's wait (begun before the clock moved) with a datagram
  // it drops.
  const int poke = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, vk_root_path(FWVPNLINKD_SOCKET).c_str(), sizeof to.sun_path - 1);
  EXPECT_EQ(sendto(poke, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  close(poke);
  const auto again = listing_when(listed);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ip, inet_addr(kVpnIp));
  EXPECT_EQ(again[0].crypt, 1);
  EXPECT_STREQ(again[0].nome, "alice");
  EXPECT_STREQ(again[0].domain, "ldap1");
  EXPECT_STREQ(again[0].profile, "VPN");
}

TEST_F(OpenvpnLogin, WrongPasswordEndsInAuthFailed) {
  ASSERT_TRUE(start_vpnlinkd());
  ASSERT_GT(start_server(), 0);
  ASSERT_TRUE(wait_log("/server.log", "Initialization Sequence Completed", &server)) << slurp(root / "/server.log");
  ASSERT_GT(start_client("wrong"), 0);
  ASSERT_TRUE(wait_log("/client.log", "AUTH_FAILED", &client)) << slurp(root / "/client.log");
  EXPECT_EQ(slurp(root / "/client.log").find("Initialization Sequence Completed"), std::string::npos);
  EXPECT_TRUE(prof.wait_for(1, 300).empty());
}

// The plug-in cannot reach fwvpnlinkd: the server does not start.
TEST_F(OpenvpnLogin, ServerDoesNotStartWithoutVpnlinkd) {
  ASSERT_GT(start_server(), 0);
  int status = -1;
  EXPECT_TRUE(wait_log("/server.log", "plugin initialization function failed", &server, &status));
  if (server > 0) status = reap(server, kWaitMs);
  server = 0;
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(slurp(root / "/server.log").find("Initialization Sequence Completed"), std::string::npos);
}

}  // namespace
