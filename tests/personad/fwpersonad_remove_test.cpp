// Kills and the expiry sweep of an in-process table, with every party they
// tell on real sockets under a sandbox root: the client (its UDP port, the
// session-ended packet arriving as a raw datagram), a listener of address
// changes, and the stand-ins of fwverifyd, the VPN companion, fwstatexd
// (the remote-access VPN server's disconnection), the kernel, fwledgerd and
// fweventd.
#include "personad/fwpersonad_remove.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_st_id.h"
#include "personad/fwpersonad_units.h"
#include "personad/fwpersonad_vpnlink.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "statex/statexstandin.h"
#include "store/auth/fwverify.h"
#include "store/confl/clfwadminlog.h"
#include "store/confl/clfwtd.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/kernel/fwclcarg.h"
#include "support/testroot.h"
#include "verifyd/verifydstandin.h"

namespace {

constexpr int kWaitMs = 10000;

vku32 ipv4(const char* s) {
  vku32 a = 0;
  inet_pton(AF_INET, s, &a);
  return a;
}

// Polls `get` until `done` holds for what it gives, or the wait ends.
template <typename T>
T wait_until(const std::function<T()>& get, const std::function<bool(const T&)>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  T v = get();
  while (!done(v) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = get();
  }
  return v;
}

// A local datagram socket that keeps what it gets.
struct Sink {
  UnixDgramServer server;
  std::mutex lock;
  std::vector<std::vector<vku8>> got;

  int start(const std::string& path) {
    if (server.add(path, 4096, [this](const Datagram& d) {
          std::lock_guard<std::mutex> hold(lock);
          got.push_back(d.bytes);
        }) < 0)
      return -1;
    return server.run();
  }
  std::vector<std::vector<vku8>> wait_for(size_t n) {
    return wait_until<std::vector<std::vector<vku8>>>(
        [this] {
          std::lock_guard<std::mutex> hold(lock);
          return got;
        },
        [n](const auto& v) { return v.size() >= n; });
  }
};

struct Sess {
  const char* ip;
  vku32 user_num;
  vku8 prof;
  vku16 n_crypt;
  fwpersona_type_req req_type = APROF_REQ_NORMAL;
  bool many = false;
  const char* nome = "alice";
};

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the session-ended packet leaves through a raw socket (root)";
    vk_clock_reset();
    prof_st_id_reset();
    // Events that earlier tests of this process queued while their fweventd
    // was gone would otherwise reach this test's stand-in.
    fwqueue_ev_close();
    ASSERT_EQ(kernel.start(root.path()), 0);
    ASSERT_EQ(eventd.start(root.path()), 0);
    ASSERT_EQ(ledger.start(root.path()), 0);
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_EQ(statex.start(root.path()), 0);
    ASSERT_EQ(vpnlink.start(vk_root_path(FWVPNLINKD_SOCKET)), 0);
    ASSERT_EQ(listener.start(root.path() + "/listener"), 0);

    d = std::make_unique<FwpDaemon>();
    ASSERT_EQ(fwpersonad_init_locks(&d->locks), 0);
    ASSERT_EQ(fwpersonad_init_table(d.get()), 0);
    ASSERT_EQ(fwpersonad_open_raw_socket(d.get()), 0);
    d->pid_main_thread = getpid();
    ASSERT_EQ(fwpersonad_open_cluster(d.get()), 0);
    ASSERT_EQ(init_notify_addrs(&d->notify, &d->locks.rwlock_notify_addrs), 0);
    ASSERT_EQ(add_unixpath(&d->notify, (root.path() + "/listener").c_str()), 0);
    d->conf.req.perfis_tout = 600;
    fwpersonad_plug_units(&d->hooks);
    ASSERT_EQ(fw_init(), 0);  // the kernel device of this root

    client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &n);
    client_port = a.sin_port;
  }
  void TearDown() override {
    if (d) {
      while (d->sessoes.n_sess > 0)
        fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], &d->sessoes.entries[0].sessao[0]);
      free_notify_addrs(&d->notify);
      if (d->s_st >= 0) confl_close_st_ex(d->s_st, d->pid_main_thread);
      if (d->rs >= 0) close(d->rs);
      fwpersonad_destroy_locks(&d->locks);
    }
    if (client >= 0) close(client);
    fw_close();
    fwqueue_ev_close();
    vk_clock_reset();
    // Each serves on threads of its own that write to its records.
    listener.server.stop();
    vpnlink.server.stop();
    statex.stop();
    verifyd.stop();
    ledger.stop();
    eventd.stop();
    kernel.stop();
  }

  // A session as a login leaves it, logged in at the kernel too.
  fwpersonad_sessao* add(const Sess& w) {
    fwpersonad_request_sessao rq{};
    rq.ip_src = ipv4(w.ip);
    rq.ip_dst = htonl(INADDR_LOOPBACK);
    rq.flags = w.many ? FWPERSONAD_MULTI_USER : 0;
    rq.nome = w.nome;
    if (fwpersonad_request_session(&d->sessoes, &rq) != 0) return nullptr;
    fwpersonad_sessao* s = rq.sessao;
    std::strcpy(s->nome, w.nome);
    std::strcpy(s->domain, "corp");
    std::strcpy(s->perfil, "P1");
    std::strcpy(s->u.groups, "staff");
    s->user_num = w.user_num;
    s->st_id = 1000 + w.user_num;
    prof_acrescenta_st_id(s->st_id);
    s->prof = w.prof;
    s->n_crypt = w.n_crypt;
    s->req_type = w.req_type;
    s->port_src = client_port;
    s->version = 2;
    s->log_time = s->timestamp = s->timestamp_crypt = vk_time();
    fw_login_perfil(rq.ip_src, 11, w.user_num, "staff", 0);
    return s;
  }

  static fwpersonad_kill_sess kill_of(const char* ip, vku32 user_num) {
    fwpersonad_kill_sess k;
    std::memset(&k, 0, sizeof k);
    k.tipo_req = FWPERSONAD_KILL;
    k.ip = ipv4(ip);
    k.user_num = user_num;
    return k;
  }

  // The type byte of the next packet at the client's port, or -1 when none
  // comes within `ms`.
  int packet_type(int ms) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    fwpersonad_header h{};
    if (recv(client, &h, sizeof h, 0) < static_cast<ssize_t>(sizeof h)) return -2;
    return h.tipo_req;
  }

  std::vector<LedgerCommit> commits(size_t n) {
    return wait_until<std::vector<LedgerCommit>>([this] { return ledger.commits(); },
                                                 [n](const auto& v) { return v.size() >= n; });
  }
  std::vector<log_pacote> events_139(size_t n) {
    return wait_until<std::vector<log_pacote>>(
        [this] {
          std::vector<log_pacote> out;
          for (const log_pacote& p : eventd.packets())
            if (p.u.log.tipo_msg == FWP_EV_SESSION_ENDED) out.push_back(p);
          return out;
        },
        [n](const auto& v) { return v.size() >= n; });
  }

  TestRoot root;
  KernelStandIn kernel;
  EventdStandIn eventd;
  LedgerStandIn ledger;
  VerifydStandIn verifyd;
  StatexStandIn statex;
  Sink vpnlink;
  Sink listener;
  std::unique_ptr<FwpDaemon> d;
  int client = -1;
  vku16 client_port = 0;
};

TEST_F(Removal, AKillTellsTheClientListenersDaemonsKernelAndCluster) {
  ASSERT_NE(add({"127.0.0.1", 77, 1, 0}), nullptr);
  ASSERT_TRUE(kernel.profile(ipv4("127.0.0.1"), 77));
  ASSERT_NE(d->hooks.mata_sessao, nullptr);
  d->hooks.mata_sessao(d.get(), kill_of("127.0.0.1", 77), 1);

  EXPECT_EQ(packet_type(kWaitMs), FWP_RESP_ENDED);
  EXPECT_EQ(d->sessoes.n_sess, 0u);
  EXPECT_EQ(d->sessoes.n_logins, 0u);
  EXPECT_FALSE(kernel.profile(ipv4("127.0.0.1"), 77));
  EXPECT_FALSE(prof_st_id_used(1077));

  const auto nfy = listener.wait_for(1);
  ASSERT_EQ(nfy.size(), 1u);
  ASSERT_EQ(nfy[0].size(), sizeof(fwpersonad_addr_nfy));
  fwpersonad_addr_nfy n;
  std::memcpy(&n, nfy[0].data(), sizeof n);
  EXPECT_EQ(n.added, 0);
  EXPECT_EQ(n.ip, ipv4("127.0.0.1"));
  EXPECT_STREQ(n.profile, "P1");

  const auto vpn = vpnlink.wait_for(1);
  ASSERT_EQ(vpn.size(), 1u);
  fwvpnlink_msg m;
  ASSERT_EQ(vpn[0].size(), sizeof m);
  std::memcpy(&m, vpn[0].data(), sizeof m);
  EXPECT_EQ(m.id, FWVPNLINK_R_CONN_MSG);
  EXPECT_STREQ(m.u.sess.username, "alice");
  EXPECT_STREQ(m.u.sess.vpn_ip, "127.0.0.1");

  const auto asked = wait_until<std::vector<proxy_auth_com>>([this] { return verifyd.requests(); },
                                                             [](const auto& v) { return !v.empty(); });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].op, FWVERIFY_OP_EXPIRE);
  EXPECT_STREQ(asked[0].u.req.nome, "alice");
  EXPECT_STREQ(asked[0].u.req.auth, "corp");
  EXPECT_STREQ(asked[0].u.req.ip_src, "127.0.0.1");

  const auto ops = wait_until<std::vector<fwstatex_data>>([this] { return statex.operations(); },
                                                          [](const auto& v) { return !v.empty(); });
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].st, FWSTATEXD_CONF_DEL_TUNNEL_CLI);
  ASSERT_EQ(ops[0].len, 8);
  remove_tunnel_cli cli;
  std::memcpy(&cli, ops[0].buffer, sizeof cli);
  EXPECT_EQ(cli.ip, ipv4("127.0.0.1"));
  EXPECT_EQ(cli.porta_origem, 0);
  EXPECT_EQ(cli.porta_destino, 0);

  const auto st = commits(2);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].head.st & ~CONFL_ST_NO_WAIT, CONFL_ST_PERSONAD_KILL_SESS);
  EXPECT_EQ(st[0].head.st_cancel, CONFL_ST_PERSONAD_LOGIN);
  EXPECT_EQ(st[0].head.st_cancel_id, 1077u);
  // Compared with bytes laid out here: a record returned by value need not
  // keep the zeros of its padding, and the daemon's must travel as zeros.
  std::vector<vku8> want(sizeof(fwpersonad_kill_sess), 0);
  const vku32 ip = ipv4("127.0.0.1"), user_num = 77;
  want[offsetof(fwpersonad_kill_sess, tipo_req)] = FWPERSONAD_KILL;
  std::memcpy(&want[offsetof(fwpersonad_kill_sess, ip)], &ip, sizeof ip);
  std::memcpy(&want[offsetof(fwpersonad_kill_sess, user_num)], &user_num, sizeof user_num);
  EXPECT_EQ(st[0].data, want);
  EXPECT_EQ(st[1].head.st & ~CONFL_ST_NO_WAIT, CONFL_NULL_ST);
  EXPECT_EQ(st[1].head.st_cancel, CONFL_ST_PERSONAD_LOGIN_CRYPT);
  EXPECT_EQ(st[1].head.st_cancel_id, 1077u);
  EXPECT_TRUE(st[1].data.empty());

  const auto ev = events_139(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(int{ev[0].u.log.prioridade}, FWP_PRI_INFO);
  EXPECT_STREQ(ev[0].u.log.u.eve.msg, "alice/corp");
  EXPECT_STREQ(ev[0].u.log.u.eve.msg2, "Origem: 127.0.0.1 (kill) Grupo: staff");
}

// Which parties hear of a kill depends on who holds the session, its type
// and where the kill started; the listeners, fwverifyd, the VPN companion
// and the kernel always do.
TEST_F(Removal, WhoHearsOfAKill) {
  struct Case {
    const char* what;
    Sess sess;
    int commit;
    bool event, packet, vpn_server, cluster;
  } cases[] = {
      {"replicated from another member", {"127.0.0.1", 1, 1, 0}, 0, false, false, true, false},
      {"tunnel-only, not of the client", {"127.0.0.2", 2, 0, 1, APROF_REQ_SITE_LOGIN}, 1, false, false, false, true},
      {"held by the client and a tunnel", {"127.0.0.3", 3, 1, 2}, 1, true, false, true, true},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t commits_before = ledger.commits().size();
    const size_t events_before = events_139(0).size();
    const size_t ops_before = statex.operations().size();
    ASSERT_NE(add(c.sess), nullptr);
    d->hooks.mata_sessao(d.get(), kill_of(c.sess.ip, c.sess.user_num), c.commit);
    ++n;
    EXPECT_EQ(d->sessoes.n_sess, 0u);
    EXPECT_FALSE(kernel.profile(ipv4(c.sess.ip), c.sess.user_num));
    EXPECT_EQ(listener.wait_for(n).size(), n);
    EXPECT_EQ(vpnlink.wait_for(n).size(), n);
    EXPECT_EQ(wait_until<std::vector<proxy_auth_com>>([this] { return verifyd.requests(); },
                                                      [n](const auto& v) { return v.size() >= n; })
                  .size(),
              n);
    EXPECT_EQ(packet_type(c.packet ? kWaitMs : 200) == FWP_RESP_ENDED, c.packet);
    EXPECT_EQ(commits(commits_before + (c.cluster ? 2 : 0)).size(), commits_before + (c.cluster ? 2 : 0));
    EXPECT_EQ(events_139(events_before + (c.event ? 1 : 0)).size(), events_before + (c.event ? 1 : 0));
    // The request goes before the commits: when none is expected, a short
    // wait after them shows that none came.
    if (!c.vpn_server) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t want = ops_before + (c.vpn_server ? 1 : 0);
    EXPECT_EQ(wait_until<std::vector<fwstatex_data>>([this] { return statex.operations(); },
                                                     [want](const auto& v) { return v.size() >= want; })
                  .size(),
              want);
  }
}

TEST_F(Removal, KillingOneUserOfASharedAddressKeepsTheOthersAndAMissingOneChangesNothing) {
  ASSERT_NE(add({"127.0.0.1", 5, 1, 0, APROF_REQ_NORMAL, true, "ana"}), nullptr);
  ASSERT_NE(add({"127.0.0.1", 6, 1, 0, APROF_REQ_NORMAL, true, "bia"}), nullptr);
  d->hooks.mata_sessao(d.get(), kill_of("127.0.0.1", 9), 1);
  d->hooks.mata_sessao(d.get(), kill_of("127.0.0.9", 5), 1);
  EXPECT_EQ(d->sessoes.n_logins, 2u);

  d->hooks.mata_sessao(d.get(), kill_of("127.0.0.1", 5), 1);
  ASSERT_EQ(d->sessoes.n_sess, 1u);
  ASSERT_EQ(d->sessoes.entries[0].n_users, 1);
  EXPECT_STREQ(d->sessoes.entries[0].sessao[0].nome, "bia");
  EXPECT_TRUE(kernel.profile(ipv4("127.0.0.1"), 6));
  EXPECT_FALSE(kernel.profile(ipv4("127.0.0.1"), 5));
  // Only the real kill was told to anyone.
  EXPECT_EQ(commits(2).size(), 2u);
  EXPECT_EQ(vpnlink.wait_for(1).size(), 1u);
}

TEST_F(Removal, KillAllEmptiesTheTableWithOneClusterKillPerSession) {
  const Sess all[] = {{"127.0.0.1", 1, 1, 0},
                      {"127.0.0.2", 2, 1, 0, APROF_REQ_NORMAL, true, "ana"},
                      {"127.0.0.2", 3, 0, 1, APROF_REQ_NORMAL, true, "bia"},
                      {"127.0.0.3", 4, 1, 0}};
  for (const Sess& s : all) ASSERT_NE(add(s), nullptr);
  ASSERT_NE(d->hooks.mata_todas_sessoes, nullptr);
  d->hooks.mata_todas_sessoes(d.get());
  EXPECT_EQ(d->sessoes.n_sess, 0u);
  EXPECT_EQ(d->sessoes.n_logins, 0u);
  EXPECT_TRUE(kernel.profiles().empty());
  EXPECT_TRUE(prof_st_id_snapshot().empty());

  const auto st = commits(8);
  ASSERT_EQ(st.size(), 8u);
  std::vector<std::pair<vku32, vku32>> killed;
  for (const LedgerCommit& c : st) {
    if ((c.head.st & ~CONFL_ST_NO_WAIT) != CONFL_ST_PERSONAD_KILL_SESS) continue;
    fwpersonad_kill_sess k;
    ASSERT_EQ(c.data.size(), sizeof k);
    std::memcpy(&k, c.data.data(), sizeof k);
    EXPECT_EQ(k.tipo_req, FWPERSONAD_KILL);
    EXPECT_EQ(c.head.st_cancel_id, 1000 + k.user_num);
    killed.emplace_back(k.ip, k.user_num);
  }
  std::sort(killed.begin(), killed.end());
  std::vector<std::pair<vku32, vku32>> want;
  for (const Sess& s : all) want.emplace_back(ipv4(s.ip), s.user_num);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(killed, want);
  EXPECT_EQ(listener.wait_for(4).size(), 4u);
  EXPECT_EQ(events_139(3).size(), 3u);  // the tunnel-only session raises none
}

// A peer that stopped reading (the VPN companion's queue full, fwverifyd's
// listen queue full, fwstatexd's queue full) costs a kill a short wait each,
// never the table: the kill still reaches the kernel and the cluster.
TEST_F(Removal, PeersThatStoppedReadingDoNotHoldTheKill) {
  vpnlink.server.stop();
  verifyd.stop();
  statex.stop();
  std::vector<int> held;
  auto dgram_sink = [&](const std::string& path) {
    unlink(path.c_str());
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(s);
    int w = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char b[64] = {};
    while (send(w, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    held.push_back(w);
  };
  dgram_sink(vk_root_path(FWVPNLINKD_SOCKET));
  dgram_sink(vk_root_path(FWSTATEXD_ITEXTO_PATH));
  {
    const std::string path = vk_root_path(FWVERIFYD_SOCK_PATH);
    unlink(path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 0), 0);
    held.push_back(s);
    for (;;) {  // fill the listen queue; nobody accepts
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      held.push_back(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    }
  }
  ASSERT_NE(add({"127.0.0.1", 8, 1, 0}), nullptr);
  auto done = std::async(std::launch::async, [this] { d->hooks.mata_sessao(d.get(), kill_of("127.0.0.1", 8), 1); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a kill waited on a peer";
  EXPECT_FALSE(kernel.profile(ipv4("127.0.0.1"), 8));
  EXPECT_EQ(commits(2).size(), 2u);
  for (int fd : held) close(fd);
}

// The sweep on the clock seam: each holder whose time ran out lets go, and
// a session without holders ends, told to the listeners, the VPN companion,
// the kernel and the cluster, but not to the client, fwverifyd or the VPN
// server.
TEST_F(Removal, TheSweepEndsSessionsWhoseHoldersTimedOut) {
  fwpersonad_sessao* both = add({"127.0.0.1", 1, 1, 1});
  ASSERT_NE(add({"127.0.0.2", 2, 1, 0}), nullptr);                        // client only
  ASSERT_NE(add({"127.0.0.3", 3, 0, 1, APROF_REQ_SITE_LOGIN}), nullptr);  // tunnel only
  ASSERT_NE(both, nullptr);
  vk_clock_advance(300);
  ASSERT_NE(add({"127.0.0.4", 4, 1, 0}), nullptr);  // logged in later
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  ASSERT_EQ(fwpersonad_procura_sessao_ip(&d->sessoes, &s, &e, ipv4("127.0.0.1")), 0);
  s->timestamp_crypt = vk_time();  // its tunnel was refreshed
  vk_clock_advance(301);

  ASSERT_NE(d->hooks.expire, nullptr);
  d->hooks.expire(d.get());
  ASSERT_EQ(d->sessoes.n_sess, 2u);
  EXPECT_EQ(d->sessoes.entries[0].ip_src, ipv4("127.0.0.1"));
  EXPECT_EQ(d->sessoes.entries[0].sessao[0].prof, 0);
  EXPECT_EQ(d->sessoes.entries[0].sessao[0].n_crypt, 1);
  EXPECT_EQ(d->sessoes.entries[1].ip_src, ipv4("127.0.0.4"));
  EXPECT_TRUE(kernel.profile(ipv4("127.0.0.1"), 1));
  EXPECT_FALSE(kernel.profile(ipv4("127.0.0.2"), 2));
  EXPECT_FALSE(kernel.profile(ipv4("127.0.0.3"), 3));
  EXPECT_FALSE(prof_st_id_used(1002));
  EXPECT_TRUE(prof_st_id_used(1001));

  // The client-only session's login item goes with a kill; the tunnel-only
  // one's tunnel item with state 0.
  const auto st = commits(2);
  ASSERT_EQ(st.size(), 2u);
  std::vector<std::pair<vki32, vku32>> seen;
  for (const LedgerCommit& c : st) seen.emplace_back(c.head.st & ~CONFL_ST_NO_WAIT, c.head.st_cancel_id);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<vki32, vku32>>{{CONFL_NULL_ST, 1003}, {CONFL_ST_PERSONAD_KILL_SESS, 1002}}));

  const auto ev = events_139(2);
  ASSERT_EQ(ev.size(), 2u);  // the two sessions whose client timed out
  std::vector<std::string> texts;
  for (const log_pacote& p : ev) texts.emplace_back(p.u.log.u.eve.msg2);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Origem: 127.0.0.1 (timeout) Grupo: staff",
                                             "Origem: 127.0.0.2 (timeout) Grupo: staff"}));
  EXPECT_EQ(listener.wait_for(2).size(), 2u);
  EXPECT_EQ(vpnlink.wait_for(2).size(), 2u);
  EXPECT_EQ(packet_type(200), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(verifyd.requests().empty());
  EXPECT_TRUE(statex.operations().empty());
}

}  // namespace
