// Session requests end to end: the fwpersonad program, the independent test
// client over loopback, and the stand-ins of fwverifyd (the users), the
// kernel (the profiles it was given), fwledgerd (the replicated logins) and
// fweventd (the events).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "configfix.h"
#include "daemonfix.h"
#include "personad/fwpersonad_replay.h"
#include "personad/fwpersonad_req_sess.h"
#include "verifyd/verifydstandin.h"

namespace {

using daemonfix::kWaitMs;
using daemonfix::loopback;

constexpr vku32 kSerial = 11;
constexpr const char* kRelayPassword = "s3cret";

class Login : public daemonfix::Daemon {
 protected:
  void SetUp() override {
    daemonfix::Daemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rulefix::save_table({rulefix::host("h", "10.0.0.1"), configfix::agent("relay1", "127.0.0.1", kRelayPassword)});
    configfix::save_params(3600, 180);  // a keep-alive interval of 720 s in the replies
    configfix::save_profiles({{"P1", kSerial},
                              {"SECV1", 12, 0, SECURITY_PROF_ON, 1},    // checks clients, by one rule
                              {"SECNR", 13, 0, SECURITY_PROF_ON, 0}});  // checks clients, by no rule
    if (relay_host) configfix::save_auth_global("relay1", "P1", 0);
    VerifydUser alice;
    alice.name = "alice";
    alice.secret = "pw";
    alice.profile = "P1";
    alice.groups = {"staff", "sales"};
    verifyd.add_user(alice);
    VerifydUser ghost = alice;
    ghost.name = "ghost";
    ghost.profile = "p1";  // no profile has this name: case counts
    verifyd.add_user(ghost);
    VerifydUser bob = alice;
    bob.name = "bob";
    verifyd.add_user(bob);
    VerifydUser erin = alice;  // a user of the relaying host's authenticator
    erin.name = "erin";
    erin.auth = "relay1";
    verifyd.add_user(erin);
    VerifydUser vic = alice;
    vic.name = "vic";
    vic.profile = "SECV1";
    verifyd.add_user(vic);
    VerifydUser sam = alice;
    sam.name = "sam";
    sam.profile = "SECNR";
    verifyd.add_user(sam);
    VerifydUser carol = alice;
    carol.name = "carol";
    carol.kind = VerifydKind::SecurID;
    carol.secret = "123456";
    carol.needs_new_pin = true;
    verifyd.add_user(carol);
    VerifydUser dave = alice;
    dave.name = "dave";
    dave.kind = VerifydKind::SKey;
    verifyd.add_user(dave);
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_TRUE(start());
    client = std::make_unique<PersonaClient>(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
    ASSERT_EQ(client->fetch_key(kWaitMs), 0);
  }
  void TearDown() override {
    daemonfix::Daemon::TearDown();
    verifyd.stop();
  }

  static PersonaLogin login_of(const char* user, const char* password, vku8 method = 0) {
    PersonaLogin l;
    l.user = user;
    l.password = password;
    l.method = method;
    for (int i = 0; i < 16; ++i) l.key[i] = static_cast<vku8>(0xA0 + i);
    l.iv[0] = 1;
    l.iv[1] = 2;
    l.iv[2] = 3;
    l.iv[3] = 4;
    return l;
  }

  // Sends a version-2 login and opens its reply: 0, or -1 when none came
  // or it did not open.
  int log_in(const PersonaLogin& l, PersonaReply* reply, PersonaSession* s, bool many = false) {
    if (client->send(FWP_REQ_SESS_V2, client->session_payload(FWP_REQ_SESS_V2, l, many)) != 0) return -1;
    if (client->receive(reply, kWaitMs) != 0) return -1;
    return client->open_session_reply(*reply, l, many, s);
  }

  // The events of number `tipo`, once `n` of them have come (or the wait
  // ended): the start-up may raise others before them.
  // The events of type `tipo` (those `keep` takes), once `n` have come or
  // the wait ended.
  std::vector<fwloga_reg> events_of(vku16 tipo, size_t n,
                                    const std::function<bool(const fwloga_reg&)>& keep = nullptr) {
    std::vector<fwloga_reg> out;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      out.clear();
      for (const log_pacote& p : eventd.packets())
        if (p.u.log.tipo_msg == tipo && (!keep || keep(p.u.log))) out.push_back(p.u.log);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  // The logins replicated so far, once `n` have come (or the wait ended):
  // they are sent without waiting, so they may come after the reply.
  std::vector<LedgerCommit> logins(size_t n) {
    std::vector<LedgerCommit> out;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      out.clear();
      for (const LedgerCommit& c : ledger.commits())
        if ((c.head.st & ~CONFL_ST_NO_WAIT) == FWP_ST_LOGIN) out.push_back(c);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  VerifydStandIn verifyd;
  std::unique_ptr<PersonaClient> client;
  bool relay_host = false;  // the test's own address is an authenticator host's
};

class RelayLogin : public Login {
 protected:
  RelayLogin() { relay_host = true; }
};

TEST_F(Login, PasswordLoginGivesTheKernelTheClusterAndTheClientTheSession) {
  PersonaReply reply;
  PersonaSession s;
  ASSERT_EQ(log_in(login_of("alice", "pw"), &reply, &s), 0);
  EXPECT_EQ(reply.tipo, FWP_RESP_SESS);
  EXPECT_EQ(s.digest_len, sizeof(fwpersonad_resp_v2));
  EXPECT_EQ(s.sessao_ok, 0);
  EXPECT_EQ(s.nome, "alice");
  EXPECT_EQ(s.time_ping, 720);
  const vku32 user_num = ntohl(s.user_num);

  const std::vector<KernelProfile> profs = kernel.profiles();
  ASSERT_EQ(profs.size(), 1u);
  EXPECT_EQ(profs[0].ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(profs[0].prof_num, kSerial);
  EXPECT_EQ(profs[0].user_num, user_num);
  EXPECT_EQ(profs[0].group, "staff");
  EXPECT_EQ(profs[0].type, 0);

  const std::vector<LedgerCommit> states = logins(1);
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(states[0].data.size(), sizeof(fwpersonad_st_login));
  fwpersonad_st_login st;
  std::memcpy(&st, states[0].data.data(), sizeof st);
  EXPECT_EQ(st.ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(st.ip_dst, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(st.many, 0);
  EXPECT_STREQ(st.sessao.nome, "alice");
  EXPECT_STREQ(st.sessao.perfil, "P1");
  EXPECT_STREQ(st.sessao.domain, "local");
  EXPECT_EQ(st.sessao.prof_serial, kSerial);
  EXPECT_EQ(st.sessao.user_num, user_num);
  EXPECT_EQ(st.sessao.req_type, APROF_REQ_NORMAL);
  EXPECT_EQ(st.sessao.tcp_ports, nullptr);
  EXPECT_NE(st.sessao.st_id, 0u);
  EXPECT_EQ(states[0].head.st_id, st.sessao.st_id);
  EXPECT_EQ(std::memcmp(st.sessao.secret, login_of("alice", "pw").key, 16), 0);

  const std::vector<fwloga_reg> ev = events_of(138, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(int{ev[0].prioridade}, 6);
  EXPECT_STREQ(ev[0].u.eve.msg, "alice/local");
  EXPECT_STREQ(ev[0].u.eve.msg2, "Origem: 127.0.0.1 Grupo: staff Perfil: P1");
}

// Requests that end with an answer other than a session: the reply says why
// and the kernel is told nothing.
TEST_F(Login, RefusedLoginsAreAnsweredWithTheirCode) {
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    vku8 method;
    vku8 sessao_ok;
  } cases[] = {
      {"wrong password", "alice", "nope", 0, 1},
      {"method beyond the table", "alice", "pw", 200, 2},
      {"card method without a card part", "alice", "pw", 4, 2},
      {"profile named in other letter case", "ghost", "pw", 0, 3},
  };
  for (const Case& k : cases) {
    PersonaReply reply;
    PersonaSession s;
    ASSERT_EQ(log_in(login_of(k.user, k.password, k.method), &reply, &s), 0) << k.what;
    EXPECT_EQ(reply.tipo, FWP_RESP_SESS) << k.what;
    EXPECT_EQ(s.sessao_ok, k.sessao_ok) << k.what;
    EXPECT_EQ(s.time_ping, 0) << k.what;
  }
  EXPECT_TRUE(kernel.profiles().empty());
  EXPECT_TRUE(logins(0).empty());
  EXPECT_TRUE(events_of(138, 0).empty());
}

// A request whose own digest does not hold, or that claims to be relayed by
// a host the settings do not list, gets no answer, only event 140.
TEST_F(Login, UnprovenRequestsGetNoAnswer) {
  struct Case {
    const char* what;
    vku32 ip_src;
    bool break_digest;
    const char* text;
  } cases[] = {
      {"digest mismatch", 0, true, "erro na decriptacao"},
      {"unknown relay", htonl(0x0A000009), false, "endereco da sessao invalido"},
  };
  // One at a time: a request from an address that has one pending is dropped.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    PersonaLogin l = login_of("alice", "pw");
    l.ip_src = k.ip_src;
    std::vector<vku8> block = PersonaClient::login_block(l);
    if (k.break_digest) block[20] ^= 1;
    ASSERT_EQ(client->send(FWP_REQ_SESS, client->encrypt_block(block)), 0) << k.what;
    const std::vector<fwloga_reg> ev = events_of(140, i + 1);
    ASSERT_EQ(ev.size(), i + 1) << k.what;
    EXPECT_EQ(int{ev[i].prioridade}, 4) << k.what;
    EXPECT_STREQ(ev[i].u.eve.msg, k.text);
    EXPECT_STREQ(ev[i].u.eve.msg2, "Origem: 127.0.0.1");
  }
  // The loop goes on, and nothing was answered before this.
  ASSERT_EQ(client->send(FWP_REQ_PUB, {}), 0);
  PersonaReply reply;
  ASSERT_EQ(client->receive(&reply, kWaitMs), 0);
  EXPECT_EQ(reply.tipo, FWP_RESP_PUB);
}

// A kernel that refuses a login leaves nothing behind: the reply says
// internal error and event 124 is raised; when the login had taken over the
// slot of another user's session at that address, that session's kernel
// login is undone too (no table entry is left to expire it).  The next login
// of the address is a new session that the kernel gets.
TEST_F(Login, KernelRefusalLeavesNoSession) {
  PersonaReply reply;
  PersonaSession s;
  ASSERT_EQ(log_in(login_of("alice", "pw"), &reply, &s), 0);
  ASSERT_EQ(s.sessao_ok, 0);
  ASSERT_EQ(kernel.profiles().size(), 1u);

  kernel.fail(FW_IOC_PERFIL, -1, EIO);
  ASSERT_EQ(log_in(login_of("bob", "pw"), &reply, &s), 0);
  EXPECT_EQ(s.sessao_ok, 3);
  const std::vector<fwloga_reg> ev = events_of(124, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(int{ev[0].prioridade}, 3);
  EXPECT_STREQ(ev[0].u.eve.msg2, "perfil de usuario");
  EXPECT_TRUE(kernel.profiles().empty());
  EXPECT_EQ(logins(1).size(), 1u);

  ASSERT_EQ(log_in(login_of("bob", "pw"), &reply, &s), 0);
  EXPECT_EQ(s.sessao_ok, 0);
  const std::vector<KernelProfile> profs = kernel.profiles();
  ASSERT_EQ(profs.size(), 1u);
  EXPECT_EQ(profs[0].user_num, ntohl(s.user_num));
  EXPECT_EQ(logins(2).size(), 2u);
}

// The steps of an exchange that does not end in a session yet are answered
// with the reply type of their method.
TEST_F(Login, ExchangeStepsAnswerWithTheirReplyType) {
  struct Case {
    const char* user;
    const char* secret;
    vku8 method;
    vku8 tipo;
    vku8 sessao_ok;
    std::string dados;
  } cases[] = {
      {"carol", "123456", 1, FWP_RESP_SESS_SECUREID, 5, ""},  // SecurID: a new PIN is wanted
      {"dave", "", 5, FWP_RESP_SKEY, 7, "otp-md5 99 seed"},   // S/Key: the challenge
  };
  for (const Case& k : cases) {
    PersonaReply reply;
    PersonaSession s;
    ASSERT_EQ(log_in(login_of(k.user, k.secret, k.method), &reply, &s), 0) << k.user;
    EXPECT_EQ(reply.tipo, k.tipo) << k.user;
    EXPECT_EQ(s.sessao_ok, k.sessao_ok) << k.user;
    if (!k.dados.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.plain.data()) + offsetof(fwpersonad_resp_v2, dados)),
                k.dados);
    }
  }
  EXPECT_TRUE(kernel.profiles().empty());
}

// A smart-card client first asks for a challenge (type 9, no payload): the
// loop answers type 10 with 32 bytes, the same ones again while they live,
// so the card's signature of them can come with the login.
TEST_F(Login, ASmartCardChallengeIsAnsweredWithTheAddresssBytes) {
  std::vector<std::vector<vku8>> got;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client->send(FWP_REQ_CHALL_CARD, {}), 0);
    PersonaReply reply;
    ASSERT_EQ(client->receive(&reply, kWaitMs), 0);
    EXPECT_EQ(reply.tipo, FWP_RESP_CHALL_CARD);
    EXPECT_EQ(reply.payload.size(), 32u);
    got.push_back(reply.payload);
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_NE(got[0], std::vector<vku8>(32, 0));
}

// A request relayed by an authenticator host carries the address it asks
// for, and its digest is keyed with the host's password before and after
// the block; digested without the password it is refused.
TEST_F(RelayLogin, RelayedRequestsAreKeyedWithTheHostsPassword) {
  const vku32 asked = htonl(0x0A000005);
  PersonaLogin l = login_of("erin", "pw");
  l.ip_src = asked;
  const std::vector<vku8> plain_digest = PersonaClient::login_block(l);
  const std::vector<vku8> keyed = PersonaClient::relayed_block(l, kRelayPassword);

  ASSERT_EQ(client->send(FWP_REQ_SESS, client->encrypt_block(keyed)), 0);
  PersonaReply reply;
  ASSERT_EQ(client->receive(&reply, kWaitMs), 0);
  // The reply is bound to the keyed digest, which only the host can check.
  EXPECT_EQ(reply.tipo, FWP_RESP_SESS);
  EXPECT_EQ(reply.payload.size(), sizeof(fwpersonad_resp_v2));
  const std::vector<fwloga_reg> login = events_of(138, 1);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_STREQ(login[0].u.eve.msg, "erin/relay1");
  EXPECT_STREQ(login[0].u.eve.msg2, "Origem: 10.0.0.5 Grupo: staff Perfil: P1");
  const std::vector<KernelProfile> profs = kernel.profiles();
  ASSERT_EQ(profs.size(), 1u);
  EXPECT_EQ(profs[0].ip, asked);

  ASSERT_EQ(client->send(FWP_REQ_SESS, client->encrypt_block(plain_digest)), 0);
  const std::vector<fwloga_reg> ev = events_of(140, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].u.eve.msg, "erro na decriptacao");
  EXPECT_EQ(client->receive(&reply, 200), -1);
}

// A multi-user login at an address a single-user session holds is refused
// with event 141; a lost cluster commit leaves the login standing with
// event 220.
TEST_F(Login, SlotConflictAndLostCommit) {
  PersonaReply reply;
  PersonaSession s;
  ASSERT_EQ(log_in(login_of("alice", "pw"), &reply, &s), 0);
  ASSERT_EQ(s.sessao_ok, 0);
  ASSERT_EQ(log_in(login_of("bob", "pw"), &reply, &s, true), 0);
  EXPECT_EQ(s.sessao_ok, 3);
  std::vector<fwloga_reg> ev = events_of(141, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].u.eve.msg, "Tratamento de Pedidos de Sessoes Externos");
  EXPECT_STREQ(ev[0].u.eve.msg2, "Origem: 127.0.0.1");

  ledger.stop();
  ASSERT_EQ(log_in(login_of("bob", "pw"), &reply, &s), 0);
  EXPECT_EQ(s.sessao_ok, 0);
  // The login's own commit; a new user code's commit may fail beside it,
  // and before it.
  ev = events_of(220, 1, [](const fwloga_reg& e) {
    return std::strcmp(e.u.eve.msg, "Comitando") == 0 && std::strncmp(e.u.eve.msg2, "st: 1 ", 6) == 0;
  });
  EXPECT_EQ(ev.size(), 1u);
  EXPECT_EQ(kernel.profiles().size(), 1u);
}

// A request already accepted is taken again from the source that sent it (a
// retransmission), but not from another one, which gets no answer.
TEST_F(Login, AcceptedRequestIsTakenAgainOnlyFromItsSource) {
  const PersonaLogin l = login_of("alice", "pw");
  const std::vector<vku8> payload = client->session_payload(FWP_REQ_SESS_V2, l, false);
  PersonaClient other(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(other.ok());
  PersonaReply reply;
  PersonaSession s;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(client->send(FWP_REQ_SESS_V2, payload), 0);
    ASSERT_EQ(client->receive(&reply, kWaitMs), 0) << round;
    ASSERT_EQ(client->open_session_reply(reply, l, false, &s), 0);
    EXPECT_EQ(s.sessao_ok, 0) << round;
  }
  ASSERT_EQ(other.send(FWP_REQ_SESS_V2, payload), 0);
  const std::vector<fwloga_reg> ev = events_of(140, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].u.eve.msg2, "Origem: 127.0.0.1");
  EXPECT_EQ(other.receive(&reply, 200), -1);
  EXPECT_EQ(logins(2).size(), 2u);
}

// The window and the bound of the accepted digests, on explicit times.
TEST(Replay, WindowRunsFromTheFirstAcceptanceAndTheOldestMakesRoom) {
  fwpersonad_replay r;
  const vku8 a[16] = {1};
  const vku8 b[16] = {2};
  const vku32 ip1 = htonl(0x0A000001), ip2 = htonl(0x0A000002);
  struct Step {
    const vku8* md5;
    vku32 ip;
    vku16 port;
    time_t now;
    bool taken;
  } steps[] = {
      {a, ip1, 100, 1000, true},   // first seen
      {a, ip1, 100, 1500, true},   // its retransmission
      {a, ip2, 100, 1500, false},  // another address
      {a, ip1, 101, 1500, false},  // another port
      {b, ip2, 100, 1600, true},   // another request
      {a, ip2, 100, 1901, true},   // 900 seconds after the first acceptance: forgotten
  };
  for (const Step& k : steps) EXPECT_EQ(fwpersonad_replay_take(&r, k.md5, k.ip, k.port, k.now, 900), k.taken) << k.now;

  fwpersonad_replay full;
  for (vku32 i = 0; i < FWP_REPLAY_MAX + 1; ++i) {
    vku8 d[16] = {};
    std::memcpy(d, &i, sizeof i);
    ASSERT_TRUE(fwpersonad_replay_take(&full, d, ip1, 1, 1000, 900));
  }
  EXPECT_EQ(full.list.size(), FWP_REPLAY_MAX);
  const vku8 first[16] = {};
  EXPECT_TRUE(fwpersonad_replay_take(&full, first, ip2, 1, 1000, 900));  // the oldest went
}

// A profile that checks client security refuses a first-version client
// (event 347), refuses by its default action when no rule decides, and
// cannot check a current client whose request carries no security state.
TEST_F(Login, ClientSecurityRefusals) {
  struct Case {
    const char* what;
    const char* user;
    vku8 versao;
    vku8 tipo;
    vku8 sessao_ok;
  } cases[] = {
      {"first-version client", "vic", 1, FWP_REQ_SESS, 1},
      {"no rule decides, no default acceptance", "sam", 2, FWP_REQ_SESS_V2, 8},
      {"current client without security state", "vic", 2, FWP_REQ_SESS, 3},
  };
  for (const Case& k : cases) {
    const PersonaLogin l = login_of(k.user, "pw");
    client->set_version(k.versao);
    ASSERT_EQ(client->send(k.tipo, client->session_payload(k.tipo, l, false)), 0) << k.what;
    PersonaReply reply;
    ASSERT_EQ(client->receive(&reply, kWaitMs), 0) << k.what;
    PersonaSession s;
    ASSERT_EQ(client->open_session_reply(reply, l, false, &s), 0) << k.what;
    EXPECT_EQ(reply.tipo, FWP_RESP_SESS) << k.what;
    EXPECT_EQ(s.sessao_ok, k.sessao_ok) << k.what;
  }
  const std::vector<fwloga_reg> ev = events_of(347, 1);
  ASSERT_FALSE(ev.empty());
  EXPECT_STREQ(ev[0].u.eve.msg, "Clientes antigos nao sao aceitos pelo perfil");
  EXPECT_STREQ(ev[0].u.eve.msg2, "Perfil SECV1 - (Origem: 127.0.0.1)");
  EXPECT_TRUE(kernel.profiles().empty());
}

}  // namespace
