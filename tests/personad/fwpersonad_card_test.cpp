// Smart-card logins against the fwtokend stand-in over the real socket.card:
// the challenge list on the clock seam, the challenge reply as a client
// receives it, a whole login whose signature and certificate openssl made,
// and how each answer of fwtokend maps to the result and its event.
#include "personad/fwpersonad_card.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "authsupport.h"
#include "client/personaclient.h"
#include "kernel/kernelstandin.h"
#include "runtime/sys/vkroot.h"
#include "standin/unixserver.h"
#include "store/kernel/fwkdev.h"
#include "tokend/tokendstandin.h"

namespace {

// A missing file gives an empty vector and no error, so callers must check the size of what they
// get.
std::vector<vku8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<vku8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A step that takes the request and keeps the client waiting without an answer.
TokendStep held() {
  TokendStep s;
  s.hold = true;
  return s;
}

// An answer of `len` bytes, used below with lengths that fwpersonad must reject.
TokendStep cut(size_t len) {
  TokendStep s;
  s.len = len;
  return s;
}

class CardAuth : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    tokend.add_user({"frank", "pki-users"});
    ASSERT_EQ(tokend.start(root.path()), 0);
  }
  void TearDown() override {
    tokend.stop();
    AuthTest::TearDown();
  }

  // Returns a zeroed record when gera_challenge reports failure, so an `ip` of 0 means that there
  // is no challenge. With `create` false it only looks up.
  fwpersonad_challenge challenge_of(const char* ip, bool create = true) {
    fwpersonad_challenge c;
    FwpEvento ev;
    if (!gera_challenge(env, create, ipv4(ip), &c, &ev)) return fwpersonad_challenge{};
    return c;
  }

  // A smart-card request from `src` with `sig` (plain; encrypted here under
  // the request's key as the client does) and the certificate `cert`.
  static fwpersonad_req_sess card_request(const std::vector<vku8>& sig, const std::vector<vku8>& cert,
                                          const char* src = "10.0.0.7") {
    // Name and password are empty: in a card login the user's name comes from fwtokend's answer.
    fwpersonad_req_sess r = request("", "", FWP_TIPO_CARD, src);
    r.is_card = 1;
    // The lengths state the full sizes while the copies below are clipped to the fields, so an
    // oversized input is still announced as such.
    r.card.sig_len = htons(static_cast<vku16>(sig.size()));
    r.card.cert_len = htons(static_cast<vku16>(cert.size()));
    std::copy_n(sig.begin(), std::min(sig.size(), sizeof r.card.signature), r.card.signature);
    std::copy_n(cert.begin(), std::min(cert.size(), sizeof r.card.cert_x509), r.card.cert_x509);
    BLOWFISH_KEY key;
    // The key travels in the request itself, so the daemon finds there what it needs to undo this
    // encryption.
    blowfish_set_key(&key, r.sess.chave, sizeof r.sess.chave);
    static const vku8 zero_iv[8] = {};
    // Runs after the copy because it works in place. Blowfish handles 8-byte blocks, so the tests
    // that log in use signatures of 8, 64, 128 or 256 bytes.
    blowfish_cbc_encrypt(&key, r.card.signature, static_cast<int>(std::min<size_t>(sig.size(), 256)), zero_iv);
    return r;
  }

  TokendStandIn tokend;
};

TEST_F(CardAuth, ChallengeListKeepsEachAddressChallengeFor120Seconds) {
  const fwpersonad_challenge first = challenge_of("10.0.0.7");
  const fwpersonad_challenge other = challenge_of("10.0.0.8");
  EXPECT_NE(std::memcmp(first.challenge, other.challenge, FWP_CHALLENGE_LEN), 0);
  vk_clock_advance(100);
  fwpersonad_challenge again = challenge_of("10.0.0.7");
  EXPECT_EQ(std::memcmp(first.challenge, again.challenge, FWP_CHALLENGE_LEN), 0) << "asked again within 120 s";
  // Asking again does not renew the entry. That is why it is gone at 130 seconds although it was
  // last asked for at 100.
  EXPECT_EQ(again.timestamp, first.timestamp);
  vk_clock_advance(30);
  again = challenge_of("10.0.0.7");
  EXPECT_NE(std::memcmp(first.challenge, again.challenge, FWP_CHALLENGE_LEN), 0) << "130 s later: a new one";
  EXPECT_EQ(challenges.list.size(), 1u) << "both old entries expired";
  EXPECT_EQ(challenge_of("10.0.0.9", false).ip, 0u) << "looking up creates nothing";
  EXPECT_EQ(challenges.list.size(), 1u);
}

TEST_F(CardAuth, ChallengeListIsCappedDroppingTheOldest) {
  // The bound is inclusive, so one address more than the cap is added and exactly one entry has to
  // go.
  for (vku32 i = 0; i <= FWP_CHALLENGE_MAX; ++i) {
    fwpersonad_challenge c;
    FwpEvento ev;
    ASSERT_TRUE(gera_challenge(env, true, htonl(0x0A000000 + i), &c, &ev));
  }
  EXPECT_EQ(challenges.list.size(), FWP_CHALLENGE_MAX);
  EXPECT_EQ(challenge_of("10.0.0.0", false).ip, 0u);
  EXPECT_EQ(challenge_of("10.0.0.1", false).ip, ipv4("10.0.0.1"));
}

// The challenge reply as the client's own socket receives it: type 10 with
// the bytes the list keeps for the client.
TEST_F(CardAuth, ChallengeReplyCarriesTheKeptChallenge) {
  KernelStandIn kernel;
  ASSERT_EQ(kernel.start(root.path()), 0);
  FwpReplyPath path;
  path.kdev_fd = fw_kdev_open(vk_root_path("/dev/vekmar-api").c_str());
  path.raw_fd = fwpersonad_open_raw();
  ASSERT_GE(path.raw_fd, 0) << "raw sockets need root";
  const int cli = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then writes it into `a`, which is the
  // address the reply is sent to.
  ASSERT_EQ(bind(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(cli, reinterpret_cast<sockaddr*>(&a), &alen);
  // A reply that gets lost ends in a failed check after 5 seconds and not in a test that hangs.
  timeval tv{5, 0};
  setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  FwpEvento ev;
  // The second round must deliver the same bytes again: a client that repeats its request would
  // otherwise hold a challenge the list has replaced.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(envia_challenge(env, path, 2, &a, htonl(INADDR_LOOPBACK), &ev), FWP_SENT_RAW);
    vku8 buf[512];
    const ssize_t n = recv(cli, buf, sizeof buf, 0);
    // The 24 bytes before the payload are the reply's header.
    ASSERT_EQ(n, 24 + FWP_CHALLENGE_LEN);
    PersonaReply reply;
    ASSERT_EQ(persona_parse_reply(buf, static_cast<size_t>(n), &reply), 0);
    EXPECT_EQ(reply.tipo, FWP_RESP_CHALL_CARD);
    EXPECT_EQ(reply.versao, 2);
    // Looks up without creating, so the comparison cannot pass on an entry made by the test
    // itself.
    const fwpersonad_challenge kept = challenge_of("127.0.0.1", false);
    ASSERT_EQ(reply.payload.size(), size_t{FWP_CHALLENGE_LEN});
    EXPECT_EQ(std::memcmp(reply.payload.data(), kept.challenge, FWP_CHALLENGE_LEN), 0) << round;
  }
  EXPECT_EQ(challenges.list.size(), 1u);
  close(cli);
  close(path.raw_fd);
  fw_kdev_close(path.kdev_fd);
  kernel.stop();
}

// A key and certificate for frank from openssl, and openssl's signature of
// the challenge that the list keeps for `src`.
struct SignedCard {
  fwpersonad_challenge chall;
  std::vector<vku8> sig, cert;
};

// Leaves `sig` and `cert` empty when openssl fails, so a caller should check the size before
// trusting a later refusal.
SignedCard sign_challenge(const std::string& dir, const fwpersonad_challenge& chall) {
  SignedCard out{chall, {}, {}};
  // The certificate is self-signed, so its issuer has the same name as its subject; this is why
  // the login test expects frank as the CA name too.
  if (run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-outform",
                "DER", "-out", dir + "/cert.der", "-days", "1", "-subj", "/CN=frank/O=Acme/C=BR"}) != 0)
    return out;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl opens it.
  std::ofstream(dir + "/chal.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(chall.challenge), FWP_CHALLENGE_LEN);
  if (run_tool(
          {"openssl", "dgst", "-sha256", "-sign", dir + "/key.pem", "-out", dir + "/sig.bin", dir + "/chal.bin"}) != 0)
    return out;
  out.sig = read_file(dir + "/sig.bin");
  out.cert = read_file(dir + "/cert.der");
  return out;
}

// A whole login: the signature encrypted as the client sends it; fwtokend
// checks it over the challenge the daemon kept.
TEST_F(CardAuth, SignedChallengeLogsTheCertificateUserIn) {
  const SignedCard sc = sign_challenge(root.path(), challenge_of("10.0.0.7"));
  // A 2048-bit RSA signature is 2048 / 8 = 256 bytes; any other size means that openssl did not do
  // its work.
  ASSERT_EQ(sc.sig.size(), 256u);

  AuthRun r = run(card_request(sc.sig, sc.cert));
  EXPECT_EQ(r.result, FWP_AUTH_OK);
  EXPECT_FALSE(r.ev.raised);
  EXPECT_STREQ(r.req.sess.nome, "frank");
  EXPECT_STREQ(r.card.profile, "pki-users");
  // Taken from O=Acme in the certificate's subject.
  EXPECT_STREQ(r.card.user.company, "Acme");
  EXPECT_STREQ(r.card.nome_ca, "frank");
  ASSERT_EQ(tokend.requests().size(), 1u);
  const card_req_auth q = tokend.requests()[0];
  EXPECT_EQ(std::memcmp(q.challenge, sc.chall.challenge, FWP_CHALLENGE_LEN), 0);
  EXPECT_EQ(std::memcmp(q.signature, sc.sig.data(), sc.sig.size()), 0) << "decrypted before it is passed on";
  EXPECT_EQ(q.sig_len, 256);
  EXPECT_EQ(q.cert_len, sc.cert.size());

  // The same signature from another address, whose challenge differs.
  challenge_of("10.0.0.8");
  r = run(card_request(sc.sig, sc.cert, "10.0.0.8"));
  EXPECT_EQ(r.result, FWP_AUTH_REFUSED);
  EXPECT_EQ(r.ev.tipo, FWP_EV_USER_REFUSED);
  EXPECT_EQ(r.ev.msg1, "frank");
  EXPECT_EQ(r.ev.msg2, "Origem: 10.0.0.8");
}

// The runner program serves fwtokend by that name from its users file, in a
// process of its own.
TEST_F(CardAuth, RunnerProgramServesFwtokendFromItsUsersFile) {
  // Frees the socket path, which the server in the child process has to bind.
  tokend.stop();
  root.write(TOKEND_USERS_FILE, "# name profile\nfrank remote-staff\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child gets a SIGTERM if the test process dies first, so a crashed run leaves no server
    // behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    const std::string exe = std::string(VK_BINARY_DIR) + "/platform/vk-standins";
    execl(exe.c_str(), exe.c_str(), "--root", root.path().c_str(), "fwtokend", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit ends the child without running the exit handlers it
    // shares with the test process.
    _exit(127);
  }
  // The parent must drop its write end, or the read below would wait forever if the child died
  // without writing.
  close(out[1]);
  char ready[6] = {};
  // Blocks until the child reports that it serves, so the login cannot come before the socket
  // exists.
  EXPECT_EQ(read(out[0], ready, 5), 5);
  close(out[0]);
  EXPECT_STREQ(ready, "ready");

  const SignedCard sc = sign_challenge(root.path(), challenge_of("10.0.0.7"));
  AuthRun r = run(card_request(sc.sig, sc.cert));
  EXPECT_EQ(r.result, FWP_AUTH_OK);
  // The fixture gives frank the profile pki-users, so this value shows that the users file was
  // read.
  EXPECT_STREQ(r.card.profile, "remote-staff");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// fwtokend stops accepting (its listen queue full): the worker gives up
// after the same 120 seconds as for a silent fwtokend, or at once when the
// daemon stops.
TEST_F(CardAuth, AFwtokendThatStopsAcceptingFreesTheWorkerAtTheLimitOrTheStop) {
  tokend.stop();
  StalledListener stalled;
  ASSERT_EQ(stalled.start(vk_root_path(FWTOKEND_SOCK_PATH)), 0);
  // Without a live challenge the login would fail before it tried to connect, and with no event.
  challenge_of("10.0.0.7");
  long moved = 0;
  AuthRun r = run_moving_clock(
      card_request(std::vector<vku8>(8, 1), {}), [] { return true; }, 40, &moved);
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL);
  EXPECT_EQ(r.ev.msg1, "Smart Card");
  EXPECT_GE(moved, 120) << "gave up before the limit";

  // The moved clock has used up the challenge's 120 seconds, so a new one is made for the second
  // login.
  challenges.list.clear();
  challenge_of("10.0.0.7");
  set_stopping(true);
  r = run(card_request(std::vector<vku8>(8, 1), {}));
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL);
  EXPECT_EQ(r.ev.msg1, "Smart Card");
}

TEST_F(CardAuth, BadFieldLengthsAreRefusedWithEvent140) {
  challenge_of("10.0.0.7");
  // 260 is over the 256 bytes of a full signature and 12 is not a whole number of 8-byte blocks;
  // the third row has a good signature length, so its certificate length is what gets refused.
  const struct { vku16 sig_len, cert_len; } cases[] = {{260, 100}, {12, 100}, {8, 3073}, {0xFFFF, 0xFFFF}};
  for (const auto& c : cases) {
    fwpersonad_req_sess q = card_request({}, {});
    // Overwrites the lengths after the request is built, so they no longer describe what the
    // fields hold.
    q.card.sig_len = htons(c.sig_len);
    q.card.cert_len = htons(c.cert_len);
    AuthRun r = run(q);
    EXPECT_EQ(r.result, FWP_AUTH_REFUSED) << c.sig_len;
    EXPECT_EQ(r.ev.tipo, FWP_EV_INVALID_REQUEST) << c.sig_len;
    EXPECT_EQ(r.ev.pri, FWP_PRI_REFUSED);
    EXPECT_EQ(r.ev.msg1, "tamanho dos campos invalido");
    EXPECT_EQ(r.ev.msg2, "Origem: 10.0.0.7");
  }
  EXPECT_TRUE(tokend.requests().empty());
}

TEST_F(CardAuth, LoginWithoutALiveChallengeIsAnInternalError) {
  const std::vector<vku8> sig(64, 1), cert(10, 2);
  AuthRun r = run(card_request(sig, cert));
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL) << "never asked";
  EXPECT_FALSE(r.ev.raised);

  challenge_of("10.0.0.7");
  vk_clock_advance(120);
  // The signature is just filler bytes, so the acceptance is scripted; what is tested is whether
  // the daemon still finds the challenge.
  tokend.script({{FWTOKEND_OK, "frank"}});
  EXPECT_EQ(run(card_request(sig, cert)).result, FWP_AUTH_OK) << "at 120 s the challenge still serves";
  vk_clock_advance(1);
  r = run(card_request(sig, cert));
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL) << "at 121 s it is gone";
  EXPECT_FALSE(r.ev.raised);
  // Only the login at 120 seconds reached fwtokend; the two without a live challenge stopped
  // earlier.
  EXPECT_EQ(tokend.requests().size(), 1u);
}

TEST_F(CardAuth, AnswerTable) {
  const std::string long_name(63, 'n');
  const struct Case {
    TokendStep step;
    int result;
    // 0 means no event. Among the refusals, -1 and 5 raise one naming the user, a bad certificate
    // has its own text, and the statuses 6 and -2 stay silent.
    int event;
    std::string msg1;
  } cases[] = {
      {{FWTOKEND_OK, "gina"}, FWP_AUTH_OK, 0, ""},
      {{FWTOKEND_BAD_CERT, "gina"}, FWP_AUTH_REFUSED, FWP_EV_USER_REFUSED, "Certificado X509 invalido"},
      {{-1, "gina"}, FWP_AUTH_REFUSED, FWP_EV_USER_REFUSED, "gina"},
      {{5, "gina"}, FWP_AUTH_REFUSED, FWP_EV_USER_REFUSED, "gina"},
      {{6, "gina"}, FWP_AUTH_REFUSED, 0, ""},
      {{-2, "gina"}, FWP_AUTH_REFUSED, 0, ""},
      {cut(559), FWP_AUTH_INTERNAL, FWP_EV_PEER_FAILED, "Smart Card"},
      {cut(0), FWP_AUTH_INTERNAL, FWP_EV_PEER_FAILED, "Smart Card"},
      {{FWTOKEND_OK, long_name}, FWP_AUTH_OK, 0, ""},
  };
  // One challenge serves all the rows, so a login does not consume it, whether accepted or
  // refused.
  challenge_of("10.0.0.7");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    tokend.script({c.step});
    AuthRun r = run(card_request(std::vector<vku8>(128, 3), std::vector<vku8>(300, 4)));
    EXPECT_EQ(r.result, c.result) << i;
    EXPECT_EQ(r.ev.raised, c.event != 0) << i;
    if (c.event != 0) {
      EXPECT_EQ(r.ev.tipo, c.event) << i;
      EXPECT_EQ(r.ev.msg1, c.msg1) << i;
    }
    if (c.result == FWP_AUTH_OK) {
      // The session keeps at most 62 characters of the name: the 63 letters of the last row lose
      // one.
      EXPECT_EQ(std::string(r.req.sess.nome), c.step.name.substr(0, 62)) << i;
    }
  }
}

TEST_F(CardAuth, SilentDaemonFor120SecondsOrAStoppingDaemonIsAnInternalError) {
  challenge_of("10.0.0.7");
  tokend.script({held()});
  // Earlier requests are counted first, so the condition below turns true only when this login's
  // request has arrived and its wait has begun.
  const size_t before = tokend.requests().size();
  long moved = 0;
  AuthRun r = run_moving_clock(
      card_request(std::vector<vku8>(8, 1), {}), [&] { return tokend.requests().size() > before; }, 40, &moved);
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL);
  EXPECT_GE(moved, 120) << "the wait lasts 120 seconds";
  // The 120-second limit plus the 40 seconds given to run_moving_clock above.
  EXPECT_LE(moved, 160);
  EXPECT_EQ(r.ev.tipo, FWP_EV_PEER_FAILED);
  EXPECT_EQ(r.ev.msg1, "Smart Card");

  // A stopping daemon ends the wait without the clock moving.
  challenges.list.clear();
  challenge_of("10.0.0.7");
  tokend.script({held()});
  // Set before the login starts, so the worker has to notice it while waiting for the held answer;
  // the clock stands still and cannot end the wait.
  set_stopping(true);
  r = run(card_request(std::vector<vku8>(8, 1), {}));
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL);
  EXPECT_EQ(r.ev.tipo, FWP_EV_PEER_FAILED);

  tokend.stop();
  // Cleared so that the failure below comes from the absent server. The challenge made for the
  // previous login is still live, as the clock was not moved.
  set_stopping(false);
  r = run(card_request(std::vector<vku8>(8, 1), {}));
  EXPECT_EQ(r.result, FWP_AUTH_INTERNAL) << "fwtokend absent";
  EXPECT_EQ(r.ev.msg1, "Smart Card");
}

}  // namespace
