// The fwpersonad program itself, started the way the appliance starts it, in
// a sandbox root with the kernel, fweventd and fwledgerd stand-ins, inside a
// network namespace of the test's own (so that every test has UDP port 1022
// and its raw replies to itself), with the test process as the reaper of the
// detached daemon (so that its exit status can be checked).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "daemonfix.h"
#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/clfwpersona.h"
#include "personad/fwpersonad_udp.h"
#include "runtime/crypto/md5.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "store/auth/clfwverify.h"
#include "support/testroot.h"
#include "testkey.h"
#include "verifyd/verifydstandin.h"

namespace {

namespace fs = std::filesystem;
using daemonfix::Daemon;
using daemonfix::kDaemon;
using daemonfix::kWaitMs;
using daemonfix::loopback;
using daemonfix::reap;

// The signals each thread of `pid` blocks, by thread id (SigBlk of its status).
std::vector<std::pair<pid_t, unsigned long long>> blocked_by_thread(pid_t pid) {
  std::vector<std::pair<pid_t, unsigned long long>> out;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("SigBlk:"))
        out.emplace_back(std::stoi(t.path().filename().string()), std::stoull(line.substr(7), nullptr, 16));
  }
  return out;
}

TEST_F(Daemon, AnswersThePublicKeyWithTheKeyFileAndStopsOnSigterm) {
  ASSERT_TRUE(start());
  PersonaClient c(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.send(FWP_REQ_PUB, {}), 0);
  PersonaReply reply;
  ASSERT_EQ(c.receive(&reply, kWaitMs), 0);
  EXPECT_EQ(reply.tipo, 2);
  const std::vector<vku8>& file = test_key_bytes();
  EXPECT_EQ(reply.payload, std::vector<vku8>(file.begin(), file.begin() + sizeof(fwpersonad_cert)));

  // Every reload signal is taken by a handler (their default would end the
  // daemon) and only wakes the loop; the daemon goes on answering.
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, 29, SIGALRM, 30, SIGWINCH}) ASSERT_EQ(kill(pid, sig), 0);
  ASSERT_EQ(c.fetch_key(kWaitMs), 0);

  // SIGTERM during the 120-second wait ends the daemon within that pass.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int status = reap(pid, kWaitMs);
  pid = 0;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
}

// The user codes are read at start and their saver ends with the daemon:
// a stop with nothing changed leaves the stored codes as they were.
TEST_F(Daemon, StartsAndStopsWithTheStoredUserCodes) {
  clfwverify_user_code stored[2] = {};
  std::strcpy(stored[0].username, "alice");
  std::strcpy(stored[0].authenticator, "corp");
  stored[0].code = 17;
  std::strcpy(stored[1].username, "bob");
  stored[1].code = 42;
  ASSERT_EQ(clfwverify_save_codes(stored, 2), 0);

  ASSERT_TRUE(start());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int status = reap(pid, kWaitMs);
  pid = 0;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  clfwverify_user_code* codes = nullptr;
  int count = 0;
  ASSERT_EQ(clfwverify_load_codes(&codes, &count), 0);
  ASSERT_EQ(count, 2);
  std::set<std::pair<std::string, vku32>> got;
  for (int i = 0; i < count; i++) got.insert({codes[i].username, codes[i].code});
  std::free(codes);
  EXPECT_EQ(got, (std::set<std::pair<std::string, vku32>>{{"alice", 17}, {"bob", 42}}));
}

// SIGHUP reloads the profiles and then tells fwverifyd to forget every
// answer it cached: one expiry request for 127.0.0.1, no user, no domain.
TEST_F(Daemon, SighupMakesFwverifydForgetItsCachedAnswers) {
  VerifydStandIn verifyd;
  ASSERT_EQ(verifyd.start(root.path()), 0);
  ASSERT_TRUE(start());
  PersonaClient c(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_EQ(c.fetch_key(kWaitMs), 0);  // the loop runs
  EXPECT_TRUE(verifyd.requests().empty());
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (verifyd.requests().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(c.fetch_key(kWaitMs), 0);  // and goes on
  const std::vector<proxy_auth_com> got = verifyd.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, FWVERIFY_OP_EXPIRE);
  EXPECT_STREQ(got[0].u.req.ip_src, "127.0.0.1");
  EXPECT_STREQ(got[0].u.req.nome, "");
  EXPECT_STREQ(got[0].u.req.auth, "");
  verifyd.stop();
}

TEST_F(Daemon, LocalSocketsBelongToRootAndDaemonWithTheirModes) {
  ASSERT_TRUE(start());
  group* daemon_group = getgrnam("daemon");
  ASSERT_NE(daemon_group, nullptr);
  struct Case {
    const char* path;
    mode_t mode;
  } cases[] = {{"/vekmar/bin/firewall/run/socket.prof", 0620}, {"/vekmar/bin/firewall/run/socket.get_prof", 0660}};
  for (const Case& k : cases) {
    struct stat st {};
    ASSERT_EQ(stat((root / k.path).c_str(), &st), 0) << k.path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << k.path;
    EXPECT_EQ(st.st_mode & 07777, k.mode) << k.path;
    EXPECT_EQ(st.st_uid, 0u) << k.path;
    EXPECT_EQ(st.st_gid, daemon_group->gr_gid) << k.path;
  }
}

TEST_F(Daemon, NoThreadButTheMainOneTakesTheHandledSignals) {
  ASSERT_TRUE(start());
  // Once a key is answered the loop runs: every thread of the start-up exists.
  PersonaClient c(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_EQ(c.fetch_key(kWaitMs), 0);
  unsigned long long handled = 0;
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, 29, SIGALRM, SIGTERM, 30, SIGWINCH}) handled |= 1ull << (sig - 1);
  const auto threads = blocked_by_thread(pid);
  // The event queue's sender and the request workers at least.
  EXPECT_GE(threads.size(), 2u + 15u);
  for (const auto& [tid, blocked] : threads) {
    if (tid == pid) continue;
    EXPECT_EQ(blocked & handled, handled) << "thread " << tid;
  }
}

TEST_F(Daemon, InvalidTypesAreReportedAndBadDigestsIgnored) {
  ASSERT_TRUE(start());
  PersonaClient c(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(c.ok());
  // Type 0, unused types and types beyond the table: one event each, with the
  // type byte as a character (a control byte as '?').
  struct Invalid {
    vku8 tipo;
    char shown;
  } invalid[] = {{0, '?'}, {2, '?'}, {17, '?'}, {22, '?'}, {'A', 'A'}, {0xFF, '\xFF'}};
  for (const Invalid& k : invalid) {
    std::vector<vku8> d(40, 0x5A);
    d[0] = 2;
    d[1] = k.tipo;
    ASSERT_EQ(c.send_bytes(d), 0);
  }
  // Dropped without a word: a public-key request with a wrong digest, a
  // datagram shorter than a header, a session request one byte short.
  std::vector<vku8> bad_digest = request(FWP_REQ_PUB);
  bad_digest[10] ^= 1;
  ASSERT_EQ(c.send_bytes(bad_digest), 0);
  ASSERT_EQ(c.send_bytes(std::vector<vku8>(23, 1)), 0);
  std::vector<vku8> short_sess = request(FWP_REQ_SESS, std::vector<vku8>(127, 3));
  ASSERT_EQ(c.send_bytes(short_sess), 0);

  // Datagrams are taken in order: the first reply is the one to this request.
  ASSERT_EQ(c.send(FWP_REQ_PUB, {}), 0);
  PersonaReply reply;
  ASSERT_EQ(c.receive(&reply, kWaitMs), 0);
  EXPECT_EQ(reply.tipo, 2);
  EXPECT_EQ(reply.payload.size(), sizeof(fwpersonad_cert));

  ASSERT_TRUE(eventd.wait_for(std::size(invalid), kWaitMs));
  // Taken from here on, with no more requests: nothing else may come, so a
  // late event of the dropped datagrams shows up at the stop.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(WEXITSTATUS(reap(pid, kWaitMs)), 0);
  pid = 0;
  const std::vector<log_pacote> got = eventd.packets();
  ASSERT_EQ(got.size(), std::size(invalid));
  for (size_t i = 0; i < got.size(); ++i) {
    const fwloga_reg& ev = got[i].u.log;
    EXPECT_EQ(int{ev.tipo_msg}, 140);
    EXPECT_EQ(int{ev.prioridade}, 4);
    EXPECT_EQ(int{ev.modulo}, 14);
    EXPECT_EQ(int{ev.action}, 128);
    EXPECT_STREQ(ev.u.eve.msg, "operacao invalida");
    EXPECT_EQ(std::string(ev.u.eve.msg2), std::string("Origem: 127.0.0.1 tipo_req: ") + invalid[i].shown);
  }
}

TEST_F(Daemon, RefusesABadArgumentAndABusyPort) {
  std::string err;
  EXPECT_EQ(run({"multi"}, &err), 1);
  EXPECT_EQ(err, "fwpersonad - Parametro [multi] invalido\n");

  const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(FWPERSONAD_PORT);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(run({"single"}, &err), 1);
  EXPECT_EQ(err, "fwpersonad - Erro ao realizar o bind na porta 1022/udp\n");
  close(taken);
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(Daemon, ClusterStatesThatCannotBeOpenedEndTheDaemonWithAnEvent) {
  // No fwledgerd: the first registration cannot be sent.
  ASSERT_EQ(run({}), 0);  // the detaching parent
  // The detached daemon is the test's only child left; its pid file may be
  // gone before anyone reads it.
  const int status = reap(-1, kWaitMs);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(pid_file()));
  const std::vector<log_pacote> got = eventd.packets();
  ASSERT_EQ(got.size(), 1u);
  const fwloga_reg& ev = got[0].u.log;
  EXPECT_EQ(int{ev.tipo_msg}, 220);
  EXPECT_EQ(int{ev.prioridade}, 3);
  EXPECT_STREQ(ev.u.eve.msg, "Tratamento de Autenticadores Externos");
  EXPECT_STREQ(ev.u.eve.msg2, "Erro ao abrir estados do cluster. Abortando...");
}

// Started with its standard descriptors closed, the daemon must not give one
// of their numbers to a socket that detaching then replaces by /dev/null.
TEST_F(Daemon, StartsWithItsStandardDescriptorsClosed) {
  ASSERT_EQ(ledger.start(root.path()), 0);
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    close(0);
    close(1);
    close(2);
    execl(kDaemon.c_str(), kDaemon.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int status = reap(launcher, 120000);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  pid = wait_pid_file();
  ASSERT_GT(pid, 0);
  PersonaClient c(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(c.fetch_key(kWaitMs), 0);
}

}  // namespace
