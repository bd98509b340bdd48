// The fwpersonad program against sibling daemons that misbehave or are
// switched: failed-login blocking as the global authentication settings say
// and as the failures count, a fwstatexd that reads nothing, a fwverifyd that
// stops accepting or hangs, the stop while one does, the worker-count
// setting, and the word the daemon leaves when it cannot start.
#include <arpa/inet.h>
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
#include <memory>
#include <string>
#include <thread>
#include <initializer_list>
#include <vector>

#include "client/personaclient.h"
#include "configfix.h"
#include "daemonfix.h"
#include "personad/fwpersonad_auth.h"
#include "personad/fwpersonad_failed_auth.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_req_threads.h"
#include "records/core/auth_global.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "standin/unixserver.h"
#include "statex/statexstandin.h"
#include "store/confl/fwstatexd.h"
#include "store/kernel/fwcarga.h"
#include "verifyd/verifydstandin.h"

namespace {

namespace fs = std::filesystem;
using daemonfix::kWaitMs;
using daemonfix::loopback;
using namespace std::chrono_literals;

vku32 ip(const char* dotted) {
  vku32 a = 0;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// Polls `done` every 10 ms for at most kWaitMs.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The workers of process `pid`: its threads by their name.
int workers_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const fs::directory_entry& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    n += comm == FWPERSONAD_REQ_THREAD_NAME ? 1 : 0;
  }
  return n;
}

class DaemonPeers : public daemonfix::Daemon {
 protected:
  void SetUp() override {
    daemonfix::Daemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rulefix::save_table({rulefix::host("h", "10.0.0.1")});
    configfix::save_profiles({{"P1", 11}});
    verifyd.add_user(daemonfix::alice("P1"));
  }
  void TearDown() override {
    daemonfix::Daemon::TearDown();
    verifyd.stop();
    statex.stop();
  }

  void set_workers(const std::string& text) { configfix::store_plain(FWPERSONAD_REQ_THREADS_FILE, text); }

  // A client at `from` with the daemon's key.
  std::unique_ptr<PersonaClient> client(const char* from) {
    auto c = std::make_unique<PersonaClient>(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = ip(from);
    EXPECT_EQ(c->bind_local(a), 0);
    EXPECT_EQ(c->fetch_key(kWaitMs), 0);
    return c;
  }

  // A client at each of `from`, each of which has sent a login of alice
  // (seeded by its place, from 1) that no one has answered yet.
  std::vector<std::unique_ptr<PersonaClient>> send_logins(std::initializer_list<const char*> from) {
    std::vector<std::unique_ptr<PersonaClient>> clients;
    for (const char* a : from) {
      clients.push_back(client(a));
      PersonaClient* c = clients.back().get();
      EXPECT_EQ(c->send(FWP_REQ_SESS, c->session_payload(
                                          FWP_REQ_SESS, login("alice", "pw", static_cast<int>(clients.size())), false)),
                0);
    }
    return clients;
  }

  // `seed` makes the request's key, and so its digest, its own: the daemon
  // refuses a digest that another source sent first.
  static PersonaLogin login(const char* user, const char* password, int seed = 1) {
    PersonaLogin l;
    l.user = user;
    l.password = password;
    for (int i = 0; i < 16; ++i) l.key[i] = static_cast<vku8>(i + seed);
    return l;
  }

  // Sends a login and returns the reply's `sessao_ok`, or -1 when no
  // sound reply comes within `wait_ms`.
  static int try_login(PersonaClient* c, const PersonaLogin& l, int wait_ms = kWaitMs) {
    if (c->send(FWP_REQ_SESS, c->session_payload(FWP_REQ_SESS, l, false)) != 0) return -1;
    PersonaReply reply;
    PersonaSession s;
    if (c->receive(&reply, wait_ms) != 0 || c->open_session_reply(reply, l, false, &s) != 0) return -1;
    return s.sessao_ok;
  }

  size_t events(int tipo) const {
    size_t n = 0;
    for (const log_pacote& p : eventd.packets()) n += p.u.log.tipo_msg == tipo ? 1 : 0;
    return n;
  }

  // A session request whose block is garbage, with a sound header; it gets
  // no reply, only its event 140 once a worker has read it.
  void send_garbage(PersonaClient* c) {
    const size_t before = events(FWP_EV_INVALID_REQUEST);
    std::vector<vku8> p = c->session_payload(FWP_REQ_SESS, login("alice", "pw"), false);
    for (vku8& b : p) b ^= 0x5A;
    ASSERT_EQ(c->send(FWP_REQ_SESS, p), 0);
    // One request per address is pending at a time: the next waits for this one.
    ASSERT_TRUE(eventually([&] { return events(FWP_EV_INVALID_REQUEST) > before; }));
  }

  std::vector<regra_tmp> block_rules() const {
    std::vector<regra_tmp> rules;
    for (const fwstatex_data& op : statex.operations()) {
      if (op.st != FWSTATEXD_CONF_ADD_IDS_RULE || op.len != sizeof(regra_tmp)) continue;
      regra_tmp r;
      std::memcpy(&r, op.buffer, sizeof r);
      rules.push_back(r);
    }
    return rules;
  }

  // SIGTERM; the exit status once the daemon has gone.
  int stop_daemon() {
    kill(pid, SIGTERM);
    const int status = daemonfix::reap(pid, kWaitMs);
    pid = 0;
    return status;
  }

  VerifydStandIn verifyd;
  StatexStandIn statex;
};

// The blocking switch is bit 1 of the global authentication settings' flags,
// as the daemon reads them at start and reloads them on SIGUSR1.
TEST_F(DaemonPeers, FailedLoginBlockingFollowsTheSettingsFileAndItsReload) {
  ASSERT_EQ(verifyd.start(root.path()), 0);
  ASSERT_EQ(statex.start(root.path()), 0);
  configfix::save_auth_global("", "P1", AUTH_GLOBAL_FLAG_2);
  ASSERT_TRUE(start());
  auto c = client("127.0.0.1");
  const auto reload = [&](vku8 flags) {
    configfix::save_auth_global("", "P1", flags);
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    // The loop reloads before it reads the next datagram.
    ASSERT_EQ(c->fetch_key(kWaitMs), 0);
  };

  for (int i = 0; i < 6; ++i) ASSERT_EQ(try_login(c.get(), login("alice", "wrong")), 1) << i;
  EXPECT_EQ(events(FWP_EV_ADDRESS_BLOCKED), 0u);
  EXPECT_TRUE(block_rules().empty()) << "flags 2 turn blocking off";

  // On: the six failures still within the window block at the next one.
  reload(0);
  ASSERT_EQ(try_login(c.get(), login("alice", "wrong")), 1);
  ASSERT_TRUE(eventually([&] { return block_rules().size() == 1; }));
  EXPECT_EQ(block_rules()[0].ip_origem, ip("127.0.0.1"));
  EXPECT_EQ(block_rules()[0].port, FWPERSONAD_PORT);

  reload(AUTH_GLOBAL_FLAG_2);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(try_login(c.get(), login("alice", "wrong")), 1) << i;
  EXPECT_EQ(try_login(c.get(), login("alice", "pw")), 0);
  EXPECT_EQ(block_rules().size(), 1u) << "off again";
}

// Garbage proves nothing about its source, yet anyone can make a good
// digest: every failure counts, so twelve garbage requests from one address
// block it twice (the sixth and the twelfth).
TEST_F(DaemonPeers, TwelveGarbageRequestsFromOneAddressBlockItTwice) {
  ASSERT_EQ(statex.start(root.path()), 0);
  ASSERT_TRUE(start());
  auto c = client("127.0.0.3");
  for (int i = 0; i < 12; ++i) send_garbage(c.get());
  EXPECT_EQ(events(FWP_EV_INVALID_REQUEST), 12u);
  ASSERT_TRUE(eventually([&] { return block_rules().size() == 2; }));
  for (const regra_tmp& r : block_rules()) {
    EXPECT_EQ(r.ip_origem, ip("127.0.0.3"));
    EXPECT_EQ(r.ip_destino, ip("127.0.0.1"));
  }
  // The event of a block is logged after its rule went out: wait for it too.
  EXPECT_TRUE(eventually([&] { return events(FWP_EV_ADDRESS_BLOCKED) == 2u; }));
}

// A fwstatexd whose queue is full and that reads nothing: the block request
// gives up after its short bound (event 342 with the send's failure) and the
// only worker goes on serving.
TEST_F(DaemonPeers, AFwstatexdThatReadsNothingLeavesTheWorkerFree) {
  ASSERT_EQ(verifyd.start(root.path()), 0);
  const std::string path = vk_root_path(FWSTATEXD_ITEXTO_PATH);
  fs::create_directories(fs::path(path).parent_path());
  int deaf = -1;
  ASSERT_EQ(fwtd_create_dgram_socket(&deaf, path.c_str(), nullptr, 0666), 0);
  int filler = -1;
  ASSERT_EQ(fwtd_create_dgram_socket(&filler, nullptr, path.c_str()), 0);
  const std::vector<vku8> junk(512, 1);
  while (send(filler, junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  set_workers("1\n");
  ASSERT_TRUE(start());

  auto bad = client("127.0.0.3");
  for (int i = 0; i < 6; ++i) send_garbage(bad.get());
  ASSERT_TRUE(eventually([&] { return events(FWP_EV_ADDRESS_BLOCKED) == 1; }));
  for (const log_pacote& p : eventd.packets()) {
    if (p.u.log.tipo_msg != FWP_EV_ADDRESS_BLOCKED) continue;
    EXPECT_TRUE(std::string(p.u.log.u.eve.msg2).starts_with("127.0.0.3 -> 127.0.0.1:1022 (49min) (-4/"))
        << p.u.log.u.eve.msg2;
  }
  auto good = client("127.0.0.1");
  EXPECT_EQ(try_login(good.get(), login("alice", "pw")), 0);
  // The failures stayed: the next one asks again.
  send_garbage(bad.get());
  EXPECT_TRUE(eventually([&] { return events(FWP_EV_ADDRESS_BLOCKED) == 2; }));
  close(filler);
  close(deaf);
}

// fwverifyd stops accepting (its listen queue full): each worker gives up
// once the exchange's limit has passed on the daemon's clock, answers its
// client with an internal error, and is free for the next; SIGTERM then
// ends the daemon.
TEST_F(DaemonPeers, AFwverifydThatStopsAcceptingFreesEveryWorkerWithinTheLimit) {
  use_clock_file();
  StalledListener stalled;
  ASSERT_EQ(stalled.start(vk_root_path(FWVERIFYD_SOCK_PATH)), 0);
  set_workers("2\n");
  ASSERT_TRUE(start());
  const char* from[] = {"127.0.0.1", "127.0.0.2"};
  std::vector<std::unique_ptr<PersonaClient>> clients = send_logins({from[0], from[1]});
  PersonaReply reply;
  EXPECT_NE(clients[0]->receive(&reply, 300), 0) << "answered before the limit";

  // The limit passes; on a slow machine a worker may have begun after the
  // clock moved, so it moves on until every client has its answer.
  long clock = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    int got = -1;
    for (int tries = 0; tries < 20 && got != 0; ++tries) {
      if ((got = clients[i]->receive(&reply, 1000)) != 0) set_clock(clock += FWP_VERIFYD_WAIT + 1);
    }
    ASSERT_EQ(got, 0) << from[i];
    PersonaSession s;
    ASSERT_EQ(clients[i]->open_session_reply(reply, login("alice", "pw", static_cast<int>(i) + 1), false, &s), 0);
    EXPECT_EQ(s.sessao_ok, FWP_AUTH_INTERNAL) << from[i];
  }
  EXPECT_TRUE(eventually([&] { return events(FWP_EV_PEER_FAILED) == 2; }));

  // Free again: a fwverifyd that accepts is asked at once.
  stalled.stop();
  ASSERT_EQ(verifyd.start(root.path()), 0);
  EXPECT_EQ(try_login(clients[0].get(), login("alice", "pw", 7)), 0);
  const int status = stop_daemon();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGTERM while every worker waits on a peer that will not answer (a
// fwverifyd that stopped accepting, or one that hangs after accepting):
// the waits end at the stop, far within the 60 seconds of the exchange, the
// daemon ends with status 0, and its pid file goes last.
TEST_F(DaemonPeers, SigtermEndsTheDaemonWhileFwverifydHangs) {
  enum class Hang { Accepting, Answering };
  for (Hang hang : {Hang::Accepting, Hang::Answering}) {
    SCOPED_TRACE(hang == Hang::Accepting ? "not accepting" : "stopped");
    StalledListener stalled;
    pid_t standins = -1;
    if (hang == Hang::Accepting) {
      ASSERT_EQ(stalled.start(vk_root_path(FWVERIFYD_SOCK_PATH)), 0);
    } else {
      // fwverifyd in a process of its own, stopped once it serves.
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      standins = fork();
      ASSERT_GE(standins, 0);
      if (standins == 0) {
        // Gone with the test even while stopped.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        const std::string exe = std::string(VK_BINARY_DIR) + "/platform/vk-standins";
        execl(exe.c_str(), exe.c_str(), "--root", root.path().c_str(), "fwverifyd", static_cast<char*>(nullptr));
        _exit(127);
      }
      close(out[1]);
      char ready[6] = {};
      EXPECT_EQ(read(out[0], ready, 5), 5);
      close(out[0]);
      ASSERT_STREQ(ready, "ready");
      ASSERT_EQ(kill(standins, SIGSTOP), 0);
    }
    set_workers("2\n");
    ASSERT_TRUE(start());
    std::vector<std::unique_ptr<PersonaClient>> clients = send_logins({"127.0.0.1", "127.0.0.2"});
    PersonaReply reply;
    EXPECT_NE(clients[0]->receive(&reply, 300), 0);
    EXPECT_TRUE(fs::exists(pid_file()));

    const auto t0 = std::chrono::steady_clock::now();
    const int status = stop_daemon();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, std::chrono::seconds(FWP_VERIFYD_WAIT / 2)) << "the stop sat in the exchange's wait";
    EXPECT_FALSE(fs::exists(pid_file()));

    if (standins > 0) {
      kill(standins, SIGKILL);
      daemonfix::reap(standins, kWaitMs);
    }
    ledger.stop();
  }
}

// The worker count is read once at start from its setting file: a number
// from 1 to 15, anything else (or no file) giving 15.
TEST_F(DaemonPeers, TheWorkerCountSettingGivesTheNumberOfWorkers) {
  ASSERT_EQ(verifyd.start(root.path()), 0);
  const struct {
    const char* text;  // null: no file
    int workers;
  } cases[] = {{"4\n", 4}, {nullptr, 15}, {"0\n", 15}, {"16\n", 15}, {"four\n", 15}, {" 1 ", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    fs::remove(vk_root_path(FWPERSONAD_REQ_THREADS_FILE));
    if (c.text != nullptr) set_workers(c.text);
    ASSERT_TRUE(start());
    // The workers are named as they start, before the daemon serves.
    auto cl = client("127.0.0.1");
    EXPECT_EQ(try_login(cl.get(), login("alice", "pw")), 0);
    EXPECT_EQ(workers_of(pid), c.workers);
    const int status = stop_daemon();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ledger.stop();
  }
}

// With fwledgerd down the daemon cannot open its cluster states and stops
// after detaching, where standard error goes nowhere: it says why in the
// system log.
TEST_F(DaemonPeers, ADaemonThatCannotOpenTheClusterSaysWhyInTheSystemLog) {
  const std::string log_path = vk_root_path(FWPERSONAD_SYSLOG_SOCKET);
  fs::create_directories(fs::path(log_path).parent_path());
  int log = -1;
  ASSERT_EQ(fwtd_create_dgram_socket(&log, log_path.c_str(), nullptr, 0666), 0);
  ASSERT_EQ(run({}), 0);  // the detaching parent
  const int status = daemonfix::reap(-1, kWaitMs);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  char buf[512] = {};
  ASSERT_GT(recv(log, buf, sizeof buf - 1, MSG_DONTWAIT), 0) << "nothing in the system log";
  const std::string line = buf;
  EXPECT_TRUE(line.starts_with("<27>")) << line;
  EXPECT_NE(line.find("fwpersonad["), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("]: fwpersonad - Erro ao abrir estados do cluster. Abortando...")) << line;
  close(log);
}

}  // namespace
