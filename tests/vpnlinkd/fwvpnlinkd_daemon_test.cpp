// The fwvpnlinkd program itself in a sandbox root, against the fwverifyd,
// fwledgerd, fwstatexd and fweventd stand-ins, with a recording peer bound at
// fwpersonad's socket.prof and a test client in the plug-in's place.  The
// test process is the reaper of the detached daemon.
//
// The daemon's clock follows the file that VEKMAR_CLOCK_FILE names; a wait
// already begun is not shortened by moving it, so the test then sends a
// datagram too short to be a message, which the daemon drops after waking.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventd/eventdstandin.h"
#include "ledger/ledgerstandin.h"
#include "modules/openvpn/clfwvpnlink.h"
#include "personad/fwpersonad_local.h"
#include "records/system/fwvpnlink_msg.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "statex/statexstandin.h"
#include "store/confl/clfwadminlog.h"
#include "store/confl/fwstatexd.h"
#include "support/prof_recorder.h"
#include "support/reap.h"
#include "support/testroot.h"
#include "verifyd/verifydstandin.h"
#include "vpnlinkd/fwvpnlinkd.h"

namespace {

namespace fs = std::filesystem;

const std::string kDaemon = std::string(VK_BINARY_DIR) + "/src/vpnlinkd/fwvpnlinkd";
constexpr int kWaitMs = 20000;  // bound of every wait for something that must come
constexpr int kQuietMs = 300;   // how long "nothing more comes" is watched

using testsupport::reap;

// fwpersonad's socket.prof, waiting at most kWaitMs by default.
class Prof : public ProfRecorder {
 public:
  std::vector<std::vector<vku8>> wait_for(size_t n, int max_ms = kWaitMs) { return ProfRecorder::wait_for(n, max_ms); }
};

// The plug-in's side: a datagram socket bound to an abstract name, so that
// verdicts can come back to it.
class PluginPeer {
 public:
  PluginPeer() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "vl-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + 1 + name.size()) == 0;
  }
  ~PluginPeer() { close(fd_); }
  bool ok() const { return bound_; }

  bool send_bytes(const void* p, size_t n) const {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = vk_root_path(FWVPNLINKD_SOCKET);
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    return sendto(fd_, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
  }
  bool send(const fwvpnlink_msg& m) const { return send_bytes(&m, sizeof m); }
  // Wakes the daemon with a datagram it drops.
  bool poke() const { return send_bytes("x", 1); }

  bool verdict(fwvpnlink_verdict* v, int max_ms = kWaitMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, max_ms) != 1) return false;
    return recv(fd_, v, sizeof *v, 0) == static_cast<ssize_t>(sizeof *v);
  }

 private:
  static inline int count_ = 0;
  int fd_ = -1;
  bool bound_ = false;
};

fwvpnlink_msg message(vku8 id, const char* user = "", const char* vpn_ip = "") {
  fwvpnlink_msg m{};
  m.id = id;
  std::strncpy(m.u.sess.username, user, sizeof m.u.sess.username - 1);
  std::strncpy(m.u.sess.vpn_ip, vpn_ip, sizeof m.u.sess.vpn_ip - 1);
  return m;
}

fwvpnlink_msg credentials(const char* user, const char* password, vku32 tag) {
  fwvpnlink_msg m = message(FWVPNLINK_AUTH_MSG, user);
  std::strcpy(m.u.sess.password, password);
  std::strcpy(m.u.sess.remote_ip, "198.51.100.7");
  m.tag = tag;
  return m;
}

fwvpnlink_msg connected(const char* user, const char* vpn_ip) {
  fwvpnlink_msg m = message(FWVPNLINK_C_SESS_MSG, user, vpn_ip);
  std::strcpy(m.u.sess.local_ip, "192.0.2.1");
  std::strcpy(m.u.sess.remote_ip, "198.51.100.7");
  m.u.sess.src_port = 50000;
  m.u.sess.dst_port = 1194;
  return m;
}

vku32 ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

class VpnlinkDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the stand-ins serve root senders only";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directory(root / "/tmp");  // there on every system
    clock_file_ = root / "/clock";
    set_clock(0);
    setenv(VK_CLOCK_FILE_ENV, clock_file_.c_str(), 1);
    VerifydUser alice;
    alice.name = "alice";
    alice.secret = "s3cret";
    alice.auth = "ldap1";
    alice.groups = {"vpn", "staff"};
    verifyd.add_user(alice);
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_EQ(statex.start(root.path()), 0);
    ASSERT_EQ(prof.start(), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      reap(pid, kWaitMs);
    }
    unsetenv(VK_CLOCK_FILE_ENV);
    ledger.stop();
    eventd.stop();
    statex.stop();
    verifyd.stop();
  }

  void set_clock(long seconds) { std::ofstream(clock_file_) << seconds << "\n"; }

  int run(std::string* err = nullptr) {
    VkRunRequest rq;
    rq.argv = {kDaemon};
    rq.timeout_ms = kWaitMs;
    VkRunResult res;
    const int rc = vk_run(rq, &res);
    if (err != nullptr) *err = res.err;
    return rc;
  }

  bool start() {
    if (ledger.start(root.path()) != 0 || eventd.start(root.path()) != 0) return false;
    if (run() != 0) return false;
    const std::string pid_file = vk_root_path(FWVPNLINKD_PID);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (vk_read_pid_file(pid_file.c_str(), &pid) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid > 0;
  }

  // Credentials accepted and the address reported: the add and the first
  // refresh have reached socket.prof.
  void establish(PluginPeer& plugin, const char* vpn_ip, size_t records_before) {
    ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 7)));
    fwvpnlink_verdict v{};
    ASSERT_TRUE(plugin.verdict(&v));
    ASSERT_EQ(v.accepted, 1);
    ASSERT_TRUE(plugin.send(connected("alice", vpn_ip)));
    ASSERT_EQ(prof.wait_for(records_before + 2).size(), records_before + 2);
  }

  TestRoot root;
  std::string clock_file_;
  VerifydStandIn verifyd;
  StatexStandIn statex;
  LedgerStandIn ledger;
  EventdStandIn eventd;
  Prof prof;
  pid_t pid = 0;
};

// The road of a VPN login as socket.prof sees it: the add, a refresh at once
// and every 30 seconds, and the logout; nothing after it.
TEST_F(VpnlinkDaemon, LoginRefreshAndLogoutReachTheSessionDaemon) {
  ASSERT_TRUE(start());
  PluginPeer plugin;
  ASSERT_TRUE(plugin.ok());

  ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 0xA11CE)));
  fwvpnlink_verdict v{};
  ASSERT_TRUE(plugin.verdict(&v));
  EXPECT_EQ(v.tag, 0xA11CEu);
  EXPECT_EQ(v.accepted, 1);
  EXPECT_STREQ(v.username, "alice");
  const std::vector<proxy_auth_com> asked = verifyd.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].op, FWVERIFY_OP_AUTH);
  EXPECT_STREQ(asked[0].u.req.nome, "alice");
  EXPECT_STREQ(asked[0].u.req.senha, "s3cret");
  EXPECT_STREQ(asked[0].u.req.ip_src, "198.51.100.7");
  EXPECT_STREQ(asked[0].u.req.auth, "");

  ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.6")));
  const auto add = prof_record(FWPERSONAD_LOCAL_ADD, "10.8.0.6", "alice", "ldap1", {"vpn", "staff"});
  const auto refresh = prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.6");
  EXPECT_EQ(prof.wait_for(2), (std::vector<std::vector<vku8>>{add, refresh}));

  // 25 seconds on: nothing; 30: the next refresh; 60: one more.  (A refresh
  // is re-armed for the whole second 30 seconds on, and real time runs on
  // besides the offset: 25 leaves room for both.)
  set_clock(25);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(prof.wait_for(3, kQuietMs).size(), 2u);
  set_clock(30);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(prof.wait_for(3).size(), 3u);
  set_clock(60);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(prof.wait_for(4), (std::vector<std::vector<vku8>>{add, refresh, refresh, refresh}));

  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_SESS_MSG, "alice", "10.8.0.6")));
  const auto logout = prof_record(FWPERSONAD_LOCAL_LOGOUT, "10.8.0.6");
  EXPECT_EQ(prof.wait_for(5).back(), logout);
  set_clock(120);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(prof.wait_for(6, kQuietMs).size(), 5u);
}

// Refused or unreachable: the verdict refuses and no session is kept, so a
// later address report registers nothing.
TEST_F(VpnlinkDaemon, RefusedCredentialsKeepNoSession) {
  ASSERT_TRUE(start());
  PluginPeer plugin;
  ASSERT_TRUE(plugin.send(credentials("alice", "wrong", 1)));
  fwvpnlink_verdict v{};
  ASSERT_TRUE(plugin.verdict(&v));
  EXPECT_EQ(v.tag, 1u);
  EXPECT_EQ(v.accepted, 0);
  verifyd.stop();
  ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 2)));
  ASSERT_TRUE(plugin.verdict(&v));
  EXPECT_EQ(v.tag, 2u);
  EXPECT_EQ(v.accepted, 0);
  ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.6")));
  EXPECT_TRUE(prof.wait_for(1, kQuietMs).empty());
}

// Which session a message touches: the oldest pending one of the user for an
// address report, the user's session at that address for a disconnect; an
// address that does not parse, an unknown user and a second report change
// nothing.
TEST_F(VpnlinkDaemon, MessagesMatchTheirSession) {
  ASSERT_TRUE(start());
  PluginPeer plugin;
  establish(plugin, "10.8.0.6", 0);
  ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 8)));
  fwvpnlink_verdict v{};
  ASSERT_TRUE(plugin.verdict(&v));
  ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.300")));  // refused, the node stays pending
  ASSERT_TRUE(plugin.send(connected("bob", "10.8.0.9")));
  ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.7")));
  ASSERT_EQ(prof.wait_for(4).size(), 4u);
  ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.8")));  // no pending node left
  // The disconnect of the second session logs out that one only: the first
  // one's refreshes go on.
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_SESS_MSG, "alice", "10.8.0.7")));
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_SESS_MSG, "bob", "10.8.0.6")));
  std::vector<std::vector<vku8>> got = prof.wait_for(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], prof_record(FWPERSONAD_LOCAL_ADD, "10.8.0.7", "alice", "ldap1", {"vpn", "staff"}));
  EXPECT_EQ(got[3], prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.7"));
  EXPECT_EQ(got[4], prof_record(FWPERSONAD_LOCAL_LOGOUT, "10.8.0.7"));
  set_clock(30);
  ASSERT_TRUE(plugin.poke());
  got = prof.wait_for(7, kQuietMs);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.6"));
}

// Message 4 of fwpersonad: the tunnel's TCP connection goes to fwstatexd as
// a 12-byte removal and the session is forgotten; another address changes
// nothing.
TEST_F(VpnlinkDaemon, ConnectionRemovalGoesToStatexd) {
  ASSERT_TRUE(start());
  PluginPeer plugin;
  establish(plugin, "10.8.0.6", 0);
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_CONN_MSG, "alice", "10.8.0.99")));
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_CONN_MSG, "alice", "10.8.0.6")));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (statex.operations().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<fwstatex_data> ops = statex.operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].len, 12);
  EXPECT_EQ(ops[0].st, FWSTATEXD_CONF_DEL_CON_TCP);
  remove_conexao want{ip("198.51.100.7"), ip("192.0.2.1"), htons(50000), htons(1194)};
  EXPECT_EQ(std::memcmp(ops[0].buffer, &want, sizeof want), 0);
  // Forgotten: no refresh follows.  The client's disconnect still names the
  // address to fwpersonad, as for any address no session here holds.
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_SESS_MSG, "alice", "10.8.0.6")));
  set_clock(30);
  ASSERT_TRUE(plugin.poke());
  const auto got = prof.wait_for(4, kQuietMs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], prof_record(FWPERSONAD_LOCAL_LOGOUT, "10.8.0.6"));
}

// A session whose client never reports its address is dropped after the
// pending time of the settings file (300 seconds without it): a report after
// that registers nothing, while the established session's refreshes go on.
TEST_F(VpnlinkDaemon, PendingSessionIsDroppedAfterItsTime) {
  struct Case {
    const char* setting;  // null: no settings file
    long clock;
    bool registers;
  } cases[] = {
      {nullptr, 299, true}, {nullptr, 301, false}, {"60\n", 59, true},
      {"60\n", 61, false},  {"0\n", 299, true},    {"1e3\n", 299, true},
  };
  const auto add7 = prof_record(FWPERSONAD_LOCAL_ADD, "10.8.0.7", "alice", "ldap1", {"vpn", "staff"});
  const auto refresh6 = prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.6");
  const auto refresh7 = prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.7");
  size_t before = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.setting ? c.setting : "none") + " at " + std::to_string(c.clock);
    fs::remove(root / FWVPNLINKD_PENDING_SETTING);
    if (c.setting != nullptr) root.write(FWVPNLINKD_PENDING_SETTING, c.setting);
    set_clock(0);
    ASSERT_TRUE(start()) << what;
    PluginPeer plugin;
    establish(plugin, "10.8.0.6", before);
    ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 9)));
    fwvpnlink_verdict v{};
    ASSERT_TRUE(plugin.verdict(&v));
    ASSERT_EQ(v.accepted, 1);
    set_clock(c.clock);
    ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.7")));
    std::vector<std::vector<vku8>> want = {refresh6};
    if (c.registers) want.insert(want.end(), {add7, refresh7});
    const size_t n = before + 2 + want.size();
    ASSERT_EQ(prof.wait_for(n).size(), n) << what;
    const auto got = prof.wait_for(n + 1, kQuietMs);
    ASSERT_EQ(got.size(), n) << what;
    EXPECT_EQ(std::vector<std::vector<vku8>>(got.begin() + static_cast<long>(before) + 2, got.end()), want) << what;
    before = n;
    kill(pid, SIGKILL);
    reap(pid, kWaitMs);
    pid = 0;
    fs::remove(root / FWVPNLINKD_PID);
    ledger.stop();
    eventd.stop();
  }
}

// fwpersonad started anew (its pid file replaced) has lost the sessions: the
// next refresh registers the session again with the whole record first; a
// pid file that stays the same causes no second registration.
TEST_F(VpnlinkDaemon, SessionIsRegisteredAgainWithANewSessionDaemon) {
  const std::string pid_file = vk_pid_file_path("fwpersonad");
  fs::create_directories(fs::path(pid_file).parent_path());
  ASSERT_EQ(create_pid_file(pid_file.c_str()), 0);
  ASSERT_TRUE(start());
  PluginPeer plugin;
  establish(plugin, "10.8.0.6", 0);
  const auto add = prof_record(FWPERSONAD_LOCAL_ADD, "10.8.0.6", "alice", "ldap1", {"vpn", "staff"});
  const auto refresh = prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.6");

  set_clock(30);
  ASSERT_TRUE(plugin.poke());
  ASSERT_EQ(prof.wait_for(3).size(), 3u);
  // The same pid in a new file is a new start all the same.
  ASSERT_EQ(create_pid_file(pid_file.c_str()), 0);
  set_clock(60);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(prof.wait_for(5), (std::vector<std::vector<vku8>>{add, refresh, refresh, add, refresh}));
  set_clock(90);
  ASSERT_TRUE(plugin.poke());
  const auto got = prof.wait_for(7, kQuietMs);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], refresh);
}

// A registration that fwpersonad did not take (its socket was not there) is
// made again with the next refresh once it is there.
TEST_F(VpnlinkDaemon, LostRegistrationIsMadeAgainAtTheNextRefresh) {
  const std::string pid_file = vk_pid_file_path("fwpersonad");
  fs::create_directories(fs::path(pid_file).parent_path());
  ASSERT_EQ(create_pid_file(pid_file.c_str()), 0);
  ASSERT_TRUE(start());
  fs::remove(vk_root_path(FWVPNLINKD_PERSONAD_SOCK));
  PluginPeer plugin;
  ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 7)));
  fwvpnlink_verdict v{};
  ASSERT_TRUE(plugin.verdict(&v));
  ASSERT_EQ(v.accepted, 1);
  ASSERT_TRUE(plugin.send(connected("alice", "10.8.0.6")));
  ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 8)));  // the report above was handled
  ASSERT_TRUE(plugin.verdict(&v));

  Prof back;
  ASSERT_EQ(back.start(), 0);
  set_clock(30);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(back.wait_for(2), (std::vector<std::vector<vku8>>{
                                  prof_record(FWPERSONAD_LOCAL_ADD, "10.8.0.6", "alice", "ldap1", {"vpn", "staff"}),
                                  prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.6")}));
  EXPECT_TRUE(prof.wait_for(1, kQuietMs).empty());
}

// A disconnect that this run never saw the session of (the daemon was
// restarted) still logs its address out of fwpersonad.
TEST_F(VpnlinkDaemon, DisconnectOfAnEarlierRunsSessionLogsItOut) {
  ASSERT_TRUE(start());
  PluginPeer plugin;
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_SESS_MSG, "carol", "10.8.0.12")));
  EXPECT_EQ(prof.wait_for(1), (std::vector<std::vector<vku8>>{prof_record(FWPERSONAD_LOCAL_LOGOUT, "10.8.0.12")}));
}

// A fwstatexd whose queue nobody reads: message 4 gives up after a moment,
// the session is kept, and the daemon goes on serving.
TEST_F(VpnlinkDaemon, StalledStatexdDoesNotStopTheDaemon) {
  statex.stop();
  const std::string path = vk_root_path(FWSTATEXD_ITEXTO_PATH);
  fs::remove(path);
  const int stalled = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (sendto(filler, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) {
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);

  ASSERT_TRUE(start());
  PluginPeer plugin;
  establish(plugin, "10.8.0.6", 0);
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_R_CONN_MSG, "alice", "10.8.0.6")));
  ASSERT_TRUE(plugin.send(credentials("alice", "s3cret", 11)));
  fwvpnlink_verdict v{};
  ASSERT_TRUE(plugin.verdict(&v));
  EXPECT_EQ(v.tag, 11u);
  set_clock(30);
  ASSERT_TRUE(plugin.poke());
  EXPECT_EQ(prof.wait_for(3).back(), prof_record(FWPERSONAD_LOCAL_REFRESH, "10.8.0.6"));
  close(filler);
  close(stalled);
}

// Message 5: the archive goes to fwstatexd, then state 67 is committed, and
// the archive is removed.
TEST_F(VpnlinkDaemon, ReplicationCommitsState67) {
  root.write("/etc/openvpn/site1/site1.conf", "dev tunsite1\n");
  ASSERT_TRUE(start());
  PluginPeer plugin;
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_CLUSTER_REPLICATION)));
  std::vector<LedgerCommit> commits;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while ((commits = ledger.commits()).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].head.st & ~CONFL_ST_NO_WAIT, CONFL_ST_OPENVPN_CONF);
  EXPECT_EQ(commits[0].pid, pid);
  const std::string path = OPENVPN_CONF_ZIP;
  EXPECT_EQ(commits[0].data, std::vector<vku8>(path.c_str(), path.c_str() + path.size() + 1));
  const std::vector<GenFilePkt> files = statex.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file, FWSTATEXD_FILE_GENERIC);
  EXPECT_EQ(files[0].opt, 0);
  EXPECT_STREQ(files[0].filename, OPENVPN_CONF_ZIP);
  EXPECT_FALSE(fs::exists(root / OPENVPN_CONF_ZIP));
  EXPECT_FALSE(fs::exists(root / OPENVPN_EMPTY_MARK));
  EXPECT_TRUE(fs::exists(root / "/etc/openvpn/site1/site1.conf"));
}

// The plug-in's events reach fweventd as module 50; a datagram shorter than
// a message or with an id beyond 5 is dropped, a longer one is cut.
TEST_F(VpnlinkDaemon, PluginEventsAreLoggedAndOtherDatagramsDropped) {
  ASSERT_TRUE(start());
  PluginPeer plugin;
  fwvpnlink_msg ev{};
  ev.id = FWVPNLINK_EVENT_MSG;
  ev.u.event.id = OPENVPN_INFO;
  ev.u.event.pri = 6;
  std::strcpy(ev.u.event.msg1, "Instancia site1 iniciada");
  ASSERT_TRUE(plugin.send_bytes(&ev, sizeof ev - 1));
  fwvpnlink_msg bad = ev;
  bad.id = FWVPNLINK_LAST_MSG;
  ASSERT_TRUE(plugin.send(bad));
  std::vector<vku8> longer(reinterpret_cast<vku8*>(&ev), reinterpret_cast<vku8*>(&ev) + sizeof ev);
  longer.resize(sizeof ev + 100, 0xFF);
  ASSERT_TRUE(plugin.send_bytes(longer.data(), longer.size()));
  ASSERT_TRUE(plugin.send(ev));
  ASSERT_TRUE(eventd.wait_for(2, kWaitMs));
  EXPECT_FALSE(eventd.wait_for(3, kQuietMs));
  for (const log_pacote& p : eventd.packets()) {
    const fwloga_reg e = p.u.log;
    EXPECT_EQ(vki16{e.tipo_msg}, OPENVPN_INFO);
    EXPECT_EQ(vki8{e.modulo}, FWVPNLINK_LOG_MODULE);
    EXPECT_EQ(vki16{e.prioridade}, 6);
    EXPECT_STREQ(e.u.eve.msg, "Instancia site1 iniciada");
  }
}

TEST_F(VpnlinkDaemon, ReplicationFailureIsLoggedAndCommitsNothing) {
  ASSERT_TRUE(start());  // no /etc/openvpn
  PluginPeer plugin;
  ASSERT_TRUE(plugin.send(message(FWVPNLINK_CLUSTER_REPLICATION)));
  ASSERT_TRUE(eventd.wait_for(1, kWaitMs));
  const std::vector<log_pacote> events = eventd.packets();
  ASSERT_EQ(events.size(), 1u);
  const fwloga_reg ev = events[0].u.log;
  EXPECT_EQ(vki16{ev.tipo_msg}, OPENVPN_WARNING);
  EXPECT_EQ(vki8{ev.modulo}, FWVPNLINK_LOG_MODULE);
  EXPECT_EQ(vki16{ev.prioridade}, 4);
  EXPECT_STREQ(events[0].u.log.u.eve.msg, "Erro ao replicar configuracao");
  EXPECT_TRUE(ledger.commits().empty());
}

// State 67 from another member (here fwledgerd relays to its own root):
// the fixed archive is installed as /etc/openvpn, whatever path the state
// names.
TEST_F(VpnlinkDaemon, State67InstallsTheFixedArchiveOnly) {
  fs::create_directories(root / "/etc");
  root.write("/etc/openvpn/site1/site1.conf", "replicated\n");
  ASSERT_EQ(create_openvpn_dir_zip(), 0);
  fs::rename(root / OPENVPN_CONF_ZIP, root / "/tmp/decoy.zip");
  root.write("/etc/openvpn/site1/site1.conf", "from the fixed archive\n");
  ASSERT_EQ(create_openvpn_dir_zip(), 0);
  fs::remove_all(root / "/etc/openvpn");
  root.write("/etc/openvpn/old.conf", "old\n");

  ledger.set_peer_root(root.path());
  ASSERT_TRUE(start());
  const int s = confl_open_st(CONFL_ST_NO_STATE, -1);
  ASSERT_GE(s, 0);
  const char named[] = "/tmp/decoy.zip";
  ASSERT_EQ(
      confl_commit_st_perm(s, named, sizeof named, CONFL_ST_OPENVPN_CONF | CONFL_ST_NO_WAIT, 0, 0, 0, 0, getpid()), 0);
  close(s);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (fs::exists(root / OPENVPN_CONF_ZIP) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(root.read("/etc/openvpn/site1/site1.conf"), "from the fixed archive\n");
  EXPECT_FALSE(fs::exists(root / "/etc/openvpn/old.conf"));
  EXPECT_TRUE(fs::exists(root / "/tmp/decoy.zip"));
}

TEST_F(VpnlinkDaemon, SecondStartExitsMinus2) {
  ASSERT_TRUE(start());
  std::string err;
  EXPECT_EQ(run(&err), 254);
  EXPECT_EQ(err, "O programa ja' esta' sendo executado\n");
  struct stat st {};
  ASSERT_EQ(stat((root / FWVPNLINKD_SOCKET).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each start-up step that fails ends the program with its own status.
TEST_F(VpnlinkDaemon, StartUpFailures) {
  struct Case {
    bool ledger, eventd, run_dir_blocked;
    int status;
    const char* message;
  } cases[] = {
      {false, true, false, 253, "Error ao criar socket de comunicacao com cluster\n"},
      {true, false, false, 251, "Erro ao abrir socket de comunicacao com servidor de logs\n"},
      {true, true, true, 250, "Erro ao criar socket de comunicacao com plugin\n"},
  };
  for (const Case& c : cases) {
    if (c.ledger) {
      ASSERT_EQ(ledger.start(root.path()), 0);
    }
    if (c.eventd) {
      ASSERT_EQ(eventd.start(root.path()), 0);
    }
    if (c.run_dir_blocked) root.write("/run", "a file where the directory belongs");
    std::string err;
    EXPECT_EQ(run(&err), c.status) << c.message;
    EXPECT_EQ(err, c.message);
    ledger.stop();
    eventd.stop();
    fs::remove(root / "/run");
  }
}

}  // namespace
