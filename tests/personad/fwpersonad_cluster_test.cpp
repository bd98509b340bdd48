// Changes replicated from other cluster members, applied to a daemon's
// session table in this process: the kernel stand-in records what this
// member told its kernel, the fweventd stand-in the events, a listening
// socket the address notifications.
#include "personad/fwpersonad_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configfix.h"
#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/rulefixtures.h"
#include "support/testroot.h"

namespace {

constexpr vku32 kLocalSerial = 21;  // this member's serial of P1
constexpr vku16 kMarker = 999;      // an event of no meaning that ends a batch

vku32 ipv4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

// A login as another member commits it: its session record carries the
// other member's serial, time stamps and port-list links.
fwpersonad_st_login login(const char* ip, const char* nome, vku32 user_num, vku32 st_id, bool many = false,
                          const char* perfil = "P1") {
  fwpersonad_st_login st{};
  st.ip = ipv4(ip);
  st.ip_dst = ipv4("10.0.0.1");
  st.many = many ? 1 : 0;
  fwpersonad_sessao& s = st.sessao;
  s.log_time = 1000;
  s.timestamp = 1000;
  s.prof_serial = 11;
  s.user_num = user_num;
  s.st_id = st_id;
  s.prof = 1;
  std::snprintf(s.nome, sizeof s.nome, "%s", nome);
  std::snprintf(s.domain, sizeof s.domain, "local");
  std::snprintf(s.perfil, sizeof s.perfil, "%s", perfil);
  s.req_type = many ? APROF_REQ_MULTIPLE : APROF_REQ_NORMAL;
  std::memcpy(s.u.groups, "staff\0sales\0", 13);
  s.tcp_ports = reinterpret_cast<prof_ports*>(0xDEADBEEF);
  s.udp_ports = reinterpret_cast<prof_ports*>(0xBADF00D);
  return st;
}

fwpersonad_st_simple simple(const char* ip, vku32 seq, vku32 user_num) { return {ipv4(ip), seq, user_num}; }

// A bound datagram socket standing for a proxy that listens.
struct Listener {
  explicit Listener(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  ~Listener() { ::close(fd); }
  std::vector<fwpersonad_addr_nfy> take() const {
    std::vector<fwpersonad_addr_nfy> out;
    fwpersonad_addr_nfy n;
    while (::recv(fd, &n, sizeof n, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof n)) out.push_back(n);
    return out;
  }
  std::string path;
  int fd = -1;
};

// What one hook was handed.
struct HookCalls {
  std::vector<fwpersonad_kill_sess> kills;
  std::vector<fwpersonad_local_add> adds;
  std::vector<std::pair<int, vku32>> refreshes;  // (refresh, ip)
  std::vector<int> commits;
};
HookCalls* g_calls = nullptr;

class ClusterApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel.start(root.path()), 0);
    ASSERT_EQ(eventd.start(root.path()), 0);
    fwqueue_ev_init();
    ASSERT_EQ(fw_init(), 0);
    ASSERT_EQ(fwpersonad_init_locks(&d->locks), 0);
    ASSERT_EQ(fwpersonad_init_table(d.get()), 0);
    d->conf.locks = &d->locks;
    ASSERT_EQ(init_notify_addrs(&d->notify, &d->locks.rwlock_notify_addrs), 0);
    ASSERT_EQ(add_unixpath(&d->notify, listener.path.c_str()), 0);
    rulefix::save_table({rulefix::host("h", "10.0.0.1")});
    configfix::save_profiles({{"P1", kLocalSerial}});
    prof_reler_acl(&d->conf);
    ASSERT_NE(d->conf.acls, nullptr);
    prof_st_id_reset();
    vk_clock_reset();
  }
  void TearDown() override {
    while (d->sessoes.n_sess > 0 &&
           fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], &d->sessoes.entries[0].sessao[0]) == 0) {
    }
    free_notify_addrs(&d->notify);
    fw_close();
    fwqueue_ev_close();
    eventd.stop();
    kernel.stop();
    vk_clock_reset();
  }

  FwpStResult apply(vki32 st, const void* data, int len) { return fwpersonad_aplica_st(d.get(), st, data, len); }
  template <typename T>
  FwpStResult apply(vki32 st, const T& rec) {
    return apply(st, &rec, sizeof rec);
  }

  // The events raised since the last call: a marker is queued and awaited,
  // so every event raised before it has arrived.
  std::vector<fwloga_reg> events() {
    fwpersonad_gera_evento(FWP_PRI_INFO, kMarker, "", "");
    std::vector<fwloga_reg> out;
    for (int i = 0; i < 2000; ++i) {
      const std::vector<log_pacote> got = eventd.packets();
      for (size_t k = seen_; k < got.size(); ++k) {
        if (got[k].u.log.tipo_msg != kMarker) continue;
        for (size_t j = seen_; j < k; ++j) out.push_back(got[j].u.log);
        seen_ = k + 1;
        return out;
      }
      vk_pause_ms(5);
    }
    ADD_FAILURE() << "the marker event did not arrive";
    return out;
  }

  // The session of `ip` and `user_num`, copied under the table lock.
  bool session(const char* ip, vku32 user_num, fwpersonad_sessao* out) {
    RwReadLock r(&d->locks.rwlock);
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    if (fwpersonad_procura_sessao_user(&d->sessoes, &s, &e, ipv4(ip), user_num) != 0) return false;
    *out = *s;
    return true;
  }

  TestRoot root;
  KernelStandIn kernel;
  EventdStandIn eventd;
  Listener listener{root / "nfy.sock"};
  std::unique_ptr<FwpDaemon> d = std::make_unique<FwpDaemon>();
  size_t seen_ = 0;
};

// Wrong lengths and states this daemon does not deal are reported and change
// nothing; a payload of the right length is not.
TEST_F(ClusterApply, LengthsAndStatesOutsideTheTableAreRefusedWithTheirEvent) {
  struct Case {
    vki32 st;
    int len;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {1, 2031, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 1 len: 2031)"},
      {1, 2033, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 1 len: 2033)"},
      {2, 0, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 2 len: 0)"},
      {3, 13, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 3 len: 13)"},
      {4, 11, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 4 len: 11)"},
      {5, 1871, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 5 len: 1871)"},
      {7, 2032, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 7 len: 2032)"},
      {8, 16, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 8 len: 16)"},
      {43, 175, "Comunicacao do cluster", "Pacote invalido recebido (st_num: 43 len: 175)"},
      {6, 12, "Tratamento de Replicacao de Pedidos de Sessoes", "Pacote invalido recebido (st_num: 6)"},
      {0, 12, "Tratamento de Replicacao de Pedidos de Sessoes", "Pacote invalido recebido (st_num: 0)"},
      {44, 176, "Tratamento de Replicacao de Pedidos de Sessoes", "Pacote invalido recebido (st_num: 44)"},
      {-1, 12, "Tratamento de Replicacao de Pedidos de Sessoes", "Pacote invalido recebido (st_num: -1)"},
  };
  // Every payload is a sound login cut or padded, so a length check that
  // let one through would log 10.0.0.5 in.
  std::vector<vku8> buf(4000);
  const fwpersonad_st_login st = login("10.0.0.5", "alice", 77, 5);
  std::memcpy(buf.data(), &st, sizeof st);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.second);
    EXPECT_EQ(apply(k.st, buf.data(), k.len), fwpersonad_st_len(k.st) < 0 ? FWP_ST_UNKNOWN : FWP_ST_BAD_LENGTH);
    const std::vector<fwloga_reg> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].tipo_msg, FWP_EV_CLUSTER_STATE);
    EXPECT_EQ(int{ev[0].prioridade}, FWP_PRI_ERROR);
    EXPECT_STREQ(ev[0].u.eve.msg, k.first);
    EXPECT_STREQ(ev[0].u.eve.msg2, k.second);
  }
  EXPECT_EQ(d->sessoes.n_sess, 0u);
  EXPECT_TRUE(kernel.profiles().empty());
  EXPECT_FALSE(prof_st_id_used(5));
}

// A login, its keep-alive and its logout, as another member made them.
TEST_F(ClusterApply, LoginKeepAliveAndLogoutFollowTheOtherMember) {
  vk_clock_advance(5000);
  fwpersonad_st_login st = login("10.0.0.5", "", 77, 5);
  // Texts that fill their fields: taken up to the field's last byte.
  std::memset(st.sessao.nome, 'n', sizeof st.sessao.nome);
  std::memset(st.sessao.domain, 'd', sizeof st.sessao.domain);
  ASSERT_EQ(apply(FWP_ST_LOGIN, st), FWP_ST_APPLIED);

  fwpersonad_sessao s;
  ASSERT_TRUE(session("10.0.0.5", 77, &s));
  EXPECT_EQ(std::string(s.nome), std::string(63, 'n'));
  EXPECT_EQ(std::string(s.domain), std::string(63, 'd'));
  EXPECT_STREQ(s.perfil, "P1");
  EXPECT_EQ(s.prof_serial, 11u) << "the session keeps the serial it came with";
  EXPECT_EQ(s.log_time, 1000);
  EXPECT_EQ(s.timestamp, vk_time()) << "refreshed by this member's clock";
  EXPECT_EQ(s.tcp_ports, nullptr);
  EXPECT_EQ(s.udp_ports, nullptr);
  EXPECT_TRUE(prof_st_id_used(5));
  std::optional<KernelProfile> k = kernel.profile(ipv4("10.0.0.5"), 77);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->prof_num, kLocalSerial) << "the kernel gets this member's serial";
  EXPECT_EQ(k->group, "staff");
  EXPECT_EQ(k->type, FWCARGA_PROF_NORMAL);
  std::vector<fwpersonad_addr_nfy> nfy = listener.take();
  ASSERT_EQ(nfy.size(), 1u);
  EXPECT_EQ(nfy[0].added, 1);
  EXPECT_EQ(nfy[0].ip, ipv4("10.0.0.5"));
  EXPECT_STREQ(nfy[0].profile, "P1");

  // A keep-alive and a logout of another user of the address change nothing.
  EXPECT_EQ(apply(FWP_ST_PING, simple("10.0.0.5", 9, 78)), FWP_ST_SKIPPED);
  EXPECT_EQ(apply(FWP_ST_LOGOUT, simple("10.0.0.5", 9, 78)), FWP_ST_SKIPPED);
  EXPECT_EQ(apply(FWP_ST_PING, simple("10.0.0.6", 9, 77)), FWP_ST_SKIPPED);

  vk_clock_advance(60);
  ASSERT_EQ(apply(FWP_ST_PING, simple("10.0.0.5", 9, 77)), FWP_ST_APPLIED);
  ASSERT_TRUE(session("10.0.0.5", 77, &s));
  EXPECT_EQ(s.seq, 9u);
  EXPECT_EQ(s.timestamp, vk_time());
  EXPECT_EQ(kernel.profile(ipv4("10.0.0.5"), 77)->refreshes, 1);

  ASSERT_EQ(apply(FWP_ST_LOGOUT, simple("10.0.0.5", 10, 77)), FWP_ST_APPLIED);
  EXPECT_FALSE(session("10.0.0.5", 77, &s));
  EXPECT_EQ(d->sessoes.n_sess, 0u);
  EXPECT_FALSE(prof_st_id_used(5));
  EXPECT_FALSE(kernel.profile(ipv4("10.0.0.5"), 77).has_value());
  nfy = listener.take();
  ASSERT_EQ(nfy.size(), 1u);
  EXPECT_EQ(nfy[0].added, 0);
  EXPECT_STREQ(nfy[0].profile, "P1");
  EXPECT_TRUE(events().empty()) << "no login event, nothing reported";
}

// A profile this member lacks: the login is ignored without an event, and
// taken once the profile exists.
TEST_F(ClusterApply, LoginOfAProfileThisMemberLacksWaitsForTheProfile) {
  const fwpersonad_st_login st = login("10.0.0.5", "alice", 77, 5, false, "P9");
  EXPECT_EQ(apply(FWP_ST_LOGIN, st), FWP_ST_SKIPPED);
  EXPECT_EQ(d->sessoes.n_sess, 0u);
  EXPECT_TRUE(kernel.profiles().empty());
  EXPECT_TRUE(listener.take().empty());
  EXPECT_TRUE(events().empty());

  configfix::save_profiles({{"P1", kLocalSerial}, {"P9", 29}});
  prof_reler_acl(&d->conf);
  EXPECT_EQ(apply(FWP_ST_LOGIN, st), FWP_ST_APPLIED);
  ASSERT_TRUE(kernel.profile(ipv4("10.0.0.5"), 77).has_value());
  EXPECT_EQ(kernel.profile(ipv4("10.0.0.5"), 77)->prof_num, 29u);
}

// The slot: a single-user login at a multi-user address is a conflict; a
// login replaces the earlier session of a single-user address, whose state
// id stays used; a multi-user address takes a second user beside the first.
TEST_F(ClusterApply, SlotConflictsAndReplacements) {
  ASSERT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.7", "ann", 70, 7, true)), FWP_ST_APPLIED);
  ASSERT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.7", "ben", 71, 8, true)), FWP_ST_APPLIED);
  EXPECT_EQ(kernel.profiles().size(), 2u);
  EXPECT_EQ(kernel.profile(ipv4("10.0.0.7"), 71)->type, FWCARGA_PROF_MULTIPLE);

  EXPECT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.7", "cid", 72, 9)), FWP_ST_TABLE);
  std::vector<fwloga_reg> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].tipo_msg, FWP_EV_CLUSTER_STATE);
  EXPECT_STREQ(ev[0].u.eve.msg, "Tratamento de Replicacao de Pedidos de Sessoes");
  EXPECT_STREQ(ev[0].u.eve.msg2, "Conflito na replicacao de login");
  EXPECT_FALSE(prof_st_id_used(9));

  ASSERT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.5", "alice", 77, 5)), FWP_ST_APPLIED);
  ASSERT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.5", "bob", 78, 6)), FWP_ST_APPLIED);
  fwpersonad_sessao s;
  EXPECT_FALSE(session("10.0.0.5", 77, &s));
  ASSERT_TRUE(session("10.0.0.5", 78, &s));
  EXPECT_STREQ(s.nome, "bob");
  EXPECT_TRUE(prof_st_id_used(5)) << "the replaced session's id stays used";
  EXPECT_TRUE(prof_st_id_used(6));
  EXPECT_FALSE(kernel.profile(ipv4("10.0.0.5"), 77).has_value());
  EXPECT_TRUE(kernel.profile(ipv4("10.0.0.5"), 78).has_value());
  EXPECT_TRUE(events().empty());
}

// A logout while a tunnel service holds the session ends only the client's
// part; a kernel that refuses a replicated login raises event 124.
TEST_F(ClusterApply, TunnelHeldLogoutAndKernelRefusal) {
  ASSERT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.5", "alice", 77, 5)), FWP_ST_APPLIED);
  {
    RwWriteLock w(&d->locks.rwlock);
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    ASSERT_EQ(fwpersonad_procura_sessao_user(&d->sessoes, &s, &e, ipv4("10.0.0.5"), 77), 0);
    s->n_crypt = 1;
  }
  listener.take();
  ASSERT_EQ(apply(FWP_ST_LOGOUT, simple("10.0.0.5", 4, 77)), FWP_ST_APPLIED);
  fwpersonad_sessao s;
  ASSERT_TRUE(session("10.0.0.5", 77, &s));
  EXPECT_EQ(s.prof, 0);
  EXPECT_EQ(s.seq, 4u);
  EXPECT_TRUE(prof_st_id_used(5));
  EXPECT_TRUE(kernel.profile(ipv4("10.0.0.5"), 77).has_value());
  EXPECT_TRUE(listener.take().empty());

  kernel.fail(FW_IOC_PERFIL, -1, EIO);
  EXPECT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.9", "bob", 78, 6)), FWP_ST_KERNEL);
  const std::vector<fwloga_reg> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].tipo_msg, FWP_EV_KERNEL_LOGIN);
  EXPECT_STREQ(ev[0].u.eve.msg, "Tratamento de Replicacao de Pedidos de Sessoes");
  EXPECT_STREQ(ev[0].u.eve.msg2, "perfil de usuario");
}

// A replicated login the kernel refuses leaves nothing behind: no session to
// list or expire, no announcement; a session it replaced is logged out at
// the kernel and announced as gone, as a local login's failure does.
TEST_F(ClusterApply, ALoginTheKernelRefusesIsUndone) {
  struct Case {
    const char* what;
    bool earlier;  // alice is logged in at the address first
    bool many;
  };
  const Case cases[] = {{"a new address", false, false},
                        {"replacing alice's session", true, false},
                        {"beside alice at a multi-user address", true, true}};
  vku32 st_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.earlier) {
      ASSERT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.5", "alice", 77, ++st_id, c.many)), FWP_ST_APPLIED);
    }
    const vku32 alice_id = st_id;
    listener.take();
    events();

    kernel.fail(FW_IOC_PERFIL, -1, EIO);
    EXPECT_EQ(apply(FWP_ST_LOGIN, login("10.0.0.5", "bob", 78, ++st_id, c.many)), FWP_ST_KERNEL);
    fwpersonad_sessao s;
    EXPECT_FALSE(session("10.0.0.5", 78, &s));
    EXPECT_FALSE(kernel.profile(ipv4("10.0.0.5"), 78).has_value());
    EXPECT_TRUE(prof_st_id_used(st_id)) << "the sending member still holds the id";
    const std::vector<fwpersonad_addr_nfy> nfy = listener.take();
    for (const fwpersonad_addr_nfy& n : nfy) EXPECT_EQ(n.added, 0) << "the refused login was announced";
    // Alice's session stays beside a refused user of a multi-user address;
    // a single-user address loses it with its kernel profile.
    const bool alice_stays = c.earlier && c.many;
    EXPECT_EQ(session("10.0.0.5", 77, &s), alice_stays);
    EXPECT_EQ(kernel.profile(ipv4("10.0.0.5"), 77).has_value(), alice_stays);
    EXPECT_EQ(nfy.size(), c.earlier && !c.many ? 1u : 0u);
    EXPECT_EQ(d->sessoes.n_sess, alice_stays ? 1u : 0u);
    EXPECT_EQ(d->sessoes.n_logins, alice_stays ? 1u : 0u);
    if (c.earlier) {
      EXPECT_TRUE(prof_st_id_used(alice_id));
    }
    const std::vector<fwloga_reg> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].tipo_msg, FWP_EV_KERNEL_LOGIN);
    if (alice_stays) {
      ASSERT_EQ(apply(FWP_ST_LOGOUT, simple("10.0.0.5", 1, 77)), FWP_ST_APPLIED);
    }
  }
}

// Kills, tunnel registrations and their ends and refreshes go to the units
// that serve them, with the payload as sent (texts terminated) and commit 0.
TEST_F(ClusterApply, TunnelStatesAndKillsGoToTheirUnitsWithoutCommit) {
  fwpersonad_kill_sess kill{};
  kill.tipo_req = 1;
  kill.ip = ipv4("10.0.0.5");
  kill.user_num = 77;
  auto add = std::make_unique<fwpersonad_local_add>();
  add->tipo_req = FWPERSONAD_LOCAL_ADD;
  add->ip_src = ipv4("10.0.0.8");
  std::memset(add->nome, 'x', sizeof add->nome);
  std::memset(add->domain, 'y', sizeof add->domain);
  std::memset(add->u.groups, 'g', sizeof add->u.groups);
  add->flags = 4;
  const fwpersonad_st_simple end = simple("10.0.0.8", 0, 0);

  HookCalls calls;
  g_calls = &calls;
  d->hooks.mata_sessao = [](FwpDaemon*, const fwpersonad_kill_sess& k, int commit) {
    g_calls->kills.push_back(k);
    g_calls->commits.push_back(commit);
  };
  d->hooks.inclui_sessao_crypt = [](FwpDaemon*, const fwpersonad_local_add& a, int commit) {
    g_calls->adds.push_back(a);
    g_calls->commits.push_back(commit);
    return 0;
  };
  d->hooks.refresh_dec_sessao = [](FwpDaemon*, int refresh, vku32 ip, int commit) {
    g_calls->refreshes.emplace_back(refresh, ip);
    g_calls->commits.push_back(commit);
  };
  EXPECT_EQ(apply(FWP_ST_KILL_SESS, kill), FWP_ST_APPLIED);
  EXPECT_EQ(apply(FWP_ST_LOGIN_CRYPT, *add), FWP_ST_APPLIED);
  EXPECT_EQ(apply(FWP_ST_LOGOUT_CRYPT, end), FWP_ST_APPLIED);
  EXPECT_EQ(apply(FWP_ST_PING_CRYPT, end), FWP_ST_APPLIED);
  g_calls = nullptr;

  ASSERT_EQ(calls.kills.size(), 1u);
  EXPECT_EQ(std::memcmp(&calls.kills[0], &kill, sizeof kill), 0);
  ASSERT_EQ(calls.adds.size(), 1u);
  const fwpersonad_local_add& got = calls.adds[0];
  EXPECT_EQ(got.ip_src, add->ip_src);
  EXPECT_EQ(got.flags, 4);
  EXPECT_EQ(std::string(got.nome), std::string(63, 'x'));
  EXPECT_EQ(std::string(got.domain), std::string(63, 'y'));
  EXPECT_EQ(got.u.groups[sizeof got.u.groups - 1], '\0');
  EXPECT_EQ(got.u.groups[sizeof got.u.groups - 2], '\0');
  EXPECT_EQ(got.u.groups[sizeof got.u.groups - 3], 'g');
  const std::vector<std::pair<int, vku32>> want_refresh{{0, ipv4("10.0.0.8")}, {1, ipv4("10.0.0.8")}};
  EXPECT_EQ(calls.refreshes, want_refresh);
  EXPECT_EQ(calls.commits, std::vector<int>(4, 0));
  EXPECT_TRUE(events().empty());
}

TEST_F(ClusterApply, UserCodeJoinsThisMembersTable) {
  prof_user_codes_reset();
  clfwverify_user_code rec{};
  std::snprintf(rec.username, sizeof rec.username, "alice");
  std::snprintf(rec.authenticator, sizeof rec.authenticator, "radius");
  rec.code = 4242;
  EXPECT_EQ(apply(FWP_ST_NEW_USER_CODE, rec), FWP_ST_APPLIED);
  const std::vector<clfwverify_user_code> table = prof_user_codes_snapshot();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_STREQ(table[0].username, "alice");
  EXPECT_EQ(table[0].code, 4242u);
  prof_user_codes_reset();
}

// The thread's read: what fwledgerd delivers over a real datagram socket.
TEST_F(ClusterApply, ReadsDeliveriesAcknowledgementsAndBrokenDatagrams) {
  if (geteuid() != 0) GTEST_SKIP() << "changes are taken only from root";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(confl_enable_creds(sv[0]), 0);
  d->s_st = sv[0];

  HCnfPkt ack{};
  ack.magicNum = HCNF_MAGIC;
  ack.op = HCNFOP_OK;
  ASSERT_EQ(send(sv[1], &ack, sizeof ack, 0), static_cast<ssize_t>(sizeof ack));
  EXPECT_EQ(fwpersonad_le_st(d.get()), FWP_ST_SKIPPED);

  ASSERT_EQ(send(sv[1], "short", 5, 0), 5);
  EXPECT_EQ(fwpersonad_le_st(d.get()), FWP_ST_READ_ERROR);
  std::vector<fwloga_reg> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].u.eve.msg, "Comunicacao do cluster");
  EXPECT_STREQ(ev[0].u.eve.msg2, "Leitura falhou (num: -1 errno: 0)");

  const fwpersonad_st_login st = login("10.0.0.5", "alice", 77, 5);
  ConfLStPkt head{};
  head.id = CONFL_ST_PKT_ID;
  head.st = FWP_ST_LOGIN;
  head.st_id = 5;
  head.len = sizeof st;
  std::vector<vku8> dgram(sizeof head + sizeof st);
  std::memcpy(dgram.data(), &head, sizeof head);
  std::memcpy(dgram.data() + sizeof head, &st, sizeof st);
  ASSERT_EQ(send(sv[1], dgram.data(), dgram.size(), 0), static_cast<ssize_t>(dgram.size()));
  EXPECT_EQ(fwpersonad_le_st(d.get()), FWP_ST_APPLIED);
  EXPECT_TRUE(kernel.profile(ipv4("10.0.0.5"), 77).has_value());
  d->s_st = -1;
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
