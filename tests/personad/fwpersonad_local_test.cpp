// socket.prof end to end: the fwpersonad program in a sandbox root with the
// stand-ins of the kernel, fwledgerd, fweventd and fwverifyd, and test peers
// on local datagram sockets asking who-is and user codes, registering,
// refreshing, ending and flushing tunnel sessions, and listening for the
// address notifications.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "configfix.h"
#include "daemonfix.h"
#include "personad/fwpersonad_crypt.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_notify.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_vpnlink.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "statex/statexstandin.h"
#include "store/auth/fwverify.h"
#include "store/confl/clfwtd.h"
#include "store/kernel/fwcarga.h"
#include "verifyd/verifydstandin.h"

namespace {

using daemonfix::kWaitMs;
using daemonfix::loopback;

// A requester or listener: a local datagram socket bound under the root.
class Peer {
 public:
  explicit Peer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // The next datagram within `ms`, or none.
  std::optional<std::vector<vku8>> receive(int ms = kWaitMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<vku8> buf(4096);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

template <typename T>
T as(const std::vector<vku8>& d) {
  T t{};
  std::memcpy(&t, d.data(), std::min(sizeof t, d.size()));
  return t;
}

// Fills the queue of the datagram socket that `p` holds, as an asker that
// stopped reading leaves it.
void fill_queue(const Peer& p) {
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.path().c_str());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const vku8 filler[276] = {};
  while (send(s, filler, sizeof filler, MSG_DONTWAIT) > 0) {
  }
  close(s);
}

class Local : public daemonfix::Daemon {
 protected:
  void SetUp() override {
    daemonfix::Daemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_clock_file();
    rulefix::save_table({configfix::agent("relay1", "10.0.0.1", "s"), rulefix::host("h9", "10.9.9.9")});
    configfix::save_params(3600, 180);
    configfix::save_profiles({{"P1", 11}, {"P2", 12}, {"DEF", 30}});
    configfix::save_auth_global("relay1", "DEF", 0);  // access by address on
    configfix::save_rules({{"alice", 1, "corp", "P1"}, {"alice", 1, "local", "P1"}, {"vpn", 0, "corp", "P2"}});
    configfix::save_address_rules({{"h9", "P2"}});
    verifyd.add_user(daemonfix::alice("P1"));
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_EQ(statex.start(root.path()), 0);
    before_start();
    ASSERT_TRUE(start());
    mkdir((root / "run").c_str(), 0755);
    vpnlink = std::make_unique<Peer>(vk_root_path(FWVPNLINKD_SOCKET));
    ASSERT_TRUE(vpnlink->bound());
    peer = std::make_unique<Peer>(root / "peer.sock");
    ASSERT_TRUE(peer->bound());
    tx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    if (tx >= 0) close(tx);
    daemonfix::Daemon::TearDown();
    statex.stop();
    verifyd.stop();
  }

  // Settings of a derived fixture, written before the daemon starts.
  virtual void before_start() {}

  void send_raw(const void* data, size_t len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", vk_root_path(FWPERSONAD_SOCKET_PROF).c_str());
    ASSERT_EQ(sendto(tx, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), static_cast<ssize_t>(len));
  }

  // Registers the socket at `path` for the address notifications.
  void register_listener(const std::string& path) {
    const fwpersonad_local_req reg = req(FWPERSONAD_LOCAL_ADD_PATH, path);
    send_raw(&reg, sizeof reg);
  }

  static fwpersonad_local_req req(vku8 kind, const std::string& sock = "", vku32 id = 0) {
    fwpersonad_local_req r{};
    r.tipo_req = kind;
    r.id = id;
    std::snprintf(r.sock_name, sizeof r.sock_name, "%s", sock.c_str());
    return r;
  }

  // A who-is from the peer; the answer (none when it does not come).
  std::optional<fwpersonad_local_resp> who_is(const char* ip, vku16 port, vku32 id) {
    fwpersonad_local_req r = req(FWPERSONAD_LOCAL_WHOIS, peer->path(), id);
    r.ip_src = inet_addr(ip);
    r.port_src = htons(port);
    send_raw(&r, sizeof r);
    const auto d = peer->receive();
    if (!d || d->size() != sizeof(fwpersonad_local_resp)) return std::nullopt;
    return as<fwpersonad_local_resp>(*d);
  }

  vku32 user_code(const char* name, const char* auth) {
    fwpersonad_local_req r = req(FWPERSONAD_LOCAL_USER_CODE, peer->path(), 77);
    std::snprintf(r.username, sizeof r.username, "%s", name);
    std::snprintf(r.authenticator, sizeof r.authenticator, "%s", auth);
    send_raw(&r, sizeof r);
    const auto d = peer->receive();
    EXPECT_TRUE(d && d->size() == sizeof(fwpersonad_local_resp));
    if (!d) return 0;
    const auto resp = as<fwpersonad_local_resp>(*d);
    EXPECT_EQ(resp.id, 77u);
    return resp.user_serial;
  }

  // Everything sent before has been served once this returns: the thread
  // serves one datagram at a time.
  void sync() { ASSERT_TRUE(who_is("192.0.2.1", 1, 0xC0FFEE)); }

  static fwpersonad_local_add registration(const char* ip, const char* user, vku8 type, const char* groups = "vpn") {
    fwpersonad_local_add a{};
    a.tipo_req = FWPERSONAD_LOCAL_ADD;
    a.case_sensitive = 1;
    a.ip_src = inet_addr(ip);
    std::snprintf(a.nome, sizeof a.nome, "%s", user);
    std::snprintf(a.domain, sizeof a.domain, "corp");
    a.flags = type;
    std::snprintf(a.u.groups, sizeof a.u.groups, "%s", groups);  // then the empty name
    return a;
  }

  // What `pick` takes from a stand-in's records, once `n` have come or
  // the wait ended: the daemon sends them without waiting.
  template <typename T, typename Pick>
  static std::vector<T> until(size_t n, Pick pick) {
    std::vector<T> out;
    for (int i = 0; i < kWaitMs / 10 && (out = pick()).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return out;
  }

  std::vector<LedgerCommit> commits_of(int st, size_t n) {
    return until<LedgerCommit>(n, [&] {
      std::vector<LedgerCommit> out;
      for (const LedgerCommit& c : ledger.commits())
        if ((c.head.st & ~CONFL_ST_NO_WAIT) == st) out.push_back(c);
      return out;
    });
  }

  std::vector<fwloga_reg> events_of(vku16 tipo, size_t n) {
    return until<fwloga_reg>(n, [&] {
      std::vector<fwloga_reg> out;
      for (const log_pacote& p : eventd.packets())
        if (p.u.log.tipo_msg == tipo) out.push_back(p.u.log);
      return out;
    });
  }

  // Logs alice in over UDP from `client` (as one of many users of the
  // address when `many`), with `key` as the session's secret: her code
  // (host order), or 0.
  static vku32 log_in(PersonaClient* client, bool many = false) {
    PersonaLogin l;
    l.user = "alice";
    l.password = "pw";
    std::memcpy(l.key, kKey, sizeof l.key);
    PersonaReply reply;
    PersonaSession s;
    if (client->fetch_key(kWaitMs) != 0 ||
        client->send(FWP_REQ_SESS_V2, client->session_payload(FWP_REQ_SESS_V2, l, many)) != 0 ||
        client->receive(&reply, kWaitMs) != 0 || client->open_session_reply(reply, l, many, &s) != 0 ||
        s.sessao_ok != 0)
      return 0;
    return ntohl(s.user_num);
  }

  // The kernel's profile requests of operation `op` for `ip`, once `n` have
  // come or the wait ended.
  std::vector<fwcarga_prof> kernel_ops(vku32 op, vku32 ip, size_t n) {
    return until<fwcarga_prof>(n, [&] {
      std::vector<fwcarga_prof> out;
      for (const KernelRequestSeen& k : kernel.requests_of(FW_IOC_PERFIL)) {
        fwcarga_prof p;
        if (k.rq.record.size() < sizeof p) continue;
        std::memcpy(&p, k.rq.record.data(), sizeof p);
        if (p.operacao == op && p.ip_origem == ip) out.push_back(p);
      }
      return out;
    });
  }

  static constexpr vku8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  VerifydStandIn verifyd;
  StatexStandIn statex;
  std::unique_ptr<Peer> vpnlink;  // fwvpnlinkd's socket
  std::unique_ptr<Peer> peer;
  int tx = -1;
};

TEST_F(Local, WhoIsNamesTheSessionOrTheAddressesPseudoUser) {
  fwpersonad_local_add single = registration("10.1.2.4", "alice", APROF_REQ_NORMAL, "staff");
  fwpersonad_local_add multi = registration("10.1.2.5", "", APROF_REQ_MULTIPLE);
  send_raw(&single, sizeof single);
  send_raw(&multi, sizeof multi);
  sync();

  const char* unknown = "Usuario desconhecido";
  struct Case {
    const char* ip;
    vku16 port;
    const char* nome;
    const char* domain;
    const char* perfil;
    vku32 prof_serial;
    const char* group;
    bool session;  // the answer echoes the port and gives the session user's code
  };
  const Case cases[] = {
      {"10.1.2.3", 1000, "", "", "", 0, "", false},                  // nobody, no address rule
      {"10.1.2.4", 4444, "alice", "corp", "P1", 11, "staff", true},  // single user: any port is theirs
      {"10.1.2.5", 5555, unknown, "", "DEF", 30, "", false},         // multi-user, port not bound
      {"10.9.9.9", 80, unknown, "", "P2", 12, "", false},            // an address rule's profile
  };
  vku32 id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto r = who_is(c.ip, c.port, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id++);
    EXPECT_EQ(r->ip_src, inet_addr(c.ip));
    EXPECT_EQ(r->port_src, c.session ? htons(c.port) : 0);
    EXPECT_STREQ(r->nome, c.nome);
    EXPECT_STREQ(r->domain, c.domain);
    EXPECT_STREQ(r->perfil, c.perfil);
    EXPECT_EQ(r->prof_serial, c.prof_serial);
    EXPECT_STREQ(r->group, c.group);
    if (c.session) {
      EXPECT_EQ(r->user_serial, user_code("alice", "corp"));
    } else {
      vku8 b[4];
      std::memcpy(b, &r->ip_src, 4);
      char pseudo[32];
      std::snprintf(pseudo, sizeof pseudo, "**IP**_%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
      EXPECT_EQ(r->user_serial, user_code(pseudo, "**IP**"));
    }
  }
  char pseudo[64];
  fwpersonad_ip_user_name(inet_addr("10.1.2.3"), pseudo);
  EXPECT_STREQ(pseudo, "**IP**_0302010A");

  // Only the unbound port of the multi-user address raised event 366.
  const auto ev = events_of(FWP_EV_DEFAULT_PROFILE, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(int{ev[0].prioridade}, 6);
  EXPECT_STREQ(ev[0].u.eve.msg, "10.1.2.5");
  EXPECT_STREQ(ev[0].u.eve.msg2, "O perfil padrao DEF sera atribuido para o Usuario desconhecido.");
}

TEST_F(Local, TunnelSessionIsRegisteredRefreshedAndEnded) {
  Peer listener(root / "listener.sock");
  ASSERT_TRUE(listener.bound());
  register_listener(listener.path());

  fwpersonad_local_add add = registration("10.1.2.4", "Bob", APROF_REQ_NORMAL, "vpn");
  add.case_sensitive = 0;  // the name is kept lowered
  send_raw(&add, sizeof add);
  sync();
  const vku32 code = user_code("bob", "corp");

  const auto login = commits_of(FWP_ST_LOGIN_CRYPT, 1);
  ASSERT_EQ(login.size(), 1u);
  ASSERT_EQ(login[0].data.size(), sizeof(fwpersonad_local_add));
  EXPECT_EQ(std::memcmp(login[0].data.data(), &add, sizeof add), 0);
  const vku32 st_id = login[0].head.st_id;
  EXPECT_NE(st_id, 0u);
  const auto prof = kernel.profile(add.ip_src, code);
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->prof_num, 12u);  // the rule of group vpn
  EXPECT_EQ(prof->group, "vpn");
  auto nfy = listener.receive();
  ASSERT_TRUE(nfy);
  ASSERT_EQ(nfy->size(), sizeof(fwpersonad_addr_nfy));
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).added, 1);
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).ip, add.ip_src);
  EXPECT_STREQ(as<fwpersonad_addr_nfy>(*nfy).profile, "P2");
  const auto est = events_of(FWP_EV_DEFAULT_ACCEPTED, 1);
  ASSERT_EQ(est.size(), 1u);
  EXPECT_STREQ(est[0].u.eve.msg, "bob/corp");
  EXPECT_STREQ(est[0].u.eve.msg2, "Origem: 10.1.2.4 Grupo: vpn Perfil: P2");

  // The refresh sent as a registration-sized record, as fwvpnlinkd sends it.
  add.tipo_req = FWPERSONAD_LOCAL_REFRESH;
  send_raw(&add, sizeof add);
  sync();
  const auto ping = commits_of(FWP_ST_PING_CRYPT, 1);
  ASSERT_EQ(ping.size(), 1u);
  ASSERT_EQ(ping[0].data.size(), 12u);
  EXPECT_EQ(std::memcmp(ping[0].data.data(), &add.ip_src, 4), 0);
  EXPECT_EQ(kernel.profile(add.ip_src, code)->refreshes, 1);

  fwpersonad_local_req end = req(FWPERSONAD_LOCAL_LOGOUT);
  end.ip_src = add.ip_src;
  send_raw(&end, sizeof end);
  sync();
  const auto logout = commits_of(FWP_ST_LOGOUT_CRYPT, 1);
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].head.st_cancel, FWP_ST_LOGIN_CRYPT);
  EXPECT_EQ(logout[0].head.st_cancel_id, st_id);
  EXPECT_FALSE(kernel.profile(add.ip_src, code));
  nfy = listener.receive();
  ASSERT_TRUE(nfy);
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).added, 0);
  const auto ended = events_of(FWP_EV_TUNNEL_END, 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_STREQ(ended[0].u.eve.msg, "bob/corp");
  EXPECT_STREQ(ended[0].u.eve.msg2, "Origem: 10.1.2.4 (kill) Grupo: vpn ");
  EXPECT_STREQ(who_is("10.1.2.4", 1, 5)->nome, "");
}

TEST_F(Local, ClientLoginNotifiesListenersAndOutranksACaptivePortalRegistration) {
  Peer listener(root / "listener.sock");
  ASSERT_TRUE(listener.bound());
  register_listener(listener.path());
  sync();

  PersonaClient client(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_EQ(client.fetch_key(kWaitMs), 0);
  PersonaLogin l;
  l.user = "alice";
  l.password = "pw";
  for (int i = 0; i < 16; ++i) l.key[i] = static_cast<vku8>(i + 1);
  ASSERT_EQ(client.send(FWP_REQ_SESS_V2, client.session_payload(FWP_REQ_SESS_V2, l, false)), 0);
  PersonaReply reply;
  PersonaSession s;
  ASSERT_EQ(client.receive(&reply, kWaitMs), 0);
  ASSERT_EQ(client.open_session_reply(reply, l, false, &s), 0);
  ASSERT_EQ(s.sessao_ok, 0);

  const auto nfy = listener.receive();
  ASSERT_TRUE(nfy);
  ASSERT_EQ(nfy->size(), 72u);
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).added, 1);
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).ip, htonl(INADDR_LOOPBACK));
  EXPECT_STREQ(as<fwpersonad_addr_nfy>(*nfy).profile, "P1");

  // A captive-portal registration ranks below the client's login: the
  // session stays as it is (the registration is still replicated).
  const fwpersonad_local_add portal = registration("127.0.0.1", "mallory", APROF_REQ_WLP);
  send_raw(&portal, sizeof portal);
  const auto r = who_is("127.0.0.1", 1, 9);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->nome, "alice");
  EXPECT_STREQ(r->perfil, "P1");
  EXPECT_EQ(kernel.profiles().size(), 1u);
  EXPECT_EQ(commits_of(FWP_ST_LOGIN_CRYPT, 1).size(), 1u);
  EXPECT_FALSE(listener.receive(100));
}

// Paths registered twice keep one entry, the list grows past 16, and an
// unregistered path hears nothing more.
TEST_F(Local, NotificationPathsAreRegisteredOnceEach) {
  std::vector<std::unique_ptr<Peer>> listeners;
  for (int i = 0; i < 17; ++i) {
    listeners.push_back(std::make_unique<Peer>(root / ("l" + std::to_string(i) + ".sock")));
    register_listener(listeners.back()->path());
    if (i == 3) register_listener(listeners.back()->path());
  }
  const fwpersonad_local_add add = registration("10.1.2.6", "alice", APROF_REQ_NORMAL);
  send_raw(&add, sizeof add);
  const fwpersonad_local_req rm = req(FWPERSONAD_LOCAL_RM_PATH, listeners[0]->path());
  send_raw(&rm, sizeof rm);
  fwpersonad_local_req end = req(FWPERSONAD_LOCAL_LOGOUT);
  end.ip_src = add.ip_src;
  send_raw(&end, sizeof end);
  sync();
  for (size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gained = listeners[i]->receive();
    ASSERT_TRUE(gained);
    EXPECT_EQ(as<fwpersonad_addr_nfy>(*gained).added, 1);
    const auto lost = listeners[i]->receive(0);
    if (i == 0) {
      EXPECT_FALSE(lost);
    } else {
      ASSERT_TRUE(lost);
      EXPECT_EQ(as<fwpersonad_addr_nfy>(*lost).added, 0);
    }
    EXPECT_FALSE(listeners[i]->receive(0));  // one registration, one notification each
  }
}

TEST_F(Local, FlushDropsTunnelOnlySessions) {
  for (const char* ip : {"10.1.2.7", "10.1.2.8"}) {
    const fwpersonad_local_add add = registration(ip, "alice", APROF_REQ_NORMAL);
    send_raw(&add, sizeof add);
  }
  const fwpersonad_local_req flush = req(FWPERSONAD_LOCAL_FLUSH);
  send_raw(&flush, sizeof flush);
  sync();
  for (const char* ip : {"10.1.2.7", "10.1.2.8"}) EXPECT_STREQ(who_is(ip, 1, 1)->nome, "") << ip;
  EXPECT_TRUE(commits_of(FWP_ST_LOGOUT_CRYPT, 0).empty());
}

// A datagram too short for its first byte, or empty, is taken off the
// socket and dropped without an answer; a longer one is cut to its record.
TEST_F(Local, DatagramsAreReadAtTheirRecordsSize) {
  fwpersonad_local_req r = req(FWPERSONAD_LOCAL_WHOIS, peer->path(), 42);
  r.ip_src = inet_addr("10.1.2.3");
  std::vector<vku8> bytes(2000, 0xEE);
  std::memcpy(bytes.data(), &r, sizeof r);
  struct Case {
    const char* what;
    size_t len;
    bool answered;
  };
  const Case cases[] = {{"empty", 0, false}, {"one byte short", sizeof r - 1, false}, {"cut", bytes.size(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send_raw(bytes.data(), c.len);
    if (c.answered) {
      const auto d = peer->receive();
      ASSERT_TRUE(d);
      EXPECT_EQ(as<fwpersonad_local_resp>(*d).id, 42u);
    }
    sync();
    EXPECT_FALSE(peer->receive(0));
  }
  // A registration one byte short registers nothing.
  const fwpersonad_local_add add = registration("10.1.2.9", "alice", APROF_REQ_NORMAL);
  send_raw(&add, sizeof add - 1);
  sync();
  EXPECT_STREQ(who_is("10.1.2.9", 1, 1)->nome, "");
  EXPECT_TRUE(commits_of(FWP_ST_LOGIN_CRYPT, 0).empty());
}

// Requests that arrive together are read and answered together; an asker
// that is gone, in the middle of them, costs the others nothing.
TEST_F(Local, RequestsReadTogetherAreAllAnswered) {
  constexpr int kAskers = 40;
  auto gone = [](int i) { return i % 7 == 3; };
  std::vector<std::unique_ptr<Peer>> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.push_back(std::make_unique<Peer>(root / ("asker" + std::to_string(i) + ".sock")));
    ASSERT_TRUE(askers.back()->bound());
  }
  // An asker whose queue is full first: its answer is dropped and the
  // requests behind it are served all the same.
  Peer hung(root / "hung.sock");
  ASSERT_TRUE(hung.bound());
  fill_queue(hung);
  const fwpersonad_local_req first = req(FWPERSONAD_LOCAL_WHOIS, hung.path(), 1);
  send_raw(&first, sizeof first);
  for (int i = 0; i < kAskers; ++i) {
    fwpersonad_local_req r =
        req(FWPERSONAD_LOCAL_WHOIS, gone(i) ? root / "gone.sock" : askers[i]->path(), static_cast<vku32>(100 + i));
    r.ip_src = inet_addr("192.0.2.9");
    r.port_src = htons(1);
    send_raw(&r, sizeof r);
  }
  for (int i = 0; i < kAskers; ++i) {
    const auto d = askers[i]->receive(gone(i) ? 0 : kWaitMs);
    if (gone(i)) {
      EXPECT_FALSE(d) << i;
      continue;
    }
    ASSERT_TRUE(d) << i;
    ASSERT_EQ(d->size(), sizeof(fwpersonad_local_resp));
    EXPECT_EQ(as<fwpersonad_local_resp>(*d).id, static_cast<vku32>(100 + i));
  }
}

// A requester that stopped reading loses its answers; the others are still
// served.
TEST_F(Local, HungRequesterDoesNotStallTheSocket) {
  Peer hung(root / "hung.sock");
  ASSERT_TRUE(hung.bound());
  fill_queue(hung);
  for (int i = 0; i < 3; ++i) {
    fwpersonad_local_req r = req(FWPERSONAD_LOCAL_WHOIS, hung.path(), 1);
    send_raw(&r, sizeof r);
  }
  sync();
}

// A kill sent on socket.prof ends a client's session everywhere: the
// client, the listeners, fwverifyd, fwvpnlinkd, the remote-access VPN
// server (the session is the client's own type), the kernel and the cluster.
TEST_F(Local, KillOfAClientsSessionTellsEveryone) {
  Peer listener(root / "listener.sock");
  ASSERT_TRUE(listener.bound());
  register_listener(listener.path());
  sync();
  PersonaClient client(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  const vku32 code = log_in(&client);
  ASSERT_NE(code, 0u);
  const vku32 ip = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(listener.receive());  // the login's
  const auto login = commits_of(FWP_ST_LOGIN, 1);
  ASSERT_EQ(login.size(), 1u);

  fwpersonad_kill_sess kill;
  std::memset(&kill, 0, sizeof kill);
  kill.tipo_req = FWPERSONAD_LOCAL_KILL;
  kill.ip = ip;
  kill.user_num = code;
  static_assert(sizeof kill == 12);
  send_raw(&kill, sizeof kill);

  PersonaReply ended;
  ASSERT_EQ(client.receive(&ended, kWaitMs), 0);
  EXPECT_EQ(ended.tipo, FWP_RESP_ENDED);

  const auto nfy = listener.receive();
  ASSERT_TRUE(nfy);
  ASSERT_EQ(nfy->size(), 72u);
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).added, 0);
  EXPECT_EQ(as<fwpersonad_addr_nfy>(*nfy).ip, ip);
  EXPECT_STREQ(as<fwpersonad_addr_nfy>(*nfy).profile, "P1");

  const auto expire = until<proxy_auth_com>(1, [&] {
    std::vector<proxy_auth_com> out;
    for (const proxy_auth_com& c : verifyd.requests())
      if (c.op == FWVERIFY_OP_EXPIRE) out.push_back(c);
    return out;
  });
  ASSERT_EQ(expire.size(), 1u);
  EXPECT_STREQ(expire[0].u.req.nome, "alice");
  EXPECT_STREQ(expire[0].u.req.ip_src, "127.0.0.1");

  const auto vpn = vpnlink->receive();
  ASSERT_TRUE(vpn);
  ASSERT_EQ(vpn->size(), sizeof(fwvpnlink_msg));
  EXPECT_EQ(as<fwvpnlink_msg>(*vpn).id, FWVPNLINK_R_CONN_MSG);
  EXPECT_STREQ(as<fwvpnlink_msg>(*vpn).u.sess.username, "alice");
  EXPECT_STREQ(as<fwvpnlink_msg>(*vpn).u.sess.vpn_ip, "127.0.0.1");

  const auto ops = until<fwstatex_data>(1, [&] { return statex.operations(); });
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].st, FWSTATEXD_CONF_DEL_TUNNEL_CLI);
  remove_tunnel_cli cli;
  std::memcpy(&cli, ops[0].buffer, sizeof cli);
  EXPECT_EQ(cli.ip, ip);

  const auto out = kernel_ops(FWCARGA_PROF_LOGOUT, ip, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].user_num, code);
  EXPECT_TRUE(kernel.profiles().empty());

  const auto st = until<LedgerCommit>(2, [&] {
    std::vector<LedgerCommit> after;
    for (const LedgerCommit& c : ledger.commits())
      if (c.head.st_cancel_id == login[0].head.st_id) after.push_back(c);
    return after;
  });
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].head.st & ~CONFL_ST_NO_WAIT, CONFL_ST_PERSONAD_KILL_SESS);
  ASSERT_EQ(st[0].data.size(), sizeof kill);
  EXPECT_EQ(std::memcmp(st[0].data.data(), &kill, sizeof kill), 0);
  EXPECT_EQ(st[1].head.st & ~CONFL_ST_NO_WAIT, CONFL_NULL_ST);
  EXPECT_STREQ(who_is("127.0.0.1", 1, 3)->nome, "");
}

// Kill-all ends the client's session and a tunnel's alike.
TEST_F(Local, KillAllEndsEverySession) {
  PersonaClient client(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  ASSERT_NE(log_in(&client), 0u);
  const fwpersonad_local_add add = registration("10.1.2.4", "bob", APROF_REQ_NORMAL);
  send_raw(&add, sizeof add);
  sync();
  ASSERT_EQ(kernel.profiles().size(), 2u);

  const fwpersonad_local_req all = req(FWPERSONAD_LOCAL_KILL_ALL);
  send_raw(&all, sizeof all);
  PersonaReply ended;
  ASSERT_EQ(client.receive(&ended, kWaitMs), 0);
  EXPECT_EQ(ended.tipo, FWP_RESP_ENDED);
  sync();
  EXPECT_TRUE(kernel.profiles().empty());
  for (const char* ip : {"127.0.0.1", "10.1.2.4"}) EXPECT_STREQ(who_is(ip, 1, 1)->nome, "") << ip;
  EXPECT_EQ(commits_of(CONFL_ST_PERSONAD_KILL_SESS, 2).size(), 2u);
  std::vector<fwvpnlink_msg> told;
  until<fwvpnlink_msg>(2, [&] {
    while (auto d = vpnlink->receive(0)) told.push_back(as<fwvpnlink_msg>(*d));
    return told;
  });
  ASSERT_EQ(told.size(), 2u);
  for (const fwvpnlink_msg& m : told) EXPECT_EQ(m.id, FWVPNLINK_R_CONN_MSG);
}

// A port bound by one user of a multi-user address names that user to
// who-is for 15 s; after that the port is no one's.
TEST_F(Local, WhoIsFindsAPortBindingUntilItAges) {
  PersonaClient client(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  const vku32 code = log_in(&client, true);
  ASSERT_NE(code, 0u);
  PersonaControl c;
  c.seq = 1;
  c.user_num = htonl(code);
  ASSERT_EQ(client.send(FWP_REQ_BIND_PORT, PersonaClient::port_payload(kKey, c, 8080, IPPROTO_TCP)), 0);
  const auto bound = until<KernelProfile>(1, [&] {
    std::vector<KernelProfile> out;
    const auto p = kernel.profile(htonl(INADDR_LOOPBACK), code);
    if (p && !p->ports.empty()) out.push_back(*p);
    return out;
  });
  ASSERT_EQ(bound.size(), 1u);

  struct Case {
    long at;
    const char* nome;
  };
  for (const Case& t : {Case{14, "alice"}, Case{16, "Usuario desconhecido"}}) {
    SCOPED_TRACE(t.at);
    set_clock(t.at);
    const auto r = who_is("127.0.0.1", 8080, 1);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->nome, t.nome);
  }
}

// Answers never wait for an asker: one whose queue is full loses them, and
// every other asker is answered at once.  Ten answers to the stalled asker
// before each of the others' would cost seconds if any of them waited.
TEST_F(Local, AnAskerThatNeverReadsLeavesTheOthersAnswered) {
  constexpr int kAskers = 20;
  constexpr int kStalledEach = 10;
  Peer stalled(root / "stalled.sock");
  ASSERT_TRUE(stalled.bound());
  fill_queue(stalled);
  std::vector<std::unique_ptr<Peer>> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.push_back(std::make_unique<Peer>(root / ("a" + std::to_string(i) + ".sock")));
    ASSERT_TRUE(askers.back()->bound());
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAskers; ++i) {
    for (int j = 0; j < kStalledEach; ++j) {
      const fwpersonad_local_req r =
          req(j % 2 == 0 ? FWPERSONAD_LOCAL_WHOIS : FWPERSONAD_LOCAL_USER_CODE, stalled.path(), 1);
      send_raw(&r, sizeof r);
    }
    const fwpersonad_local_req r = req(FWPERSONAD_LOCAL_WHOIS, askers[i]->path(), static_cast<vku32>(500 + i));
    send_raw(&r, sizeof r);
  }
  for (int i = 0; i < kAskers; ++i) {
    const auto d = askers[i]->receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(as<fwpersonad_local_resp>(*d).id, static_cast<vku32>(500 + i));
  }
  // A generous bound: answers that each waited even 50 ms for the stalled
  // asker would take 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Nothing of the daemon's got into the stalled queue, which is still full.
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stalled.path().c_str());
  const vku8 one = 0;
  EXPECT_EQ(sendto(s, &one, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(s);
  // What it holds are the fillers it was stuffed with (their tag is 0).
  while (const auto d = stalled.receive(0)) EXPECT_EQ(as<fwpersonad_local_resp>(*d).id, 0u);
}

class LocalFewPaths : public Local {
 protected:
  void before_start() override { root.write(FWPERSONAD_NFY_MAX_FILE, "3\n"); }
};

// The setting bounds the notification paths: past it a new path is not
// taken, the paths already there still are, and a freed place is taken
// again.
TEST_F(LocalFewPaths, NotificationPathsStopAtTheSetting) {
  std::vector<std::unique_ptr<Peer>> listeners;
  for (int i = 0; i < 5; ++i) {
    listeners.push_back(std::make_unique<Peer>(root / ("l" + std::to_string(i) + ".sock")));
    ASSERT_TRUE(listeners.back()->bound());
    register_listener(listeners.back()->path());
  }
  register_listener(listeners[0]->path());
  const fwpersonad_local_add add = registration("10.1.2.6", "alice", APROF_REQ_NORMAL);
  send_raw(&add, sizeof add);
  sync();
  for (size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(i);
    const auto got = listeners[i]->receive(i < 3 ? kWaitMs : 0);
    EXPECT_EQ(got.has_value(), i < 3);
  }
  const fwpersonad_local_req rm = req(FWPERSONAD_LOCAL_RM_PATH, listeners[1]->path());
  send_raw(&rm, sizeof rm);
  register_listener(listeners[4]->path());
  fwpersonad_local_req end = req(FWPERSONAD_LOCAL_LOGOUT);
  end.ip_src = add.ip_src;
  send_raw(&end, sizeof end);
  sync();
  for (size_t i : {0u, 2u, 4u}) {
    SCOPED_TRACE(i);
    const auto lost = listeners[i]->receive();
    ASSERT_TRUE(lost);
    EXPECT_EQ(as<fwpersonad_addr_nfy>(*lost).added, 0);
  }
  EXPECT_FALSE(listeners[1]->receive(0));
  EXPECT_FALSE(listeners[3]->receive(0));
}

// The daemon delivers only where its sender could send itself: a sender of
// group daemon (as every sibling is) that names a root-only socket, or one
// in a directory it may not search, gets no answer there and registers no
// such path; its own reachable socket is served as before.
TEST_F(Local, ASockNameTheSenderMayNotWriteGetsNothing) {
  struct stat prof {};
  ASSERT_EQ(stat(vk_root_path(FWPERSONAD_SOCKET_PROF).c_str(), &prof), 0);
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(root.path().c_str(), 0711), 0);  // the sender may search down to its sockets
  const std::string open_dir = root / "open";
  const std::string closed_dir = root / "closed";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(closed_dir.c_str(), 0700), 0);
  Peer priv(open_dir + "/private.sock");     // root's, 0600
  Peer shared(open_dir + "/shared.sock");    // root's, writable by all
  Peer hidden(closed_dir + "/hidden.sock");  // writable by all, in a directory closed to others
  for (const Peer* p : {&priv, &shared, &hidden}) ASSERT_TRUE(p->bound());
  ASSERT_EQ(chmod(priv.path().c_str(), 0600), 0);
  ASSERT_EQ(chmod(shared.path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(hidden.path().c_str(), 0666), 0);

  // Everything the sender sends, built before it is made.
  std::vector<fwpersonad_local_req> sent;
  for (const Peer* p : {&priv, &hidden}) {
    sent.push_back(req(FWPERSONAD_LOCAL_WHOIS, p->path(), 1));
    sent.push_back(req(FWPERSONAD_LOCAL_USER_CODE, p->path(), 2));
    sent.push_back(req(FWPERSONAD_LOCAL_ADD_PATH, p->path()));
  }
  sent.push_back(req(FWPERSONAD_LOCAL_ADD_PATH, shared.path()));
  sent.push_back(req(FWPERSONAD_LOCAL_WHOIS, shared.path(), 3));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", vk_root_path(FWPERSONAD_SOCKET_PROF).c_str());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(prof.st_gid) != 0 || setuid(nobody) != 0) _exit(2);
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const fwpersonad_local_req& r : sent)
      if (sendto(s, &r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof r) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the sender could not become nobody of group daemon or send";

  // Served in order: once the last answer is there, the others were sent.
  const auto last = shared.receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(as<fwpersonad_local_resp>(*last).id, 3u);
  EXPECT_FALSE(priv.receive(0)) << "an answer reached root's own socket";
  EXPECT_FALSE(hidden.receive(0)) << "an answer reached a socket the sender cannot reach";

  const fwpersonad_local_add add = registration("10.1.2.6", "alice", APROF_REQ_NORMAL);
  send_raw(&add, sizeof add);
  sync();
  const auto nfy = shared.receive();
  ASSERT_TRUE(nfy);
  EXPECT_EQ(nfy->size(), sizeof(fwpersonad_addr_nfy));
  EXPECT_FALSE(priv.receive(0)) << "a notification reached root's own socket";
  EXPECT_FALSE(hidden.receive(0));
}

}  // namespace
