// One pass of fwpersonad's main loop over a real UDP socket: which handler
// or queue each request type reaches, the expiry sweep's cadence on the
// system's clock, and the reload pass a signal starts.  Also the command
// line and the texts of the daemon's events.
#include "personad/fwpersonad_main_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_signals.h"
#include "personad/fwpersonad_units.h"
#include "runtime/sys/vkclock.h"
#include "support/testroot.h"

namespace {

// What the hooks saw; function-pointer hooks cannot capture.
struct Seen {
  std::vector<std::string> handlers;
  int sweeps = 0;
  int reloads = 0;
  // -1 is a value the reload hook is not expected to pass, so a test can tell "never called" from
  // a call with 0 or 1.
  int with_global = -1;
  int sinais = 0, acl = 0, reassociate = 0, auth_global = 0;
};
// Shared by every test in the binary, so the fixture assigns a fresh Seen before each Loop test;
// without that, counts would carry over from one test to the next.
Seen g_seen;

// Each recorder logs the hook that ran, not the request type: a ping and a logout both show up as
// "ping", because the loop sends both to the same hook.
void on_ping(FwpDaemon*, const fwpersonad_request&, const sockaddr_in&, vku32) { g_seen.handlers.push_back("ping"); }
void on_many(FwpDaemon*, const fwpersonad_request&, const sockaddr_in&, vku32) { g_seen.handlers.push_back("many"); }
void on_chall(FwpDaemon*, const fwpersonad_request&, const sockaddr_in&, vku32) { g_seen.handlers.push_back("chall"); }
void on_bind(FwpDaemon*, const fwpersonad_request&, const sockaddr_in&, vku32) { g_seen.handlers.push_back("bind"); }
void on_expire(FwpDaemon*) { ++g_seen.sweeps; }
// Copies the flags as they stand at the moment of the call and clears none of them, so a test can
// check afterwards what the loop had raised when it started the reload pass.
void on_reload(FwpDaemon*, int with_global) {
  const FwpSignalFlags& f = fwpersonad_flags();
  ++g_seen.reloads;
  g_seen.with_global = with_global;
  g_seen.sinais = f.sinais;
  g_seen.acl = f.sinal_acl;
  g_seen.reassociate = f.sinal_reassociate;
  g_seen.auth_global = f.sinal_auth_global;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    // The clock can be moved by a test, so it is reset here and again in TearDown; otherwise
    // seconds added by one test would shift the sweep times of the next.
    vk_clock_reset();
    d = std::make_unique<FwpDaemon>();
    d->se = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks a free one and parallel runs do not collide;
    // getsockname then reads it back into `server`, the address that send() targets.
    ASSERT_EQ(bind(d->se, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof server;
    getsockname(d->se, reinterpret_cast<sockaddr*>(&server), &n);
    client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(fwpersonad_init_locks(&d->locks), 0);
    // The rings without their workers: what the loop queues stays there.
    ASSERT_EQ(fwpersonad_req_queues_init(&d->queues, 2, 64), 0);
    d->hooks.ping = on_ping;
    d->hooks.many_ping = on_many;
    d->hooks.chall_card = on_chall;
    d->hooks.bind_port = on_bind;
    d->hooks.expire = on_expire;
    d->hooks.verifica_sinais = on_reload;
    // An upper limit only: tests that send first have a datagram already queued on the socket, so
    // the pass need not sit out the two seconds.
    d->wait_ms = 2000;
    fwpersonad_wait_mask(&wait_mask);
  }
  void TearDown() override {
    destroy_req_threads(&d->queues);
    fwpersonad_destroy_locks(&d->locks);
    close(d->se);
    close(client);
    vk_clock_reset();
  }

  // Builds one signed datagram and queues it on the daemon's socket. An ASSERT failing in here
  // leaves only this helper, not the calling test.
  void send(vku8 tipo, std::vector<vku8> payload, size_t extra = 0) {
    fwpersonad_header h{};
    h.versao = 2;
    h.tipo_req = tipo;
    h.ip_dst = htonl(0x0A000001);
    // Signed over the payload alone, before `extra` is appended, so the digest holds only if the
    // loop cuts the datagram to the type's length before checking it.
    fwpersonad_sign_header(&h, payload.data(), payload.size());
    std::vector<vku8> dgram(reinterpret_cast<vku8*>(&h), reinterpret_cast<vku8*>(&h) + sizeof h);
    dgram.insert(dgram.end(), payload.begin(), payload.end());
    dgram.resize(dgram.size() + extra, 0xEE);
    ASSERT_EQ(sendto(client, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
              static_cast<ssize_t>(dgram.size()));
  }

  TestRoot root;
  std::unique_ptr<FwpDaemon> d;
  sockaddr_in server{};
  int client = -1;
  sigset_t wait_mask;
};

TEST_F(Loop, EachRequestTypeReachesItsHandlerOrAWorkersRing) {
  // The version-2 records carry `many` in network order at their offset 648.
  auto v2 = [](size_t len, vku32 many_wire) {
    // The 0x11 filler is nonzero, so a `many` read from the wrong offset would come out as 1 and
    // fail the case that expects 0.
    std::vector<vku8> p(len, 0x11);
    std::memcpy(p.data() + offsetof(fwpersonad_req_v2, many), &many_wire, sizeof many_wire);
    return p;
  };
  // One datagram and its expected outcome. The version-2 case with 0x100 has wire bytes 00 00 01
  // 00 and expects 1: any nonzero value means multi-user, and looking at the last byte alone would
  // give 0.
  struct Case {
    vku8 tipo;
    std::vector<vku8> payload;
    size_t extra;         // bytes past the type's length, cut off
    const char* handler;  // a handler the loop runs itself, or null
    int queued_many;      // a queued request's multi-user choice; -1: none queued
    vku8 is_card, sec;
  } cases[] = {
      {FWP_REQ_PING, std::vector<vku8>(28, 1), 0, "ping", -1, 0, 0},
      {FWP_REQ_LOGOUT, std::vector<vku8>(28, 1), 9, "ping", -1, 0, 0},
      {FWP_REQ_MANY_PING, std::vector<vku8>(32, 1), 0, "many", -1, 0, 0},
      {FWP_REQ_MANY_LOGOUT, std::vector<vku8>(32, 1), 0, "many", -1, 0, 0},
      {FWP_REQ_CHALL_CARD, {}, 0, "chall", -1, 0, 0},
      {FWP_REQ_BIND_PORT, std::vector<vku8>(32, 1), 0, "bind", -1, 0, 0},
      {FWP_REQ_SESS, std::vector<vku8>(128, 2), 0, nullptr, 0, 0, 0},
      {FWP_REQ_MANY_SESS, std::vector<vku8>(128, 2), 48, nullptr, 1, 0, 0},
      {FWP_REQ_CARD_SESS, std::vector<vku8>(3460, 0), 0, nullptr, 0, 1, 0},
      {FWP_REQ_MANY_CARD_SESS, std::vector<vku8>(3460, 0), 0, nullptr, 1, 1, 0},
      {FWP_REQ_SESS_V2, v2(656, htonl(0)), 0, nullptr, 0, 0, 1},
      {FWP_REQ_SESS_V2, v2(656, htonl(0x100)), 0, nullptr, 1, 0, 1},
      {FWP_REQ_CARD_SESS_V2, v2(3992, htonl(1)), 0, nullptr, 1, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.tipo));
    // All cases run on one daemon, so the log is emptied for each; the ring needs no such step
    // because the take below removes what was queued.
    g_seen.handlers.clear();
    send(k.tipo, k.payload, k.extra);
    fwpersonad_main_loop(d.get(), &wait_mask);
    if (k.handler != nullptr)
      EXPECT_EQ(g_seen.handlers, std::vector<std::string>{k.handler});
    else
      EXPECT_TRUE(g_seen.handlers.empty());
    fwpersonad_req_sess got;
    const int ring = fwpersonad_req_take(&d->queues, 0, &got);
    // For types served by a hook the ring must have stayed empty, and `got` was never filled in,
    // so the field checks are skipped.
    if (k.queued_many < 0) {
      EXPECT_EQ(ring, -1);
      continue;
    }
    // Two rings exist and either may hold the request; the test does not depend on how the loop
    // chooses between them.
    ASSERT_GE(ring, 0);
    EXPECT_EQ(got.many, k.queued_many);
    EXPECT_EQ(got.is_card, k.is_card);
    EXPECT_EQ(got.sec, k.sec);
    EXPECT_EQ(got.version, 2);
    EXPECT_EQ(got.ip_dst, htonl(0x0A000001));
    EXPECT_EQ(got.s, d->se);
    // Compares only the leading bytes that `sess` covers, which shows that the payload was copied
    // from its start, right after the header.
    EXPECT_EQ(std::memcmp(&got.sess, k.payload.data(), sizeof got.sess), 0);
  }
}

TEST_F(Loop, RequestsOfTheWrongLengthOrDigestReachNothing) {
  std::vector<vku8> ping(28, 1);
  // send() signs these 27 bytes correctly, so the length is the only thing that can get the
  // request refused.
  send(FWP_REQ_PING, std::vector<vku8>(27, 1));  // one byte short
  fwpersonad_main_loop(d.get(), &wait_mask);
  fwpersonad_header h{};
  h.tipo_req = FWP_REQ_PING;
  std::vector<vku8> bad(reinterpret_cast<vku8*>(&h), reinterpret_cast<vku8*>(&h) + sizeof h);
  bad.insert(bad.end(), ping.begin(), ping.end());  // digest left zero
  // 52 is the 24-byte header plus the 28-byte ping payload, so here the length is right.
  ASSERT_EQ(sendto(client, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 52);
  fwpersonad_main_loop(d.get(), &wait_mask);
  // Ten bytes do not even fill the 24-byte header.
  ASSERT_EQ(sendto(client, bad.data(), 10, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 10);
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_TRUE(g_seen.handlers.empty());
  // Each pass took its datagram: the next one is served at once.
  send(FWP_REQ_PING, ping);
  // A single pass is enough only if the three refused datagrams have left the socket; one still
  // queued would be read here in place of the good ping.
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.handlers, std::vector<std::string>{"ping"});
}

TEST_F(Loop, SweepsOnTheFirstPassThenOnceEvery120Seconds) {
  // With nothing to receive, each pass returns at once, and time moves only through
  // vk_clock_advance.
  d->wait_ms = 0;
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.sweeps, 1);
  fwpersonad_main_loop(d.get(), &wait_mask);
  // 119 seconds after the first sweep is still too early; the one second added below makes 120,
  // and the second sweep runs.
  vk_clock_advance(119);
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.sweeps, 1);
  vk_clock_advance(1);
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.sweeps, 2);
  // A busy socket does not put the sweep off.
  vk_clock_advance(600);
  send(FWP_REQ_PING, std::vector<vku8>(28, 1));
  // 600 seconds cover five periods, yet the count rises by just one: missed sweeps are not made
  // up.
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.sweeps, 3);
}

TEST_F(Loop, ASignalEndsTheWaitAndRunsThePendingReloads) {
  ASSERT_EQ(fwpersonad_block_signals(nullptr), 0);
  ASSERT_EQ(fwpersonad_install_signals(), 0);
  fwpersonad_wait_mask(&wait_mask);
  d->hooks.verifica_sinais = on_reload;
  // Long enough that a signal failing to end the wait shows up as a test stalled for a minute.
  d->wait_ms = 60000;

  // SIGALRM has no flag of its own: the reload pass runs with only the generic one.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGALRM), 0);
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.reloads, 1);
  EXPECT_EQ(g_seen.with_global, 1);
  EXPECT_EQ(g_seen.sinais, 1);
  EXPECT_EQ(g_seen.acl + g_seen.reassociate + g_seen.auth_global, 0);

  // The daemon's own reload unit consumes the flags it serves.
  FwpHooks units;
  fwpersonad_plug_units(&units);
  // Only the reload hook is replaced; the other hooks stay the recorders from SetUp.
  d->hooks.verifica_sinais = units.verifica_sinais;
  d->conf.locks = &d->locks;
  ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
  // Both signals are pending before the single pass below, so one pass has to serve the two of
  // them, along with whatever flag on_reload left raised.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  fwpersonad_main_loop(d.get(), &wait_mask);
  const FwpSignalFlags& f = fwpersonad_flags();
  EXPECT_EQ(f.sinais + f.sinal_acl + f.sinal_auth_global + f.sinal_reassociate, 0);
  // Neither SIGHUP nor SIGUSR1 asks the daemon to stop.
  EXPECT_EQ(f.deve_encerrar, 0);
}

// Datagrams that keep coming are taken without waiting, but the wait (the
// only moment signals come in) still comes every FWPERSONAD_BURST passes.
TEST_F(Loop, ABusySocketStillLetsTheSignalsIn) {
  ASSERT_EQ(fwpersonad_block_signals(nullptr), 0);
  ASSERT_EQ(fwpersonad_install_signals(), 0);
  fwpersonad_wait_mask(&wait_mask);
  d->hooks.verifica_sinais = on_reload;
  // One datagram for the first pass, up to FWPERSONAD_BURST for the loop below, and one left over
  // for the last pass of the test.
  const int n = FWPERSONAD_BURST + 2;
  for (int i = 0; i < n; ++i) send(FWP_REQ_PING, std::vector<vku8>(28, 1));
  fwpersonad_main_loop(d.get(), &wait_mask);  // waits, takes the first
  // Raised just after a pass that waited, so the signal has the longest stretch of passes without
  // a wait ahead of it.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGALRM), 0);
  int passes = 1;
  // The bound on `passes` ends the loop if the reload never comes, and the checks below then
  // report it.
  while (g_seen.reloads == 0 && passes < n) {
    fwpersonad_main_loop(d.get(), &wait_mask);
    ++passes;
  }
  EXPECT_EQ(g_seen.reloads, 1);
  EXPECT_LE(passes, FWPERSONAD_BURST + 1);
  // Every pass took one datagram, the one that waited included.
  EXPECT_EQ(g_seen.handlers.size(), static_cast<size_t>(passes));
  fwpersonad_main_loop(d.get(), &wait_mask);
  EXPECT_EQ(g_seen.handlers.size(), static_cast<size_t>(passes + 1));
}

TEST(Startup, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    int rc;
    bool single;
  } cases[] = {
      {{"fwpersonad"}, 0, false},
      {{"fwpersonad", "single"}, 0, true},
      {{"fwpersonad", "single", "extra"}, 0, true},
      {{"fwpersonad", "multi"}, PROF_ERRO_PAR, false},
      {{"fwpersonad", "SINGLE"}, PROF_ERRO_PAR, false},
      {{"fwpersonad", ""}, PROF_ERRO_PAR, false},
  };
  for (Case& k : cases) {
    // Starts as the opposite of the expected value, so the check passes only if the function
    // writes it, on the error paths too.
    bool single = !k.single;
    EXPECT_EQ(fwpersonad_args(static_cast<int>(k.args.size()), const_cast<char**>(k.args.data()), &single), k.rc)
        << k.args.size();
    EXPECT_EQ(single, k.single);
  }
}

TEST(Events, CommitFailureTexts) {
  EXPECT_EQ(fwpersonad_commit_text(1, -32, 4), "st: 1 num: -32 errno: 4");
  // This status gets a fixed message that carries only the second argument; the 43 and the 11 do
  // not appear in it.
  EXPECT_EQ(fwpersonad_commit_text(43, -21, 11),
            "Cluster alem da capacidade: nao foi possivel replicar alguma informacao. - -21");
  // Each number prints as 11 characters, the widest an int can be, so this bounds the text's
  // length for extreme values.
  EXPECT_LE(fwpersonad_commit_text(-2147483647, -2147483647, -2147483647).size(), 99u);
}

}  // namespace
