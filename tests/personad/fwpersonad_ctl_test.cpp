// Keep-alives, logouts and port bindings handled in process against a
// session table the test fills, with the kernel and fwledgerd stand-ins on
// a sandbox root, a listener socket for the removal notices and a real UDP
// socket receiving the raw answers.  The requests are built, and the answers
// read, by the independent test client.
#include "personad/fwpersonad_ctl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/sys/vkclock.h"
#include "store/kernel/fwclcarg.h"
#include "support/testroot.h"

namespace {

// One serial for the whole suite: add_session puts it in the table entry and also passes it to the
// kernel login, so both sides name the same profile version.
constexpr vku32 kSerial = 11;
// The addition is done in host order, before htonl, so it moves the last octet: 0x7F000001 + 1 is
// 127.0.0.2.
const vku32 kOwn = htonl(INADDR_LOOPBACK);           // 127.0.0.1, the sessions' address
const vku32 kHost = htonl(INADDR_LOOPBACK + 1);      // 127.0.0.2, a listed authenticator host
const vku32 kStranger = htonl(INADDR_LOOPBACK + 2);  // 127.0.0.3, listed nowhere

// A UDP socket on one loopback address, standing for a client.
struct Peer {
  // The port is left at zero, so bind picks a free one and getsockname writes it back into addr.
  // Tests pass that addr as the sender of a request, and the answer to it is then read from this
  // socket.
  explicit Peer(vku32 ip) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t n = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
  }
  ~Peer() { close(fd); }
  // The next sound answer within `ms`: 0, or -1.
  int take(PersonaReply* out, int ms) const {
    vku8 buf[2048];
    pollfd p{fd, POLLIN, 0};
    // Datagrams that persona_parse_reply rejects are skipped. The limit applies to each poll and
    // not to the whole call, so every skipped datagram starts a new wait of `ms`.
    while (poll(&p, 1, ms) == 1) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0 && persona_parse_reply(buf, static_cast<size_t>(n), out) == 0) return 0;
    }
    return -1;
  }
  int fd = -1;
  sockaddr_in addr{};
};

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, before d is made. TearDown takes a null d as the sign
    // that there is nothing to undo.
    if (geteuid() != 0) GTEST_SKIP() << "the answers leave through a raw socket and fwledgerd serves only root";
    vk_clock_reset();
    prof_st_id_reset();
    std::filesystem::create_directories(root / "/vekmar/config/firewall");
    std::filesystem::create_directories(root / "/vekmar/bin/firewall/run");
    ASSERT_EQ(kernel.start(root.path()), 0);
    // fwledgerd has to be listening before fwpersonad_open_cluster below, which registers the
    // cluster states with it.
    ASSERT_EQ(ledger.start(root.path()), 0);
    ASSERT_EQ(fw_init(), 0);
    d = std::make_unique<FwpDaemon>();
    ASSERT_EQ(fwpersonad_init_locks(&d->locks), 0);
    ASSERT_EQ(fwpersonad_init_sessoes(&d->sessoes, kTable), 0);
    ASSERT_EQ(init_notify_addrs(&d->notify, &d->locks.rwlock_notify_addrs), 0);
    d->rs = fwpersonad_open_raw();
    ASSERT_GE(d->rs, 0);
    d->pid_main_thread = getpid();
    ASSERT_EQ(fwpersonad_open_cluster(d.get()), 0);
    fwpersonad_auth host{};
    host.ip[0] = kHost;
    d->conf.auths.hosts.push_back(host);

    listener_path = root / "/run/listener";
    // A datagram socket keeps each notice whole, so one recv in notices() yields one record. It is
    // bound before its path is added to the list of addresses to notify.
    listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", listener_path.c_str());
    std::filesystem::create_directories(root / "/run");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(add_unixpath(&d->notify, listener_path.c_str()), 0);
  }
  void TearDown() override {
    // The clock is put back even for a skipped test, because it is shared by the process and the
    // port test moves it forward.
    vk_clock_reset();
    if (!d) return;
    // Sessions left in the table go with their port lists.
    while (d->sessoes.n_sess > 0) {
      // Taking the first session of the first entry each time needs no index that a removal could
      // shift; the loop ends when n_sess reaches zero.
      fwpersonad_indice* e = &d->sessoes.entries[0];
      fwpersonad_remove_sessao(&d->sessoes, e, &e->sessao[0]);
    }
    // A failed assertion ends SetUp early with d already made, so the descriptors are tested
    // before they are closed. The locks are destroyed only after the notify list, which was set up
    // with a pointer to one of them.
    if (d->s_st >= 0) confl_close_st_ex(d->s_st, d->pid_main_thread);
    if (d->rs >= 0) close(d->rs);
    free_notify_addrs(&d->notify);
    fwpersonad_destroy_locks(&d->locks);
    if (listener >= 0) close(listener);
    fw_close();
    ledger.stop();
    kernel.stop();
  }

  // A logged-in session, as a login leaves it in the table and the kernel.
  fwpersonad_sessao* add_session(bool many, const char* user, vku32 user_num) {
    // `many` sets three things that must agree: the flag in this request, the session's request
    // type, and the kernel profile type derived from that type at the end.
    fwpersonad_request_sessao rq{kOwn, kOwn, many ? FWPERSONAD_MULTI_USER : 0, user, nullptr};
    if (fwpersonad_request_session(&d->sessoes, &rq) != 0) return nullptr;
    fwpersonad_sessao* s = rq.sessao;
    fwpersonad_set_req_type(s, many ? APROF_REQ_MULTIPLE : APROF_REQ_NORMAL);
    s->prof = 1;
    s->prof_serial = kSerial;
    s->user_num = user_num;
    // A logout names this id as the state it cancels, so each session needs one of its own.
    s->st_id = prof_get_new_st_id();
    std::snprintf(s->nome, sizeof s->nome, "%s", user);
    std::snprintf(s->domain, sizeof s->domain, "local");
    std::snprintf(s->perfil, sizeof s->perfil, "P1");
    // Seven bytes are the five letters, the written NUL and the literal's own NUL, so the list of
    // groups ends with an empty name.
    std::memcpy(s->u.groups, "staff\0", 7);
    // The requests are signed with the same kSecret; without this copy every digest check on the
    // session would fail.
    std::memcpy(s->secret, kSecret, sizeof kSecret);
    fw_login_perfil(kOwn, kSerial, user_num, "staff", fw_get_kern_prof_type(s->req_type));
    return s;
  }

  fwpersonad_sessao* session(vku32 user_num = 0) {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    // Zero looks up by address alone, which suits single-user sessions; any other number, in host
    // order, picks one user at the address. No lock is taken here, and the pointer is dead once
    // the session is removed.
    const int r = user_num == 0 ? fwpersonad_procura_sessao_ip(&d->sessoes, &s, &e, kOwn)
                                : fwpersonad_procura_sessao_user(&d->sessoes, &s, &e, kOwn, user_num);
    return r == 0 ? s : nullptr;
  }

  // Sends a keep-alive or logout built by the client, as from `from`.
  int send_ctl(vku8 tipo, const PersonaControl& c, const Peer& from, bool spoil = false) {
    std::vector<vku8> p = PersonaClient::control_payload(tipo, kSecret, c);
    // Two bytes follow the digest in these messages, hence size - 3. Everything else stays valid,
    // so a refusal can only come from the digest.
    if (spoil) p[p.size() - 3] ^= 1;  // the digest's last byte
    // The single-user types travel in the shorter record and go to valida_ctl; the multi-user ones
    // use the extended record and valida_ctl_ex. The bytes are copied into a real object, which
    // avoids reading a struct from an unaligned buffer.
    if (tipo == FWP_REQ_PING || tipo == FWP_REQ_LOGOUT) {
      fwpersonad_ctl ctl;
      std::memcpy(&ctl, p.data(), sizeof ctl);
      return valida_ctl(d.get(), 2, tipo, ctl, from.addr, kOwn);
    }
    fwpersonad_ctl_ex ctl;
    std::memcpy(&ctl, p.data(), sizeof ctl);
    return valida_ctl_ex(d.get(), 2, tipo, ctl, from.addr, kOwn);
  }

  int send_port(const PersonaControl& c, vku16 port, vku8 protocol, bool spoil = false) {
    std::vector<vku8> p = PersonaClient::port_payload(kSecret, c, port, protocol);
    // In a port record the digest comes last, so here it is the final byte that is flipped.
    if (spoil) p.back() ^= 1;
    fwpersonad_port_ctl rec;
    std::memcpy(&rec, p.data(), sizeof rec);
    return valida_port_ctl(d.get(), rec, own.addr);
  }

  // The state changes committed with number `st`, once `n` have come.
  std::vector<LedgerCommit> commits(vki32 st, size_t n) {
    std::vector<LedgerCommit> out;
    // Commits may arrive after the call that caused them has returned, so this polls for up to
    // 2000 x 5 ms, about 10 seconds. On a timeout it returns what there is, so callers must check
    // the size.
    for (int i = 0; i < 2000; ++i) {
      out.clear();
      for (const LedgerCommit& c : ledger.commits())
        if ((c.head.st & ~CONFL_ST_NO_WAIT) == st) out.push_back(c);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  static fwpersonad_st_simple simple_of(const LedgerCommit& c) {
    fwpersonad_st_simple st{};
    // A commit shorter than the struct leaves the remaining fields zero, and a longer one is cut
    // to fit.
    std::memcpy(&st, c.data.data(), std::min(c.data.size(), sizeof st));
    return st;
  }

  // The removal notices that reached the listener.
  std::vector<fwpersonad_addr_nfy> notices() {
    std::vector<fwpersonad_addr_nfy> out;
    // The queue is drained without waiting, so a second call returns only notices sent since the
    // first.
    fwpersonad_addr_nfy n{};
    while (recv(listener, &n, sizeof n, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof n)) out.push_back(n);
    return out;
  }

  static constexpr vku32 kTable = 64;
  static constexpr vku8 kSecret[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  TestRoot root;
  KernelStandIn kernel;
  LedgerStandIn ledger;
  std::unique_ptr<FwpDaemon> d;
  std::string listener_path;
  int listener = -1;
  Peer own{kOwn};
  Peer host{kHost};
  Peer stranger{kStranger};
};

// The sequence rule, the digest and the address a message may name, one
// keep-alive after another on one session.
TEST_F(Control, KeepAlivesMoveOnlyForwardAndOnlyFromTheirSession) {
  ASSERT_NE(add_session(false, "alice", 7), nullptr);
  struct Step {
    const char* what;
    const Peer* from;
    vku32 ip_src;
    vku32 seq;
    bool spoil;
    int want;
  };
  // Each step builds on the number left by those before it: 5 is taken, 5 again passes only from
  // the session's own address, 6 moves on, and 4 is then too low. The last two steps carry 9,
  // which would be high enough, so only the digest or the sender can be the reason for their
  // refusal.
  const Step steps[] = {
      {"first", &own, 0, 5, false, FWP_CTL_DONE},
      {"retransmitted from its address", &own, kOwn, 5, false, FWP_CTL_DONE},
      {"equal number relayed by a host", &host, kOwn, 5, false, FWP_CTL_REFUSED},
      {"higher number relayed by a host", &host, kOwn, 6, false, FWP_CTL_DONE},
      {"lower number", &own, 0, 4, false, FWP_CTL_REFUSED},
      {"wrong digest", &own, 0, 9, true, FWP_CTL_REFUSED},
      {"naming the address from an unlisted host", &stranger, kOwn, 9, false, FWP_CTL_REFUSED},
  };
  int accepted = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    PersonaControl c;
    c.ip_src = st.ip_src;
    c.seq = st.seq;
    EXPECT_EQ(send_ctl(FWP_REQ_PING, c, *st.from, st.spoil), st.want);
    PersonaReply r;
    // An expected answer gets a generous 5 seconds, which a passing test does not use up; expected
    // silence costs the full 100 ms each time.
    const bool answered = st.from->take(&r, st.want == FWP_CTL_DONE ? 5000 : 100) == 0;
    ASSERT_EQ(answered, st.want == FWP_CTL_DONE);
    if (!answered) continue;
    ++accepted;
    PersonaControl got;
    EXPECT_EQ(PersonaClient::read_control_reply(r, FWP_REQ_PING, kSecret, &got), 0) << "answer signed with the secret";
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.seq, st.seq);
    EXPECT_EQ(got.ip_src, st.ip_src);
  }
  ASSERT_NE(session(), nullptr);
  EXPECT_EQ(session()->seq, 6u);
  // Three steps are accepted: the first, its retransmission and the 6. A retransmission therefore
  // refreshes the kernel and is replicated like any other keep-alive.
  EXPECT_EQ(kernel.profile(kOwn, 7)->refreshes, accepted);

  const std::vector<LedgerCommit> pings = commits(FWP_ST_PING, accepted);
  ASSERT_EQ(pings.size(), static_cast<size_t>(accepted));
  for (const LedgerCommit& c : pings) {
    EXPECT_EQ(c.data.size(), 12u);
    // A keep-alive cancels no earlier state, whereas a logout cancels the login.
    EXPECT_EQ(c.head.st_cancel, 0);
    EXPECT_EQ(simple_of(c).ip, kOwn);
    EXPECT_EQ(simple_of(c).user_num, 7u);
  }
  EXPECT_EQ(simple_of(pings.back()).seq, 6u);
}

// Keep-alives take the table's read side: they are served while another
// reader holds the table and run at once with each other, the sequence rule
// holding across them; a logout waits for the readers to go.
TEST_F(Control, KeepAlivesShareTheTableAndLogoutsWaitForIt) {
  ASSERT_NE(add_session(false, "alice", 7), nullptr);
  // This thread keeps its read lock until just before the logout thread is joined, so everything
  // in between runs beside a reader.
  ASSERT_EQ(pthread_rwlock_rdlock(&d->locks.rwlock), 0);
  PersonaControl c;
  c.seq = 1;
  EXPECT_EQ(send_ctl(FWP_REQ_PING, c, own), FWP_CTL_DONE) << "served beside another reader";

  // Numbers 2..kN from several threads at once, each sent twice from the
  // session's own address (an equal number from there is a retransmission).
  constexpr int kThreads = 6, kPerThread = 40, kN = kThreads * kPerThread + 1;
  std::atomic<int> done{0}, refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PersonaControl k;
        // The numbers are dealt out in turn: i = 0, t = 0 gives 2, and i = 39, t = 5 gives 2 + 234
        // + 5 = 241, which is kN. Each number belongs to exactly one thread.
        k.seq = static_cast<vku32>(2 + i * kThreads + t);
        for (int twice = 0; twice < 2; ++twice) (send_ctl(FWP_REQ_PING, k, own) == FWP_CTL_DONE ? done : refused)++;
      }
    });
  for (std::thread& t : senders) t.join();
  // 240 numbers sent twice make 480 results. How they split depends on scheduling, since a number
  // is refused once another thread has got past it, so only the sum is exact.
  EXPECT_EQ(done + refused, 2 * (kN - 1));
  EXPECT_GT(done.load(), 0);
  // 241 is taken whenever it arrives, as nothing higher is sent, and nothing lower is taken after
  // it. The senders held only the shared side of the lock, so the field is read as an atomic.
  EXPECT_EQ(std::atomic_ref<vku32>(session()->seq).load(), static_cast<vku32>(kN))
      << "the highest number is the last one taken, whatever the order";

  std::atomic<int> logout{-1};
  std::thread out([&] {
    PersonaControl k;
    // 242 is above the last number taken, so the sequence rule lets it through and only the lock
    // can hold the logout back.
    k.seq = kN + 1;
    logout = send_ctl(FWP_REQ_LOGOUT, k, own);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logout.load(), -1) << "a logout ends the session only with the table to itself";
  // The unlock must come before the join, or this thread would wait for a logout that is itself
  // waiting for this thread's read lock.
  pthread_rwlock_unlock(&d->locks.rwlock);
  out.join();
  EXPECT_EQ(logout.load(), FWP_CTL_DONE);
  EXPECT_EQ(session(), nullptr);
  EXPECT_FALSE(kernel.profile(kOwn, 7).has_value());
}

TEST_F(Control, NoSessionIsAnsweredWithStatusOneAndTheClientsDigest) {
  for (vku8 tipo : {FWP_REQ_PING, FWP_REQ_LOGOUT, FWP_REQ_MANY_PING}) {
    SCOPED_TRACE(int{tipo});
    PersonaControl c;
    c.seq = 3;
    c.user_num = htonl(9);
    EXPECT_EQ(send_ctl(tipo, c, own), FWP_CTL_NO_SESSION);
    PersonaReply r;
    ASSERT_EQ(own.take(&r, 5000), 0);
    PersonaControl got;
    // The reader returns 1 here, against 0 for an answer signed with the session's secret.
    EXPECT_EQ(PersonaClient::read_control_reply(r, tipo, kSecret, &got), 1);
    EXPECT_EQ(got.status, 1);
    // Building the payload again from the same fields gives the same bytes. The last 18 are the 16
    // of the digest and the two after it; with no session there is no stored secret to sign a new
    // digest with.
    const std::vector<vku8> sent = PersonaClient::control_payload(tipo, kSecret, c);
    EXPECT_TRUE(std::equal(sent.end() - 18, sent.end(), r.payload.end() - 18)) << "the request's digest echoed";
  }
  EXPECT_TRUE(ledger.commits().empty());
}

// Types 5 and 6 serve single-user addresses, 15, 16 and 18 multi-user ones;
// the wrong kind changes nothing.
TEST_F(Control, WrongKindOfAddressIsRefused) {
  struct Case {
    bool many_session;
    vku8 tipo;
  };
  for (const Case& k : {Case{true, FWP_REQ_PING}, Case{true, FWP_REQ_LOGOUT}, Case{false, FWP_REQ_MANY_PING},
                        Case{false, FWP_REQ_MANY_LOGOUT}, Case{false, FWP_REQ_BIND_PORT}}) {
    SCOPED_TRACE(int{k.tipo});
    ASSERT_NE(add_session(k.many_session, "alice", 7), nullptr);
    PersonaControl c;
    // Sequence, user number and secret would all suit the session (1 is above its 0), which leaves
    // the kind of address as the only ground for refusal.
    c.seq = 1;
    c.user_num = htonl(7);
    const int r = k.tipo == FWP_REQ_BIND_PORT ? send_port(c, 8080, 6) : send_ctl(k.tipo, c, own);
    EXPECT_EQ(r, FWP_CTL_REFUSED);
    fwpersonad_sessao* s = session(k.many_session ? 7 : 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seq, 0u);
    EXPECT_EQ(s->tcp_ports, nullptr);
    PersonaReply none;
    EXPECT_EQ(own.take(&none, 100), -1);
    // The next case needs the address free, perhaps for the other kind of session. The table holds
    // just this one, so its entry is the first.
    fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], s);
  }
  EXPECT_TRUE(ledger.commits().empty());
}

// A logout ends the session everywhere, unless a tunnel service also holds
// the address: then the kernel keeps it logged in and the session keeps its
// state id, but the cluster still learns of the logout.
TEST_F(Control, LogoutEndsTheSessionUnlessATunnelHoldsIt) {
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "tunnel-held" : "plain");
    fwpersonad_sessao* s = add_session(false, "alice", 7);
    ASSERT_NE(s, nullptr);
    // The id is copied now because the plain logout removes the session, after which s must not be
    // read.
    const vku32 st_id = s->st_id;
    if (tunnel) s->n_crypt = 1;
    PersonaControl c;
    c.seq = 2;
    ASSERT_EQ(send_ctl(FWP_REQ_LOGOUT, c, own), FWP_CTL_DONE);
    PersonaReply r;
    ASSERT_EQ(own.take(&r, 5000), 0);
    PersonaControl got;
    EXPECT_EQ(PersonaClient::read_control_reply(r, FWP_REQ_LOGOUT, kSecret, &got), 0);

    EXPECT_EQ(kernel.profile(kOwn, 7).has_value(), tunnel);
    EXPECT_EQ(prof_st_id_used(st_id), tunnel);
    const std::vector<fwpersonad_addr_nfy> told = notices();
    if (tunnel) {
      ASSERT_NE(session(), nullptr);
      EXPECT_EQ(session()->prof, 0);
      EXPECT_TRUE(told.empty());
      // What the tunnel keeps is no longer this client's to keep alive.
      c.seq = 3;
      // The tunnel's session is still in the table, but its prof is 0, so the client is answered
      // as if it had none.
      EXPECT_EQ(send_ctl(FWP_REQ_PING, c, own), FWP_CTL_NO_SESSION);
      EXPECT_EQ(own.take(&r, 5000), 0);
    } else {
      EXPECT_EQ(session(), nullptr);
      EXPECT_EQ(d->sessoes.n_logins, 0u);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].added, 0);
      EXPECT_EQ(told[0].ip, kOwn);
      EXPECT_STREQ(told[0].profile, "P1");
    }
    // Both rounds share one ledger, so the second waits for two logouts and looks at the last; the
    // first belongs to the plain round.
    const std::vector<LedgerCommit> out = commits(FWP_ST_LOGOUT, tunnel ? 2 : 1);
    ASSERT_EQ(out.size(), tunnel ? 2u : 1u);
    const LedgerCommit& last = out.back();
    EXPECT_EQ(last.data.size(), 12u);
    EXPECT_EQ(last.head.st_cancel, FWP_ST_LOGIN);
    // The logout withdraws the replicated login by its state id, which is the one saved before the
    // request.
    EXPECT_EQ(last.head.st_cancel_id, st_id);
    EXPECT_EQ(simple_of(last).seq, 2u);
    EXPECT_EQ(simple_of(last).user_num, 7u);
  }
}

TEST_F(Control, MultiUserLogoutTakesOneUserAndTheLastTakesTheAddress) {
  ASSERT_NE(add_session(true, "alice", 7), nullptr);
  ASSERT_NE(add_session(true, "bob", 8), nullptr);
  PersonaControl c;
  c.seq = 1;
  c.user_num = htonl(7);
  ASSERT_EQ(send_ctl(FWP_REQ_MANY_LOGOUT, c, own), FWP_CTL_DONE);
  PersonaReply r;
  ASSERT_EQ(own.take(&r, 5000), 0);
  PersonaControl got;
  EXPECT_EQ(PersonaClient::read_control_reply(r, FWP_REQ_MANY_LOGOUT, kSecret, &got), 0);
  EXPECT_EQ(got.user_num, htonl(7));
  EXPECT_EQ(session(7), nullptr);
  ASSERT_NE(session(8), nullptr);
  EXPECT_FALSE(kernel.profile(kOwn, 7).has_value());
  EXPECT_TRUE(kernel.profile(kOwn, 8).has_value());

  // The sequence number stays at 1 and is still accepted, because each user's session counts from
  // its own zero.
  c.user_num = htonl(8);
  ASSERT_EQ(send_ctl(FWP_REQ_MANY_LOGOUT, c, own), FWP_CTL_DONE);
  EXPECT_EQ(d->sessoes.n_sess, 0u);
  EXPECT_TRUE(kernel.profiles().empty());
}

// A binding reaches the kernel and lives 15 seconds in the table, where the
// who-is service looks a port up; a forged one changes nothing.
TEST_F(Control, PortBindingReachesTheKernelAndLivesFifteenSeconds) {
  ASSERT_NE(add_session(true, "alice", 7), nullptr);
  ASSERT_NE(add_session(true, "bob", 8), nullptr);
  PersonaControl c;
  c.user_num = htonl(8);
  // The forged binding comes first, while bob has no ports, so a null list proves that nothing was
  // stored.
  EXPECT_EQ(send_port(c, 8080, 6, true), FWP_CTL_REFUSED);
  EXPECT_EQ(session(8)->tcp_ports, nullptr);
  c.user_num = htonl(99);
  EXPECT_EQ(send_port(c, 8080, 6), FWP_CTL_NO_SESSION);
  c.user_num = htonl(8);
  ASSERT_EQ(send_port(c, 8080, 6), FWP_CTL_DONE);
  ASSERT_EQ(send_port(c, 5353, 17), FWP_CTL_DONE);

  const std::optional<KernelProfile> k = kernel.profile(kOwn, 8);
  ASSERT_TRUE(k.has_value());
  // Each pair is protocol and port: 6 is TCP and 17 is UDP, with the port in network order. The
  // empty list checked for alice shows that a binding goes to one user and not to the whole
  // address.
  const std::vector<std::pair<int, int>> want = {{6, htons(8080)}, {17, htons(5353)}};
  EXPECT_EQ(k->ports, want);
  EXPECT_TRUE(kernel.profile(kOwn, 7)->ports.empty());

  fwpersonad_port_ctl probe{};
  probe.port = htons(8080);
  probe.protocol = 6;
  struct Step {
    long advance;
    int want;
  };
  // The advances add up: after 14 seconds the port is still found, and 2 more make 16, past the
  // 15-second life. The test clock is moved, so no real time passes.
  for (const Step& st : {Step{14, 0}, Step{2, PROF_DIDNT_FIND_PORT}}) {
    vk_clock_advance(st.advance);
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    EXPECT_EQ(fwpersonad_procura_sessao_port(&d->sessoes, &s, &e, kOwn, &probe), st.want)
        << "after " << st.advance << " s more";
    // s is set only by a successful lookup, so it is read only in that case. User 8 shows that the
    // port picks bob out of the two users at one address.
    if (st.want == 0) {
      EXPECT_EQ(s->user_num, 8u);
    }
  }
  EXPECT_TRUE(ledger.commits().empty()) << "bindings are not replicated";
}

}  // namespace
