// Sequences of keep-alives, logouts and port bindings through their
// handlers, against a table made afresh for each input: one single-user
// address (127.0.0.1) and one multi-user address (127.0.0.2, users 7 and
// 8), all sessions with one secret.  Each message takes 34 input bytes: the
// type (byte 0 modulo 5: 5, 6, 15, 16, 18), the flags (bit 0: sign the
// record with the secret, so the fuzzer gets past the digest; bits 1-2: the
// source, 127.0.0.1, .2, the authenticator host .9 or the stranger .3) and
// the 32 bytes of the record (only the first 28 for types 5 and 6).
//
// Invariants: the counters match the table; a message that is refused or
// finds no session changes nothing; an accepted keep-alive or logout never
// lowers a session's sequence number, and an equal one comes only from the
// session's own address; nothing but a logout removes a session.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "personad/fwpersonad_ctl.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_req_type.h"

namespace {

constexpr vku32 kTable = 8;
constexpr size_t kStep = 34;
constexpr vku8 kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const vku32 kSingle = htonl(0x7F000001);
const vku32 kMulti = htonl(0x7F000002);
const vku32 kHost = htonl(0x7F000009);
const vku32 kStranger = htonl(0x7F000003);

struct Rig {
  FwpDaemon d;
  int eventd = -1;  // where the events go, drained after each input

  Rig() {
    char dir[] = "/tmp/fwp-ctl-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", dir, 1);
    std::string path = dir;
    for (const char* part : {"/vekmar", "/bin", "/firewall", "/run"}) {
      path += part;
      mkdir(path.c_str(), 0755);
    }
    sockaddr_un ev{};
    ev.sun_family = AF_UNIX;
    std::snprintf(ev.sun_path, sizeof ev.sun_path, "%s/fweventd.socket", path.c_str());
    eventd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(eventd, reinterpret_cast<sockaddr*>(&ev), sizeof ev) != 0) std::abort();
    if (fwpersonad_init_locks(&d.locks) != 0) std::abort();
    if (fwpersonad_init_sessoes(&d.sessoes, kTable) != 0) std::abort();
    fwpersonad_auth host{};
    host.ip[0] = kHost;
    d.conf.auths.hosts.push_back(host);
  }

  void add(vku32 ip, bool many, const char* user, vku32 user_num) {
    fwpersonad_request_sessao rq{ip, ip, many ? FWPERSONAD_MULTI_USER : 0, user, nullptr};
    if (fwpersonad_request_session(&d.sessoes, &rq) != 0) std::abort();
    fwpersonad_sessao* s = rq.sessao;
    fwpersonad_set_req_type(s, many ? APROF_REQ_MULTIPLE : APROF_REQ_NORMAL);
    s->prof = 1;
    s->user_num = user_num;
    s->st_id = 100 + user_num;
    std::memcpy(s->secret, kSecret, sizeof kSecret);
  }

  void reset() {
    while (d.sessoes.n_sess > 0)
      fwpersonad_remove_sessao(&d.sessoes, &d.sessoes.entries[0], &d.sessoes.entries[0].sessao[0]);
    add(kSingle, false, "alice", 3);
    add(kMulti, true, "bob", 7);
    add(kMulti, true, "carol", 8);
  }
};

void drain(int fd) {
  static vku8 buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// What the invariants compare: each session by address and user number.
struct Seen {
  vku32 ip, user_num, seq;
  vku8 prof;
  int ports;
};

int count_ports(const prof_ports* p) {
  int n = 0;
  for (; p != nullptr; p = p->prox) ++n;
  return n;
}

std::vector<Seen> snapshot(const Rig& rig) {
  std::vector<Seen> out;
  vku32 logins = 0;
  for (vku32 i = 0; i < rig.d.sessoes.n_sess; ++i) {
    const fwpersonad_indice& e = rig.d.sessoes.entries[i];
    if (e.n_users == 0 || (i > 0 && ntohl(rig.d.sessoes.entries[i - 1].ip_src) >= ntohl(e.ip_src))) std::abort();
    logins += e.n_users;
    for (vku32 j = 0; j < e.n_users; ++j) {
      const fwpersonad_sessao& s = e.sessao[j];
      out.push_back({e.ip_src, s.user_num, s.seq, s.prof, count_ports(s.tcp_ports) + count_ports(s.udp_ports)});
    }
  }
  if (logins != rig.d.sessoes.n_logins) std::abort();
  return out;
}

// The session of `ip` (and `user_num` when `by_user`).
const Seen* find(const std::vector<Seen>& v, vku32 ip, bool by_user, vku32 user_num) {
  for (const Seen& s : v)
    if (s.ip == ip && (!by_user || s.user_num == user_num)) return &s;
  return nullptr;
}

bool same(const std::vector<Seen>& a, const std::vector<Seen>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].ip != b[i].ip || a[i].user_num != b[i].user_num || a[i].seq != b[i].seq || a[i].prof != b[i].prof ||
        a[i].ports != b[i].ports)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size > 64 * kStep) return 0;
  rig->reset();
  static const vku8 kTypes[] = {FWP_REQ_PING, FWP_REQ_LOGOUT, FWP_REQ_MANY_PING, FWP_REQ_MANY_LOGOUT,
                                FWP_REQ_BIND_PORT};
  static const vku32 kSources[] = {kSingle, kMulti, kHost, kStranger};
  for (size_t at = 0; at + 2 <= size; at += kStep) {
    const vku8 tipo = kTypes[data[at] % 5];
    const bool sign = (data[at + 1] & 1) != 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = kSources[(data[at + 1] >> 1) & 3];
    from.sin_port = htons(4000);
    vku8 rec[32] = {};
    std::memcpy(rec, data + at + 2, std::min(sizeof rec, size - at - 2));

    const std::vector<Seen> before = snapshot(*rig);
    int r = 0;
    vku32 ip_src = 0, seq = 0, user_num = 0;
    const bool by_user = tipo != FWP_REQ_PING && tipo != FWP_REQ_LOGOUT;
    if (tipo == FWP_REQ_PING || tipo == FWP_REQ_LOGOUT) {
      fwpersonad_ctl c;
      std::memcpy(&c, rec, sizeof c);
      if (sign) fwpersonad_ctl_digest(kSecret, c, tipo, c.hash);
      ip_src = c.ip_src;
      seq = ntohl(c.seq);
      r = valida_ctl(&rig->d, 2, tipo, c, from, kSingle);
    } else if (tipo == FWP_REQ_MANY_PING || tipo == FWP_REQ_MANY_LOGOUT) {
      fwpersonad_ctl_ex c;
      std::memcpy(&c, rec, sizeof c);
      if (sign) fwpersonad_ctl_ex_digest(kSecret, c, tipo, c.hash);
      ip_src = c.ip_src;
      seq = ntohl(c.seq);
      user_num = ntohl(c.user_num);
      r = valida_ctl_ex(&rig->d, 2, tipo, c, from, kSingle);
    } else {
      fwpersonad_port_ctl p;
      std::memcpy(&p, rec, sizeof p);
      if (sign) fwpersonad_port_ctl_digest(kSecret, p, p.hash);
      r = valida_port_ctl(&rig->d, p, from);
    }
    const std::vector<Seen> after = snapshot(*rig);
    const vku32 ip = ip_src != 0 ? ip_src : from.sin_addr.s_addr;

    if (r == FWP_CTL_REFUSED || r == FWP_CTL_NO_SESSION) {
      if (!same(before, after)) std::abort();
    } else if (r == FWP_CTL_DONE && tipo != FWP_REQ_BIND_PORT) {
      const Seen* was = find(before, ip, by_user, user_num);
      if (was == nullptr || seq < was->seq || (seq == was->seq && from.sin_addr.s_addr != ip)) std::abort();
      const bool logout = tipo == FWP_REQ_LOGOUT || tipo == FWP_REQ_MANY_LOGOUT;
      const Seen* now = find(after, ip, by_user, user_num);
      if (!logout && (now == nullptr || now->seq != seq)) std::abort();
      if (after.size() + (logout && now == nullptr ? 1 : 0) != before.size()) std::abort();
    } else if (r == FWP_CTL_DONE) {
      if (after.size() != before.size()) std::abort();
    } else if (r != FWP_CTL_FAILED) {
      std::abort();
    }
  }
  drain(rig->eventd);
  return 0;
}
