// fwvpnlinkd's handlers and its session state machine, fed series of
// messages as the plug-in sends them, against the fwverifyd stand-in and
// receivers bound at socket.prof and fwstatexd's socket on a sandbox root of
// the process's own.  The input is a series of steps, each led by one byte:
//   0-5  a message of that id built from the next three bytes (user, address,
//        ports and password picked from small tables, so that logins,
//        reports and disconnects meet the same sessions);
//   6    a raw datagram: a 2-byte big-endian length (modulo 2100) and the
//        bytes, read as the socket's callback reads it;
//   7    the clock moved by the next byte times 4 seconds, then the due
//        timers run (refreshes, pending sessions dropped): one pass of the
//        loop for an odd byte, all passes for an even one.
//
// Invariants: the session list stays linked both ways; no node keeps a
// password; a pending node has no address and an established one an address
// that parses; after all passes of the timers no pending node is past its
// time and every refresh is ahead; a verdict answers every credential check with its
// tag and user, and accepts exactly the right passwords of the generated
// logins; every record at socket.prof is a whole registration record of kind
// 2, 3 or 5, an add naming an established session's user at its address;
// every record at fwstatexd is a 12-byte connection removal.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "personad/fwpersonad_local.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkdir.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/fwstatexd.h"
#include "support/text_checks.h"
#include "verifyd/verifydstandin.h"
#include "vpnlinkd/fwvpnlinkd.h"

namespace {

struct User {
  const char* name;
  const char* password;
};
const User kUsers[] = {{"alice", "pw"}, {"bob", "pw2"}, {"", ""}};
const char* const kAddresses[] = {"10.8.0.6", "10.8.0.7", "", "10.8.0.300", "0.0.0.0"};

struct Rig {
  std::string root;
  VerifydStandIn verifyd;
  int prof = -1;    // socket.prof
  int statex = -1;  // fwstatexd's datagram socket
  int plugin = -1;  // where verdicts come back
  FwvpnlinkPeer peer{};
};

int bind_at(const std::string& path, sockaddr_un* a, socklen_t* len) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || path.size() >= sizeof a->sun_path || bind(fd, reinterpret_cast<sockaddr*>(a), *len) != 0) std::abort();
  return fd;
}

Rig* g_rig;

void remove_root() { removePathRecursive(g_rig->root.c_str()); }

Rig& rig() {
  if (g_rig == nullptr) {
    Rig* n = g_rig = new Rig;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vpnlinkd_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    n->root = tmpl;
    setenv("VEKMAR_ROOT", n->root.c_str(), 1);
    for (const User& u : kUsers) {
      if (*u.name == '\0') continue;
      VerifydUser v;
      v.name = u.name;
      v.secret = u.password;
      v.auth = "ldap1";
      v.groups = {"vpn", "staff"};
      n->verifyd.add_user(v);
    }
    if (n->verifyd.start(n->root) != 0) std::abort();
    sockaddr_un a;
    socklen_t len;
    vkCreatePath(vk_root_path("/vekmar/bin/firewall/run").c_str());
    n->prof = bind_at(vk_root_path(FWVPNLINKD_PERSONAD_SOCK), &a, &len);
    n->statex = bind_at(vk_root_path(FWSTATEXD_ITEXTO_PATH), &a, &len);
    n->plugin = bind_at(n->root + "/plugin", &n->peer.addr, &n->peer.len);
    fwd_init();
    std::atexit(remove_root);
  }
  return *g_rig;
}

bool parses(const char* text) {
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1;
}

bool after_now(const timeval& t) {
  return t.tv_sec > fwd_now.tv_sec || (t.tv_sec == fwd_now.tv_sec && t.tv_usec > fwd_now.tv_usec);
}

void check_sessions(bool timers_ran) {
  const VpnSession* prev = nullptr;
  for (const VpnSession* s = session_list.first; s != nullptr; prev = s, s = s->next) {
    if (s->prev != prev || s->timer == nullptr || !all_zero(s->sess.password, sizeof s->sess.password)) std::abort();
    check_text(s->sess.username);
    check_text(s->sess.vpn_ip);
    if (s->sess.state == SESSION_ESTABLISHING) {
      if (s->sess.vpn_ip[0] != '\0') std::abort();
    } else if (s->sess.state != SESSION_ESTABLISHED || !parses(s->sess.vpn_ip)) {
      std::abort();
    }
    if (timers_ran && !after_now(s->timer->when)) std::abort();
  }
  if (session_list.last != prev) std::abort();
}

// An established session of `user` at `ip`.
bool holds(const char* user, vku32 ip) {
  for (const VpnSession* s = session_list.first; s != nullptr; s = s->next) {
    in_addr a{};
    if (s->sess.state == SESSION_ESTABLISHED && inet_pton(AF_INET, s->sess.vpn_ip, &a) == 1 && a.s_addr == ip &&
        std::strcmp(s->sess.username, user) == 0)
      return true;
  }
  return false;
}

void drain_records(const Rig& r) {
  unsigned char buf[4096];
  ssize_t n;
  while ((n = recv(r.prof, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC)) >= 0) {
    fwpersonad_local_add rec;
    if (n != static_cast<ssize_t>(sizeof rec)) std::abort();
    std::memcpy(&rec, buf, sizeof rec);
    if (rec.tipo_req != FWPERSONAD_LOCAL_ADD && rec.tipo_req != FWPERSONAD_LOCAL_REFRESH &&
        rec.tipo_req != FWPERSONAD_LOCAL_LOGOUT)
      std::abort();
    if (rec.tipo_req == FWPERSONAD_LOCAL_ADD) {
      check_text(rec.nome);
      if (!holds(rec.nome, rec.ip_src)) std::abort();
    } else if (rec.nome[0] != '\0') {
      std::abort();
    }
  }
  while ((n = recv(r.statex, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC)) >= 0) {
    fwstatex_data d;
    if (n != static_cast<ssize_t>(offsetof(fwstatex_data, buffer) + sizeof(remove_conexao))) std::abort();
    std::memcpy(&d, buf, static_cast<size_t>(n));
    if (d.len != sizeof(remove_conexao) || d.st != FWSTATEXD_CONF_DEL_CON_TCP) std::abort();
  }
}

// The verdict on the check just handled; `expected` is -1 when the
// credentials were not generated from the table.
void check_verdict(const Rig& r, const fwvpnlink_msg& m, int expected) {
  fwvpnlink_verdict v;
  const ssize_t n = recv(r.plugin, &v, sizeof v, MSG_DONTWAIT | MSG_TRUNC);
  if (n != static_cast<ssize_t>(sizeof v) || v.tag != m.tag || v.accepted > 1) std::abort();
  check_text(v.username);
  if (std::strcmp(v.username, m.u.sess.username) != 0) std::abort();
  if (expected >= 0 && v.accepted != expected) std::abort();
  if (recv(r.plugin, &v, sizeof v, MSG_DONTWAIT) >= 0) std::abort();  // one verdict per check
}

// Sessions kept at most: each refresh waits for room at socket.prof, whose
// queue holds 10 datagrams between two drains.
constexpr int kMaxSessions = 8;

int sessions() {
  int n = 0;
  for (const VpnSession* s = session_list.first; s != nullptr; s = s->next) ++n;
  return n;
}

void deliver(const Rig& r, const void* bytes, size_t len, int expected) {
  fwvpnlink_msg m;
  if (fwvpnlink_read_msg(bytes, len, &m) != 0) return;
  if (m.id == FWVPNLINK_AUTH_MSG && sessions() >= kMaxSessions) return;
  fwvpnlink_dispatch(&m, r.plugin, &r.peer);
  if (m.id == FWVPNLINK_AUTH_MSG) check_verdict(r, m, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  r.verifyd.clear_requests();
  vk_clock_reset();
  fwd_run_due_timers();
  vku32 tag = 0;
  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = next() % 8;
    bool timers_ran = false;
    if (op < FWVPNLINK_LAST_MSG) {
      const uint8_t who = next(), where = next(), how = next();
      const User& u = kUsers[who % 3];
      fwvpnlink_msg m{};
      m.id = op;
      m.tag = ++tag;
      std::strcpy(m.u.sess.username, u.name);
      const bool right = (how & 1) != 0;
      std::strcpy(m.u.sess.password, right ? u.password : "wrong");
      std::strcpy(m.u.sess.vpn_ip, kAddresses[where % 5]);
      std::strcpy(m.u.sess.local_ip, kAddresses[(where / 5) % 5]);
      std::strcpy(m.u.sess.remote_ip, "198.51.100.7");
      m.u.sess.src_port = static_cast<vku16>(how * 257);
      m.u.sess.dst_port = 1194;
      deliver(r, &m, sizeof m, right && *u.name != '\0' ? 1 : 0);
    } else if (op == 6) {
      size_t len = (static_cast<size_t>(next()) << 8 | next()) % 2100;
      if (len > size - at) len = size - at;
      deliver(r, data + at, len, -1);
      at += len;
    } else {
      // An odd step runs one pass of the timers only, as the loop does before
      // it serves a report that came meanwhile: a due timer that a re-armed
      // refresh jumped over is still waiting then.  An even step runs passes
      // until none is due (each pass runs or moves at least one timer).
      const uint8_t step = next();
      vk_clock_advance(static_cast<long>(step) * 4);
      for (int pass = 0; pass < ((step & 1) != 0 ? 1 : kMaxSessions + 1); ++pass) fwd_run_due_timers();
      timers_ran = (step & 1) == 0;
    }
    check_sessions(timers_ran);
    drain_records(r);
  }
  fwvpnlink_free_sessions();
  if (session_list.first != nullptr || session_list.last != nullptr) std::abort();
  return 0;
}
