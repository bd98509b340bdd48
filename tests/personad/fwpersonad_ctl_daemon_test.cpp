// Keep-alives, logouts and port bindings sent by the test client to the
// fwpersonad program after a real login, with what the kernel, fwledgerd
// and fweventd stand-ins then hold.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "configfix.h"
#include "daemonfix.h"
#include "personad/fwpersonad_ctl.h"
#include "personad/fwpersonad_req_sess.h"
#include "udptap.h"
#include "verifyd/verifydstandin.h"

namespace {

using daemonfix::kWaitMs;
using daemonfix::loopback;

class ControlDaemon : public daemonfix::Daemon {
 protected:
  void SetUp() override {
    daemonfix::Daemon::SetUp();
    // A failed ASSERT or a skip in the base SetUp() returns from that function alone, so it has to
    // be tested here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    rulefix::save_table({rulefix::host("h", "10.0.0.1")});
    configfix::save_params(3600, 180);
    configfix::save_profiles({{"P1", 11}});
    verifyd.add_user(daemonfix::alice("P1"));
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_TRUE(start(daemon_args()));
    client = std::make_unique<PersonaClient>(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
    ASSERT_EQ(client->fetch_key(kWaitMs), 0);
    // A fixed session secret, bytes 0x30 to 0x3F, so that control() can sign with what log_in()
    // sent.
    for (int i = 0; i < 16; ++i) login.key[i] = static_cast<vku8>(0x30 + i);
    login.user = "alice";
    login.password = "pw";
  }
  void TearDown() override {
    daemonfix::Daemon::TearDown();
    verifyd.stop();
  }

  virtual std::vector<std::string> daemon_args() const { return {}; }

  // Logs alice in from `from` (the fixture's client when none): her user
  // number as the reply gave it, or 0.
  vku32 log_in(bool many, PersonaClient* from = nullptr) {
    // The local name hides the member, hence `this->client` for the default. Any failure in the
    // chain below gives 0, which the tests take as no login.
    PersonaClient* client = from != nullptr ? from : this->client.get();
    PersonaReply reply;
    PersonaSession s;
    if (client->send(FWP_REQ_SESS_V2, client->session_payload(FWP_REQ_SESS_V2, login, many)) != 0 ||
        client->receive(&reply, kWaitMs) != 0 || client->open_session_reply(reply, login, many, &s) != 0 ||
        s.sessao_ok != 0)
      return 0;
    // Left in the byte order of the reply: control() takes it as is, while comparisons with the
    // kernel's number go through ntohl().
    return s.user_num;
  }

  // Sends a control message; the answer's status, -1 for no answer within
  // `ms`, -2 for an answer not signed with the session's secret.
  int control(vku8 tipo, vku32 seq, vku32 user_num = 0, bool spoil = false, int ms = kWaitMs) {
    PersonaControl c;
    c.seq = seq;
    c.user_num = user_num;
    std::vector<vku8> p = PersonaClient::control_payload(tipo, login.key, c);
    // Spoiled after signing, so the message differs from a good one in a single bit.
    if (spoil) p[p.size() - 3] ^= 0x80;  // the digest's last byte
    // -3 is a failure of the exchange itself: the send here, or below a reply that cannot be read
    // or that carries another sequence number.
    if (client->send(tipo, p) != 0) return -3;
    PersonaReply r;
    if (client->receive(&r, ms) != 0) return -1;
    PersonaControl got;
    const int sig = PersonaClient::read_control_reply(r, tipo, login.key, &got);
    if (sig < 0 || got.seq != seq) return -3;
    // Status 1 is returned whatever the signature check said, as it is the answer when there is no
    // session, and so no session secret to sign with. Another status with a bad signature becomes
    // -2.
    return sig == 0 || got.status == 1 ? got.status : -2;
  }

  // Waits up to about kWaitMs for `n` events of this type. On timeout it returns what has come,
  // and it may return more than `n`, so callers check the size themselves.
  std::vector<fwloga_reg> events_of(vku16 tipo, size_t n) {
    std::vector<fwloga_reg> out;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      // packets() is read from the start in each round; without the clear, earlier events would be
      // counted twice.
      out.clear();
      for (const log_pacote& p : eventd.packets())
        if (p.u.log.tipo_msg == tipo) out.push_back(p.u.log);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::vector<LedgerCommit> commits(vki32 st, size_t n) {
    std::vector<LedgerCommit> out;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      out.clear();
      // The no-wait bit is masked off, so a commit matches its state with or without it; `st` must
      // be passed without that bit.
      for (const LedgerCommit& c : ledger.commits())
        if ((c.head.st & ~CONFL_ST_NO_WAIT) == st) out.push_back(c);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  VerifydStandIn verifyd;
  std::unique_ptr<PersonaClient> client;
  // Shared by log_in() and control(): once a test changes the key, control() no longer signs for a
  // session opened with the old one.
  PersonaLogin login;
};

TEST_F(ControlDaemon, KeepAlivesAndLogoutOfALoggedInClient) {
  ASSERT_NE(log_in(false), 0u);
  const vku32 ip = htonl(INADDR_LOOPBACK);
  const std::vector<LedgerCommit> login_state = commits(FWP_ST_LOGIN, 1);
  ASSERT_EQ(login_state.size(), 1u);
  // Kept for the end of the test, where the logout's commit must name this login state as the one
  // it cancels.
  const vku32 st_id = login_state[0].head.st_id;

  EXPECT_EQ(control(FWP_REQ_PING, 1), 0);
  EXPECT_EQ(control(FWP_REQ_PING, 1), 0) << "the same number again, from the same source";
  // Silence is the expected result here, so the wait is cut to 300 ms.
  EXPECT_EQ(control(FWP_REQ_PING, 0, 0, false, 300), -1) << "a lower number";
  EXPECT_EQ(control(FWP_REQ_PING, 2, 0, true, 300), -1) << "a wrong digest";
  const std::vector<fwloga_reg> refused = events_of(140, 2);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_STREQ(refused[0].u.eve.msg, "erro de sequencia");
  EXPECT_STREQ(refused[1].u.eve.msg, "erro na assinatura");
  EXPECT_STREQ(refused[1].u.eve.msg2, "Origem: 127.0.0.1");
  ASSERT_TRUE(kernel.profile(ip, kernel.profiles().at(0).user_num).has_value());
  // Two refreshes for the two accepted keep-alives; the two refused ones add none.
  EXPECT_EQ(kernel.profiles().at(0).refreshes, 2);

  EXPECT_EQ(control(FWP_REQ_LOGOUT, 2), 0);
  // Checked without polling: the kernel entry must be gone by the time the logout is answered.
  EXPECT_TRUE(kernel.profiles().empty());
  const std::vector<fwloga_reg> out = events_of(139, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(int{out[0].prioridade}, 6);
  EXPECT_STREQ(out[0].u.eve.msg, "alice/local");
  EXPECT_STREQ(out[0].u.eve.msg2, "Origem: 127.0.0.1 (ctl) Grupo: staff ");
  EXPECT_EQ(control(FWP_REQ_PING, 3), 1) << "no session any more";

  const std::vector<LedgerCommit> pings = commits(FWP_ST_PING, 2);
  const std::vector<LedgerCommit> logouts = commits(FWP_ST_LOGOUT, 1);
  // Still two: neither the refused keep-alives nor the one sent after the logout leaves a commit.
  ASSERT_EQ(pings.size(), 2u);
  ASSERT_EQ(logouts.size(), 1u);
  for (const LedgerCommit& c : {pings[0], pings[1], logouts[0]}) {
    ASSERT_EQ(c.data.size(), sizeof(fwpersonad_st_simple));
    fwpersonad_st_simple st;
    std::memcpy(&st, c.data.data(), sizeof st);
    EXPECT_EQ(st.ip, ip);
  }
  EXPECT_EQ(logouts[0].head.st_cancel, FWP_ST_LOGIN);
  EXPECT_EQ(logouts[0].head.st_cancel_id, st_id);
}

// One user of a multi-user address keeps alive, binds a port (operation 3
// at the kernel) and logs out.
TEST_F(ControlDaemon, MultiUserClientBindsAPort) {
  const vku32 user_num = log_in(true);
  ASSERT_NE(user_num, 0u);
  EXPECT_EQ(control(FWP_REQ_MANY_PING, 1, user_num), 0);

  PersonaControl c;
  c.seq = 2;
  c.user_num = user_num;
  ASSERT_EQ(client->send(FWP_REQ_BIND_PORT, PersonaClient::port_payload(login.key, c, 8080, 6)), 0);
  std::vector<KernelRequestSeen> binds;
  for (int i = 0; i < kWaitMs / 10 && binds.empty(); ++i) {
    for (const KernelRequestSeen& k : kernel.requests_of(FW_IOC_PERFIL)) {
      fwcarga_prof p;
      // A shorter record would make the copy below read past its end.
      if (k.rq.record.size() < sizeof p) continue;
      std::memcpy(&p, k.rq.record.data(), sizeof p);
      // The same ioctl carries other profile operations, such as logouts, so the operation is what
      // picks out the binding.
      if (p.operacao == FWCARGA_PROF_BIND) binds.push_back(k);
    }
    if (binds.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].result, 0);
  const std::optional<KernelProfile> k = kernel.profile(htonl(INADDR_LOOPBACK), ntohl(user_num));
  ASSERT_TRUE(k.has_value());
  ASSERT_EQ(k->ports.size(), 1u);
  // The port is held in network order: on a little-endian machine 8080 (0x1F90) compares as
  // 0x901F, 36895.
  EXPECT_EQ(k->ports[0], std::make_pair(6, int{htons(8080)}));

  EXPECT_EQ(control(FWP_REQ_MANY_LOGOUT, 3, user_num), 0);
  EXPECT_TRUE(kernel.profiles().empty());
}

// The session-ended packet of a kill leaves from an address this machine
// holds: a header that named a foreign firewall address at login is not
// believed, the packet leaves from the address the client reached.
TEST_F(ControlDaemon, AKillAfterALoginToAForeignAddressSendsFromTheArrivalAddress) {
  // Opened before the login, so the tap also sees the login's replies, which are drained below.
  UdpTap tap;
  ASSERT_TRUE(tap.ok());
  PersonaClient foreign(loopback(FWPERSONAD_PORT), inet_addr("203.0.113.7"));
  ASSERT_EQ(foreign.fetch_key(kWaitMs), 0);
  const vku32 user_num = log_in(false, &foreign);
  ASSERT_NE(user_num, 0u);
  const vku16 port = foreign.local().sin_port;
  // Ends after 100 ms without a packet; a reply left in the tap would be taken for the
  // session-ended packet.
  while (!tap.next(port, 100).empty()) {  // the login's own replies
  }

  fwpersonad_kill_sess kill{};
  kill.tipo_req = FWPERSONAD_KILL;
  kill.ip = htonl(INADDR_LOOPBACK);
  // The kill request takes the user number in host order but the address in network order.
  kill.user_num = ntohl(user_num);
  ASSERT_TRUE(daemonfix::send_prof(&kill, sizeof kill));
  const std::vector<vku8> pkt = tap.next(port, kWaitMs);
  ASSERT_FALSE(pkt.empty()) << "no session-ended packet";
  // The daemon's header begins 28 bytes into the captured packet; the size is checked before
  // indexing into it.
  ASSERT_GE(pkt.size(), 28 + sizeof(fwpersonad_header));
  EXPECT_EQ(pkt[28 + offsetof(fwpersonad_header, tipo_req)], FWP_RESP_ENDED);
  EXPECT_EQ(UdpTap::source_of(pkt), htonl(INADDR_LOOPBACK));
  PersonaReply ended;
  ASSERT_EQ(foreign.receive(&ended, kWaitMs), 0);
  EXPECT_EQ(ended.tipo, FWP_RESP_ENDED);
}

// The same setup with the daemon started in its one-session-per-user mode, kept apart so that the
// tests above run without it.
class SingleLoginDaemon : public ControlDaemon {
 protected:
  std::vector<std::string> daemon_args() const override { return {"single"}; }
};

// With one session per user, alice's login from a second address ends her
// first session: the first client hears so, the kernel drops its address.
TEST_F(SingleLoginDaemon, SecondAddressEndsTheFirstSession) {
  const vku32 first = log_in(false);
  ASSERT_NE(first, 0u);
  PersonaClient second(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  sockaddr_in other = loopback(0);
  other.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(second.bind_local(other), 0);
  ASSERT_EQ(second.fetch_key(kWaitMs), 0);
  login.key[0] ^= 0xFF;  // a fresh secret: the first request's block again would be a replay
  ASSERT_NE(log_in(false, &second), 0u);

  PersonaReply ended;
  ASSERT_EQ(client->receive(&ended, kWaitMs), 0);
  EXPECT_EQ(ended.tipo, FWP_RESP_ENDED);
  std::vector<fwcarga_prof> logouts;
  for (const KernelRequestSeen& k : kernel.requests_of(FW_IOC_PERFIL)) {
    fwcarga_prof p;
    if (k.rq.record.size() < sizeof p) continue;
    std::memcpy(&p, k.rq.record.data(), sizeof p);
    // Login requests use this ioctl too, so the logouts are filtered out by operation; exactly one
    // is expected, for the first session.
    if (p.operacao == FWCARGA_PROF_LOGOUT) logouts.push_back(p);
  }
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].ip_origem, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(logouts[0].user_num, ntohl(first));
  const std::vector<KernelProfile> left = kernel.profiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ip, inet_addr("127.0.0.2"));
  const std::vector<LedgerCommit> killed = commits(CONFL_ST_PERSONAD_KILL_SESS, 1);
  ASSERT_EQ(killed.size(), 1u);
  fwpersonad_kill_sess k;
  // The commit carries the whole kill request, so its size must match before it is copied into the
  // structure.
  ASSERT_EQ(killed[0].data.size(), sizeof k);
  std::memcpy(&k, killed[0].data.data(), sizeof k);
  EXPECT_EQ(k.ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(k.user_num, ntohl(first));
}

}  // namespace
