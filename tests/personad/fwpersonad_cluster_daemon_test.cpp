// Two cluster members: two fwpersonad programs on two sandbox roots, each in
// a network namespace of its own, each with its kernel, fweventd and
// fwledgerd stand-ins, the two fwledgerd stand-ins relaying every committed
// change to the other root.  The test client logs in on member A over UDP;
// what A commits, and what the test commits through A's fwledgerd as a
// member would, reaches member B, whose kernel stand-in shows what B did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "configfix.h"
#include "daemonfix.h"
#include "personad/fwpersonad_cluster.h"
#include "personad/fwpersonad_local.h"
#include "personad/fwpersonad_req_sess.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkpidfile.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/rulefixtures.h"
#include "verifyd/verifydstandin.h"

namespace {

using daemonfix::kWaitMs;
using daemonfix::loopback;

constexpr vku32 kSerialA = 11;
constexpr vku32 kSerialB = 21;  // B's own serial of the same profile
constexpr const char* kTestSock = "/vekmar/bin/firewall/run/cluster-test-%d.sock";

void use_root(const TestRoot& r) { setenv("VEKMAR_ROOT", r.path().c_str(), 1); }

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

class TwoMembers : public daemonfix::Daemon {
 protected:
  void SetUp() override {
    use_root(root);
    daemonfix::Daemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure(kSerialA);
    verifyd.add_user(daemonfix::alice("P1", {"staff", "sales"}));
    ASSERT_EQ(verifyd.start(root.path()), 0);

    use_root(root_b);
    install_test_key(root_b);
    configure(kSerialB);
    ASSERT_EQ(kernel_b.start(root_b.path()), 0);
    ASSERT_EQ(eventd_b.start(root_b.path()), 0);
    ledger_b.set_peer_root(root.path());
    ASSERT_EQ(ledger_b.start(root_b.path()), 0);
    // B gets a network of its own: both members serve UDP port 1022.
    int rc = -1;
    std::string why;
    std::thread([&] {
      why = daemonfix::own_network();
      if (why.empty()) rc = run({});
    }).join();
    ASSERT_EQ(why, "");
    ASSERT_EQ(rc, 0);
    pid_b = wait_pid_file();
    ASSERT_GT(pid_b, 0);
    // B deals its states once the last one is registered.
    ASSERT_TRUE(eventually([&] {
      for (const HCnfPkt& p : ledger_b.requests())
        if (p.op == HCNFOP_REGISTER_ST && p.d.stNum == static_cast<vku32>(FWP_ST_NEW_USER_CODE)) return true;
      return false;
    }));

    use_root(root);
    ledger.set_peer_root(root_b.path());
    ASSERT_TRUE(start());
    client = std::make_unique<PersonaClient>(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
    ASSERT_EQ(client->fetch_key(kWaitMs), 0);
    member = confl_get_bound_sock(kTestSock);
    ASSERT_GE(member, 0);
  }
  void TearDown() override {
    if (member >= 0) confl_close_sock(member, kTestSock);
    daemonfix::Daemon::TearDown();
    verifyd.stop();
    if (pid_b > 0) {
      kill(pid_b, SIGKILL);
      daemonfix::reap(pid_b, kWaitMs);
    }
    ledger_b.stop();
    eventd_b.stop();
    kernel_b.stop();
  }

  static void configure(vku32 serial) {
    rulefix::save_table({rulefix::host("h", "10.0.0.1")});
    configfix::save_params(3600, 180);
    configfix::save_profiles({{"P1", serial}});
    configfix::save_rules({{"staff", 0, "corp", "P1"}});  // a tunnel's group
  }

  // A change committed through A's fwledgerd, as a member commits it.
  void commit(vki32 st, const void* data, int len) {
    ASSERT_EQ(confl_commit_st_perm(member, data, len, st | CONFL_ST_NO_WAIT, 0, 0, 0, 0, getpid()), 0);
  }
  template <typename T>
  void commit(vki32 st, const T& rec) {
    commit(st, &rec, sizeof rec);
  }

  // A change handed straight to B's dealer socket, as fwledgerd hands it.
  void deliver_to_b(vki32 st, const void* data, int len) {
    ConfLDealers dealers;
    ASSERT_EQ(confl_dealers_load(&dealers, (root_b / CONFL_DEALERS_PATH).c_str()), 0);
    const char* path = nullptr;
    ASSERT_EQ(confl_dealers_find(&dealers, FWP_ST_LOGIN, vk_time(), &path), 0);
    const std::string dest = root_b / path;
    confl_dealers_free(&dealers);
    ConfLStPkt head{};
    head.id = CONFL_ST_PKT_ID;
    head.st = st;
    head.len = len;
    std::vector<vku8> dgram(sizeof head + static_cast<size_t>(len));
    std::memcpy(dgram.data(), &head, sizeof head);
    std::memcpy(dgram.data() + sizeof head, data, static_cast<size_t>(len));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", dest.c_str());
    ASSERT_EQ(sendto(member, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(dgram.size()));
  }

  std::vector<fwloga_reg> events_b(vku16 tipo) const {
    std::vector<fwloga_reg> out;
    for (const log_pacote& p : eventd_b.packets())
      if (p.u.log.tipo_msg == tipo) out.push_back(p.u.log);
    return out;
  }

  // Logs alice in on A: her user code, 0 when the login failed.
  vku32 log_in_on_a() {
    PersonaLogin l;
    l.user = "alice";
    l.password = "pw";
    std::memcpy(l.key, key, sizeof key);
    l.iv[0] = 1;
    PersonaReply reply;
    PersonaSession s;
    if (client->send(FWP_REQ_SESS_V2, client->session_payload(FWP_REQ_SESS_V2, l, false)) != 0) return 0;
    if (client->receive(&reply, kWaitMs) != 0) return 0;
    if (client->open_session_reply(reply, l, false, &s) != 0 || s.sessao_ok != 0) return 0;
    return ntohl(s.user_num);
  }

  // A keep-alive or logout by the client on A: the answer's status, or -1.
  int control_on_a(vku8 tipo, vku32 seq) {
    PersonaControl c;
    c.seq = seq;
    PersonaReply r;
    PersonaControl got;
    if (client->send(tipo, PersonaClient::control_payload(tipo, key, c)) != 0 || client->receive(&r, kWaitMs) != 0 ||
        PersonaClient::read_control_reply(r, tipo, key, &got) != 0)
      return -1;
    return got.status;
  }

  // A tunnel's registration (kind 2) or end (kind 5) of `ip` sent on A's
  // socket.prof, as fwvpnlinkd sends them.
  void tunnel_on_a(vku8 kind, const char* ip) {
    auto add = std::make_unique<fwpersonad_local_add>();
    fwpersonad_local_req end{};
    end.tipo_req = kind;
    end.ip_src = inet_addr(ip);
    add->tipo_req = kind;
    add->case_sensitive = 1;
    add->ip_src = inet_addr(ip);
    std::snprintf(add->nome, sizeof add->nome, "bob");
    std::snprintf(add->domain, sizeof add->domain, "corp");
    add->flags = APROF_REQ_NORMAL;
    std::snprintf(add->u.groups, sizeof add->u.groups, "staff");
    static_assert(sizeof *add == 1872);
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (root / FWPERSONAD_SOCKET_PROF).c_str());
    const bool reg = kind == FWPERSONAD_LOCAL_ADD;
    const size_t len = reg ? sizeof *add : sizeof end;
    const ssize_t n =
        sendto(s, reg ? static_cast<const void*>(add.get()) : &end, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    ASSERT_EQ(n, static_cast<ssize_t>(len));
  }

  // B's listing, read under B's root.
  std::vector<fwpersonad_users> listing_b() {
    use_root(root_b);
    vku32 n = 0;
    std::vector<fwpersonad_users> recs;
    const bool ok = daemonfix::list_sessions(&n, &recs);
    use_root(root);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, recs.size());
    return recs;
  }

  vku8 key[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  TestRoot root_b;
  KernelStandIn kernel_b;
  EventdStandIn eventd_b;
  LedgerStandIn ledger_b;
  VerifydStandIn verifyd;
  std::unique_ptr<PersonaClient> client;
  pid_t pid_b = 0;
  int member = -1;  // the test's own socket as a member's
};

TEST_F(TwoMembers, LoginOnAShowsOnBWhichFollowsKeepAliveAndLogout) {
  const vku32 user_num = log_in_on_a();
  ASSERT_NE(user_num, 0u);
  const vku32 ip = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(eventually([&] { return kernel_b.profile(ip, user_num).has_value(); }))
      << "A's login did not reach B's kernel";
  const KernelProfile on_b = *kernel_b.profile(ip, user_num);
  EXPECT_EQ(on_b.prof_num, kSerialB) << "B logs in with its own serial of the profile";
  EXPECT_EQ(on_b.group, "staff");
  EXPECT_EQ(on_b.type, FWCARGA_PROF_NORMAL);
  EXPECT_EQ(kernel.profile(ip, user_num)->prof_num, kSerialA);

  // A keep-alive, as the member that has the session commits it.
  commit(FWP_ST_PING, fwpersonad_st_simple{ip, 7, user_num});
  ASSERT_TRUE(eventually([&] {
    const std::optional<KernelProfile> p = kernel_b.profile(ip, user_num);
    return p && p->refreshes == 1;
  })) << "the keep-alive did not refresh B";

  commit(FWP_ST_LOGOUT, fwpersonad_st_simple{ip, 8, user_num});
  ASSERT_TRUE(eventually([&] { return !kernel_b.profile(ip, user_num).has_value(); }))
      << "the logout did not end the session on B";
  EXPECT_TRUE(kernel.profile(ip, user_num).has_value()) << "A was told nothing";

  // A login cut by a byte, through the stand-in; a state no one deals,
  // straight to B's socket (no fwledgerd relays it).
  std::vector<vku8> cut(2031, 0);
  commit(FWP_ST_LOGIN, cut.data(), static_cast<int>(cut.size()));
  ASSERT_TRUE(eventually([&] { return events_b(FWP_EV_CLUSTER_STATE).size() >= 1; }));
  const fwpersonad_st_simple six{ip, 0, user_num};
  deliver_to_b(6, &six, sizeof six);
  ASSERT_TRUE(eventually([&] { return events_b(FWP_EV_CLUSTER_STATE).size() >= 2; }));
  const std::vector<fwloga_reg> ev = events_b(FWP_EV_CLUSTER_STATE);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_STREQ(ev[0].u.eve.msg, "Comunicacao do cluster");
  EXPECT_STREQ(ev[0].u.eve.msg2, "Pacote invalido recebido (st_num: 1 len: 2031)");
  EXPECT_STREQ(ev[1].u.eve.msg, "Tratamento de Replicacao de Pedidos de Sessoes");
  EXPECT_STREQ(ev[1].u.eve.msg2, "Pacote invalido recebido (st_num: 6)");
  EXPECT_FALSE(kernel_b.profile(ip, 0).has_value());

  // Sound kills and tunnel states (of other addresses) are not refused: B
  // hands them to its units and goes on with the next change, here another
  // cut login, which fwledgerd relays after them.
  fwpersonad_kill_sess kill{};
  kill.tipo_req = 1;
  kill.ip = inet_addr("10.9.9.9");
  kill.user_num = 5;
  commit(FWP_ST_KILL_SESS, kill);
  auto add = std::make_unique<fwpersonad_local_add>();
  add->tipo_req = FWPERSONAD_LOCAL_ADD;
  add->ip_src = inet_addr("10.9.9.8");
  std::snprintf(add->nome, sizeof add->nome, "tunnel");
  commit(FWP_ST_LOGIN_CRYPT, *add);
  const fwpersonad_st_simple other{inet_addr("10.9.9.9"), 0, 0};
  commit(FWP_ST_PING_CRYPT, other);
  commit(FWP_ST_LOGOUT_CRYPT, other);

  commit(FWP_ST_LOGIN, cut.data(), static_cast<int>(cut.size()));
  ASSERT_TRUE(eventually([&] { return events_b(FWP_EV_CLUSTER_STATE).size() >= 3; }));
  const std::vector<fwloga_reg> last = events_b(FWP_EV_CLUSTER_STATE);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_STREQ(last[2].u.eve.msg2, "Pacote invalido recebido (st_num: 1 len: 2031)");
}

// What the client and a tunnel do on A, B follows: the client's own
// keep-alive and logout, a tunnel's registration and its end.
TEST_F(TwoMembers, ClientControlAndTunnelOnAReachB) {
  const vku32 user_num = log_in_on_a();
  ASSERT_NE(user_num, 0u);
  const vku32 ip = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(eventually([&] { return kernel_b.profile(ip, user_num).has_value(); }));

  EXPECT_EQ(control_on_a(FWP_REQ_PING, 1), 0);
  EXPECT_TRUE(eventually([&] {
    const std::optional<KernelProfile> p = kernel_b.profile(ip, user_num);
    return p && p->refreshes == 1;
  })) << "the keep-alive did not refresh B";
  EXPECT_EQ(control_on_a(FWP_REQ_LOGOUT, 2), 0);
  EXPECT_TRUE(eventually([&] { return !kernel_b.profile(ip, user_num).has_value(); }))
      << "the logout did not end the session on B";

  const vku32 tunnel = inet_addr("10.1.2.4");
  tunnel_on_a(FWPERSONAD_LOCAL_ADD, "10.1.2.4");
  ASSERT_TRUE(eventually([&] {
    for (const KernelProfile& p : kernel_b.profiles())
      if (p.ip == tunnel) return true;
    return false;
  })) << "the registration did not reach B's kernel";
  std::vector<fwpersonad_users> recs = listing_b();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ip, tunnel);
  EXPECT_STREQ(recs[0].nome, "bob");
  EXPECT_EQ(recs[0].crypt, 1);
  EXPECT_EQ(recs[0].prof, 0);

  tunnel_on_a(FWPERSONAD_LOCAL_LOGOUT, "10.1.2.4");
  EXPECT_TRUE(eventually([&] { return kernel_b.profiles().empty(); })) << "the tunnel's end did not reach B";
  EXPECT_TRUE(listing_b().empty());
}

}  // namespace
