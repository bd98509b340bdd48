// The fwverifyd-backed methods against the fwverifyd stand-in over the real
// socket.auth: what is asked, how each answer maps to the session result and
// its event, the 60-second wait on the clock seam, and the expiry notices.
#include "personad/fwpersonad_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "authsupport.h"
#include "personad/fwbtoe.h"
#include "verifyd/verifydstandin.h"

namespace {

// Reads a fixed-size field that may fill its whole width without a terminator; strnlen stops at
// `cap`.
std::string text(const char* f, size_t cap) { return std::string(f, strnlen(f, cap)); }

class VerifydAuth : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    add(VerifydKind::Password, "alice", "s3cret", "corp");
    add(VerifydKind::Password, "carol", "pw", "relay-auth");
    add(VerifydKind::SKey, "dave", "INCH SEA ANNE LONG AHEM TOUR", "local");
    // The reference points into `users` and dies when a later add() makes the vector grow, so erin
    // is added last and changed before the loop hands the users over.
    VerifydUser& erin = add(VerifydKind::SecurID, "erin", "123456", "local");
    erin.needs_new_pin = true;
    for (const VerifydUser& u : users) verifyd.add_user(u);
    ASSERT_EQ(verifyd.start(root.path()), 0);
  }
  // Undoes SetUp in reverse, stopping the server before the base class clears up. Some tests have
  // already stopped it, so stop() gets called twice.
  void TearDown() override {
    verifyd.stop();
    AuthTest::TearDown();
  }
  VerifydUser& add(VerifydKind kind, const char* name, const char* secret, const char* auth) {
    VerifydUser u;
    u.kind = kind;
    u.name = name;
    u.secret = secret;
    u.auth = auth;
    u.profile = std::string("prof-") + name;
    u.groups = {"staff"};
    users.push_back(u);
    return users.back();
  }
  // Gives a zeroed record when nothing was asked, so a failed login shows up as a mismatch and not
  // as a read from an empty vector.
  proxy_auth_com last_request() const {
    auto r = verifyd.requests();
    return r.empty() ? proxy_auth_com{} : r.back();
  }

  // The order matters: the S/Key challenge test reaches dave as users[2].
  std::vector<VerifydUser> users;
  VerifydStandIn verifyd;
};

TEST_F(VerifydAuth, PasswordLoginAsksWithTheNameSplitAndKeepsTheAnswer) {
  AuthRun r = run(request("alice/corp", "s3cret", FWP_TIPO_PASSWORD));
  EXPECT_EQ(r.result, FWP_AUTH_OK);
  EXPECT_FALSE(r.ev.raised);
  EXPECT_FALSE(r.secureid || r.skey);
  EXPECT_STREQ(r.req.sess.nome, "alice") << "the request keeps the user part";
  EXPECT_STREQ(r.rec.u.resp_auth.perfil, "prof-alice");
  EXPECT_STREQ(r.rec.u.resp_auth.groups, "staff");

  // One login must cost exactly one question, so the record checked next is known to belong to it.
  ASSERT_EQ(verifyd.requests().size(), 1u);
  const proxy_auth_com q = last_request();
  EXPECT_EQ(q.op, FWVERIFY_OP_AUTH);
  EXPECT_EQ(q.flags, FWVERIFY_FLAG_SESSION);
  EXPECT_EQ(q.cache, 1);
  EXPECT_STREQ(q.u.req.nome, "alice");
  EXPECT_STREQ(q.u.req.auth, "corp");
  EXPECT_STREQ(q.u.req.senha, "s3cret");
  EXPECT_STREQ(q.u.req.ip_src, "10.0.0.7");
}

// Every answer status, for a password check of bob in domain dom.
TEST_F(VerifydAuth, StatusTable) {
  const std::string origem = "Origem: 10.0.0.7";
  const struct Case {
    // Either a status alone or an answer of a given length; the rows with 2047 and 0 bytes stand
    // for answers of the wrong size.
    VerifydStep step;
    // Statuses without a meaning here, such as 7 and 200, come out as a refusal with no event, so
    // an unknown answer does not let the user in.
    int result;
    int event;  // 0: none
    const char* msg1;
    std::string msg2;
  } cases[] = {
      {{FWVERIFY_ST_OK}, FWP_AUTH_OK, 0, "", ""},
      {{FWVERIFY_ST_REFUSED}, FWP_AUTH_REFUSED, FWP_EV_USER_REFUSED, "bob/dom", origem},
      {{.status = FWVERIFY_ST_REFUSED, .op = FWVERIFY_OP_REFUSED_QUIET}, FWP_AUTH_REFUSED, 0, "", ""},
      {{FWVERIFY_ST_NOT_REGISTERED},
       FWP_AUTH_REFUSED,
       FWP_EV_NOT_REGISTERED,
       "Tratamento de Pedidos de Sessoes Externos",
       origem},
      {{7}, FWP_AUTH_REFUSED, 0, "", ""},
      {{200}, FWP_AUTH_REFUSED, 0, "", ""},
      {{FWVERIFY_ST_FAILURE}, FWP_AUTH_INTERNAL, FWP_EV_USER_REFUSED, "bob/dom", origem},
      {{FWVERIFY_ST_NEXT_CODE}, FWP_AUTH_INVALID_METHOD, 0, "", ""},
      {{FWVERIFY_ST_NEW_PIN}, FWP_AUTH_INTERNAL, 0, "", ""},
      {{.len = 2047},
       FWP_AUTH_INTERNAL,
       FWP_EV_PEER_FAILED,
       "Tratamento de Pedidos de Sessoes Externos",
       "Verifyd enviou dados invalidos"},
      {{.len = 0},
       FWP_AUTH_INTERNAL,
       FWP_EV_PEER_FAILED,
       "Tratamento de Pedidos de Sessoes Externos",
       "Verifyd enviou dados invalidos"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // bob is not among the registered users; the script alone decides what comes back for this one
    // question.
    verifyd.script({c.step});
    AuthRun r = run(request("bob/dom", "x", FWP_TIPO_PASSWORD));
    EXPECT_EQ(r.result, c.result) << i;
    EXPECT_EQ(r.ev.raised, c.event != 0) << i;
    if (c.event != 0) {
      EXPECT_EQ(r.ev.tipo, c.event) << i;
      EXPECT_EQ(r.ev.msg1, c.msg1) << i;
      EXPECT_EQ(r.ev.msg2, c.msg2) << i;
    }
  }
  // One question for each row, so a bad or short answer is not followed by a second try.
  EXPECT_EQ(verifyd.requests().size(), std::size(cases));
}

TEST_F(VerifydAuth, SixtySecondsOfSilenceIsAnInternalErrorWithEvent102) {
  verifyd.set_silent(true);
  long moved = 0;
  AuthRun r = run_moving_clock(
      request("alice", "s3cret", FWP_TIPO_PASSWORD), [&] { return verifyd.waiting_clients() > 0; }, 20, &moved);
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL);
  EXPECT_GE(moved, 60) << "the wait lasts 60 seconds";
  // The upper bound is the 60-second limit plus the 20 seconds given to run_moving_clock above.
  EXPECT_LE(moved, 80);
  EXPECT_EQ(r.ev.tipo, FWP_EV_PEER_FAILED);
  EXPECT_EQ(r.ev.pri, FWP_PRI_ERROR);
  EXPECT_EQ(r.ev.msg1, "Tratamento de Pedidos de Sessoes Externos");
  EXPECT_EQ(r.ev.msg2, "Verifyd talvez esteja sobrecarregado ou morto");
}

TEST_F(VerifydAuth, AbsentDaemonIsAnInternalErrorWithEvent102) {
  // With the server stopped the connection itself fails, and the event text is the same as for a
  // silent server.
  verifyd.stop();
  AuthRun r = run(request("alice", "s3cret", FWP_TIPO_PASSWORD));
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL);
  EXPECT_EQ(r.ev.tipo, FWP_EV_PEER_FAILED);
  EXPECT_EQ(r.ev.msg2, "Verifyd talvez esteja sobrecarregado ou morto");
}

TEST_F(VerifydAuth, EmptyUserIsRefusedWithoutAsking) {
  // Splitting at the slash leaves an empty user part and the domain corp, which is refused before
  // any connection is made.
  AuthRun r = run(request("/corp", "s3cret", FWP_TIPO_PASSWORD));
  EXPECT_EQ(r.result, FWP_AUTH_REFUSED);
  EXPECT_EQ(r.ev.tipo, FWP_EV_USER_REFUSED);
  EXPECT_EQ(r.ev.msg1, "Sem usuario");
  EXPECT_EQ(r.ev.msg2, "Origem: 10.0.0.7");
  EXPECT_TRUE(verifyd.requests().empty());
}

TEST_F(VerifydAuth, RelayedRequests) {
  {
    fwpersonad_auth h{};
    // The address goes in the second slot, so the lookup has to search past the first one to find
    // the datagram's source.
    h.ip[1] = ipv4("10.0.0.7");
    std::strcpy(h.name, "relay-auth");
    // Entry 0 is blank and entry 1 is the host. The second argument of run() below picks the
    // entry.
    hosts.hosts = {fwpersonad_auth{}, h};
  }
  auto relayed = [](const char* nome) {
    fwpersonad_req_sess q = request(nome, "pw", FWP_TIPO_PASSWORD);
    // The session's own address differs from the datagram's source; this is what makes the request
    // a relayed one.
    q.sess.ip_src = ipv4("192.168.5.5");
    return q;
  };
  // A name with a domain: refused, fwverifyd not asked.
  AuthRun r = run(relayed("carol/other"), 1);
  EXPECT_EQ(r.result, FWP_AUTH_REFUSED);
  EXPECT_FALSE(r.ev.raised);
  EXPECT_TRUE(verifyd.requests().empty());

  // The host's authenticator is named for the user.
  r = run(relayed("carol"), 1);
  EXPECT_EQ(r.result, FWP_AUTH_OK);
  ASSERT_EQ(verifyd.requests().size(), 1u);
  EXPECT_EQ(last_request().flags, FWVERIFY_FLAG_SESSION | FWVERIFY_FLAG_AUTH_NAMED);
  EXPECT_STREQ(last_request().u.req.auth, "relay-auth");

  // A host index that the reloaded table no longer holds, or that now names
  // a host without the datagram's source: nothing is asked in its name.
  EXPECT_EQ(run(relayed("carol"), 2).result, FWP_AUTH_INTERNAL);
  // Entry 0 exists but lacks the source address, while index 2 is past the end of the two-entry
  // table; both must stop before fwverifyd is asked.
  EXPECT_EQ(run(relayed("carol"), 0).result, FWP_AUTH_INTERNAL);
  EXPECT_EQ(verifyd.requests().size(), 1u);
}

TEST_F(VerifydAuth, SKeyAnswerInHexadecimalIsSentAsItsSixWords) {
  // Sixteen digits in mixed case with spaces between them make the 8 bytes of the key, whose
  // six-word form is dave's registered secret.
  AuthRun r = run(request("dave", "9e87 6134 D904 99dd", FWP_TIPO_SKEY_HEX));
  EXPECT_EQ(r.result, FWP_AUTH_OK);
  EXPECT_STREQ(last_request().u.req.senha, "INCH SEA ANNE LONG AHEM TOUR");
  // The whole bytes before a character that is no digit are kept, the rest
  // are zero: the words of a wrong key, which fwverifyd refuses.
  r = run(request("dave", "9e87 61zz", FWP_TIPO_SKEY_HEX));
  EXPECT_EQ(r.result, FWP_AUTH_REFUSED);
  // "9e87 61zz" yields 9E 87 61 and stops at the first z; the five bytes left are zero.
  const unsigned char partial[8] = {0x9E, 0x87, 0x61};
  char words[FWBTOE_TEXT];
  EXPECT_STREQ(last_request().u.req.senha, fwbtoe(words, partial));
}

TEST_F(VerifydAuth, SKeyChallengeIsAlwaysAnsweredAsAChallengeReply) {
  // The text is 12 + 60 = 72 characters long, more than the reply carries: the first 31 arrive,
  // that is the prefix and 19 letters.
  const std::string long_seed = "otp-md5 499 " + std::string(60, 's');
  users[2].skey_challenge = long_seed;
  verifyd.add_user(users[2]);  // the later entry of dave answers
  AuthRun r = run(request("dave", "", FWP_TIPO_SKEY_CHALLENGE));
  EXPECT_EQ(r.result, FWP_AUTH_SKEY_CHALLENGE);
  EXPECT_TRUE(r.skey);
  EXPECT_EQ(r.resp.sessao_ok, FWP_AUTH_SKEY_CHALLENGE);
  EXPECT_EQ(text(reinterpret_cast<const char*>(r.resp.dados), sizeof r.resp.dados), long_seed.substr(0, 31));
  EXPECT_EQ(last_request().op, FWVERIFY_OP_SKEY_CHALLENGE);

  const struct {
    VerifydStep step;
    // A request for a new PIN makes no sense as an S/Key challenge and is refused here, while the
    // password table above maps the same status to an internal error.
    int sessao_ok;
  } cases[] = {{{FWVERIFY_ST_REFUSED}, FWP_AUTH_REFUSED},
               {{FWVERIFY_ST_NEW_PIN}, FWP_AUTH_REFUSED},
               {{FWVERIFY_ST_FAILURE}, FWP_AUTH_INTERNAL},
               {{.len = 10}, FWP_AUTH_INTERNAL}};
  for (const auto& c : cases) {
    verifyd.script({c.step});
    r = run(request("dave", "", FWP_TIPO_SKEY_CHALLENGE));
    EXPECT_EQ(r.result, c.sessao_ok);
    EXPECT_EQ(r.resp.sessao_ok, c.sessao_ok);
    // The flag stays set on failures too, so the client gets its error in the form of the
    // challenge reply it is waiting for.
    EXPECT_TRUE(r.skey);
  }
}

TEST_F(VerifydAuth, SecurIDExchange) {
  // The first good code asks for a new PIN: result 5 with the PIN rules.
  AuthRun r = run(request("erin", "123456", FWP_TIPO_SECUREID));
  EXPECT_EQ(r.result, FWP_AUTH_SECUREID_NEW_PIN);
  EXPECT_TRUE(r.secureid);
  EXPECT_EQ(r.resp.dados[2], 4);  // min
  EXPECT_EQ(r.resp.dados[3], 8);  // max
  // Kept exactly as received and copied back byte for byte below, so no byte order conversion
  // belongs here.
  const vku32 exchange = r.resp.id_pin;
  EXPECT_EQ(last_request().flags, FWVERIFY_FLAG_SECURID);
  EXPECT_STREQ(last_request().u.req.auth, "");

  // The new PIN carries the exchange identifier after the PIN text.
  fwpersonad_req_sess pin = request("erin", "9876", FWP_TIPO_SECUREID_NEW_PIN);
  // The identifier sits at offset 18 of the password field, well clear of the four digits and
  // their terminator.
  std::memcpy(pin.sess.senha + 18, &exchange, 4);
  r = run(pin);
  EXPECT_EQ(r.result, FWP_AUTH_SECUREID_PIN_SET) << "an accepted new PIN is never a login";
  EXPECT_EQ(last_request().op, FWVERIFY_OP_NEW_PIN);
  EXPECT_EQ(last_request().u.req.id_pin, exchange);
  EXPECT_STREQ(last_request().u.req.senha, "9876");
  // The identical request is sent again: the identifier served once, so a repeated datagram cannot
  // set the PIN twice.
  EXPECT_EQ(run(pin).result, FWP_AUTH_REFUSED) << "the exchange is over";

  // The code that asked for a PIN at the start now logs in, because the accepted PIN cleared that
  // demand.
  EXPECT_EQ(run(request("erin", "123456", FWP_TIPO_SECUREID)).result, FWP_AUTH_OK);
  verifyd.script({{FWVERIFY_ST_NEXT_CODE}});
  r = run(request("erin", "654321", FWP_TIPO_SECUREID_NEXT));
  EXPECT_EQ(r.result, FWP_AUTH_SECUREID_NEXT);
  EXPECT_EQ(last_request().op, FWVERIFY_OP_NEXT_CODE);
  EXPECT_EQ(run(request("erin", "000000", FWP_TIPO_SECUREID)).result, FWP_AUTH_REFUSED);
}

TEST_F(VerifydAuth, UnknownMethodsAreInvalid) {
  // The typed braces give the list a single element type, as request() takes a byte; 255 is the
  // largest value that fits.
  for (vku8 tipo : {vku8{7}, vku8{200}, vku8{255}}) EXPECT_EQ(run(request("alice", "s3cret", tipo)).result, 2);
  EXPECT_TRUE(verifyd.requests().empty());
}

TEST_F(VerifydAuth, ExpiryNoticesAreSentWithoutWaiting) {
  FwpEvento ev;
  EXPECT_EQ(notifica_expiracao_verifyd(ipv4("10.1.2.3"), "alice", "corp", &ev), 0);
  EXPECT_EQ(expira_tudo_verifyd(&ev), 0);
  // The calls return before the server has necessarily recorded anything, so this polls for up to
  // 5000 * 2 ms = 10 seconds and leaves as soon as both are there.
  for (int i = 0; i < 5000 && verifyd.requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto q = verifyd.requests();
  ASSERT_EQ(q.size(), 2u);
  // Each notice has its own connection, and the stand-in serves each on a
  // thread of its own: they may be recorded in either order.
  if (q[0].u.req.nome[0] == '\0') std::swap(q[0], q[1]);
  EXPECT_EQ(q[0].op, FWVERIFY_OP_EXPIRE);
  EXPECT_STREQ(q[0].u.req.nome, "alice");
  EXPECT_STREQ(q[0].u.req.auth, "corp");
  EXPECT_STREQ(q[0].u.req.ip_src, "10.1.2.3");
  EXPECT_EQ(q[1].op, FWVERIFY_OP_EXPIRE);
  EXPECT_STREQ(q[1].u.req.nome, "");
  EXPECT_STREQ(q[1].u.req.auth, "");
  EXPECT_STREQ(q[1].u.req.ip_src, "127.0.0.1");

  verifyd.stop();
  // Not waiting for an answer does not hide a missing server: the failed connection is still
  // reported, with its event.
  EXPECT_EQ(expira_tudo_verifyd(&ev), -1);
  EXPECT_EQ(ev.tipo, FWP_EV_PEER_FAILED);
  EXPECT_EQ(ev.msg2, "Verifyd talvez esteja sobrecarregado ou morto");
}

}  // namespace
