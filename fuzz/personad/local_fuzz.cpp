// Datagrams of socket.prof through the local socket's dispatch, against an
// in-process session table, profile list and notification list.  The input
// is a series of datagrams, each a 2-byte big-endian length (taken modulo
// 2048) and that many bytes (fewer when the input ends): a series can
// register a tunnel session, ask who sits behind it, refresh, end or flush
// it, register notification paths and kill.  A request (kinds 0 and 6) whose
// `sock_name` is empty is given the target's own socket, so its answer comes
// back and is checked; one that names a path this process may not send to
// is refused unserved.
//
// Invariants: a datagram is served exactly when it holds its first byte's
// whole record (12 bytes for 1, 1872 for 2, 224 for the others); the kill
// and kill-all hooks run only then, the kill with the datagram's own fields;
// the table stays sorted with no empty entry and single-user entries of one
// session; the notification list holds distinct, terminated paths within
// its capacity; every answer is 276 bytes, echoes the request's tag and has
// every text terminated inside its field.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_crypt.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_local.h"
#include "personad/fwpersonad_st_id.h"
#include "records/engine/recmem.h"
#include "records/profiles/acl.h"

namespace {

struct Hooks {
  int kills = 0;
  fwpersonad_kill_sess last{};
  int kill_alls = 0;
} g_hooks;

void kill_hook(FwpDaemon*, const fwpersonad_kill_sess& k, int commit) {
  if (commit != 1) std::abort();
  ++g_hooks.kills;
  g_hooks.last = k;
}
void kill_all_hook(FwpDaemon*) { ++g_hooks.kill_alls; }

int bound_socket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

struct Rig {
  FwpDaemon d;
  int eventd = -1;  // the events raised, drained after each input
  int peer = -1;    // where the answers of requests without a path go
  std::string peer_path;

  Rig() {
    char dir[] = "/tmp/fwp-local-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", dir, 1);
    const std::string run = std::string(dir) + "/vekmar/bin/firewall/run";
    for (const char* p : {"/vekmar", "/vekmar/bin", "/vekmar/bin/firewall", "/vekmar/bin/firewall/run"})
      mkdir((std::string(dir) + p).c_str(), 0755);
    eventd = bound_socket(run + "/fweventd.socket");
    peer_path = std::string(dir) + "/peer";
    peer = bound_socket(peer_path);

    if (fwpersonad_init_locks(&d.locks) != 0 || fwpersonad_init_table(&d) != 0) std::abort();
    if (init_notify_addrs(&d.notify, &d.locks.rwlock_notify_addrs) != 0) std::abort();
    d.conf.locks = &d.locks;
    // Without access rules a session keeps the empty profile name: a
    // profile of that name lets registrations reach the kernel login.
    auto* prof = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    prof->prof_serial = 7;
    d.conf.acls = prof;
    d.conf.acl_default.set("DEF");
    d.conf.acesso_ip_enabled = 1;
    d.hooks.mata_sessao = kill_hook;
    d.hooks.mata_todas_sessoes = kill_all_hook;
  }
};

void drain(int fd) {
  static vku8 buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

bool terminated(const char* field, size_t n) { return std::memchr(field, '\0', n) != nullptr; }

// The table's order: the address's bytes as they lie, read little-endian.
vku32 order_key(vku32 ip) {
  vku8 b[4];
  std::memcpy(b, &ip, sizeof b);
  return vku32{b[0]} | vku32{b[1]} << 8 | vku32{b[2]} << 16 | vku32{b[3]} << 24;
}

void check_table(const FwpDaemon& d) {
  for (vku32 i = 0; i < d.sessoes.n_sess; ++i) {
    const fwpersonad_indice& e = d.sessoes.entries[i];
    if (e.n_users == 0 || e.sessao == nullptr) std::abort();
    if (e.flags != FWPERSONAD_MULTI_USER && e.n_users != 1) std::abort();
    if (i > 0 && order_key(d.sessoes.entries[i - 1].ip_src) >= order_key(e.ip_src)) std::abort();
  }
}

void check_paths(const FwpNotifyAddrs& l) {
  if (l.n_registered_addrs > l.n_notify_addrs) std::abort();
  for (vku32 i = 0; i < l.n_registered_addrs; ++i) {
    const size_t n = strnlen(l.notify_addrs[i], FWPERSONAD_LOCAL_PATH);
    if (n == 0 || n >= FWPERSONAD_LOCAL_PATH) std::abort();
    for (vku32 j = 0; j < i; ++j)
      if (std::strcmp(l.notify_addrs[i], l.notify_addrs[j]) == 0) std::abort();
  }
}

// The answers on the peer: at least one when `want`, each sound.
void check_answers(int peer, bool want, vku32 id) {
  vku8 buf[512];
  bool got = false;
  for (;;) {
    const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    if (n == sizeof(fwpersonad_addr_nfy)) continue;  // the fuzzer registered the peer as a listener
    if (n != sizeof(fwpersonad_local_resp)) std::abort();
    fwpersonad_local_resp r;
    std::memcpy(&r, buf, sizeof r);
    if (r.id != id) std::abort();
    if (!terminated(r.nome, sizeof r.nome) || !terminated(r.domain, sizeof r.domain) ||
        !terminated(r.perfil, sizeof r.perfil) || !terminated(r.group, sizeof r.group))
      std::abort();
    got = true;
  }
  if (want && !got) std::abort();
}

void serve_one(Rig* rig, vku8* dgram, size_t len) {
  const vku8 kind = len > 0 ? dgram[0] : 0;
  const size_t need = fwpersonad_local_record_size(kind);
  const bool whole = len > 0 && len >= need;
  const bool answers = whole && (kind == FWPERSONAD_LOCAL_WHOIS || kind == FWPERSONAD_LOCAL_USER_CODE);
  bool to_peer = false;
  vku32 id = 0;
  if (answers) {
    fwpersonad_local_req r;
    std::memcpy(&r, dgram, sizeof r);
    to_peer = r.sock_name[0] == '\0';
    if (to_peer) {
      std::snprintf(r.sock_name, sizeof r.sock_name, "%s", rig->peer_path.c_str());
      std::memcpy(dgram, &r, sizeof r);
    }
    id = r.id;
  }
  // A path the daemon would send to is taken only when this process could
  // send there itself.
  const FwpLocalSender self = fwpersonad_local_self();
  bool reachable = true;
  if (whole && (answers || kind == FWPERSONAD_LOCAL_ADD_PATH)) {
    fwpersonad_local_req r;
    std::memcpy(&r, dgram, sizeof r);
    r.sock_name[sizeof r.sock_name - 1] = '\0';
    const int fd = fwpersonad_local_target(self, r.sock_name);
    reachable = fd >= 0;
    if (fd >= 0) close(fd);
  }
  const Hooks before = g_hooks;
  const int rc = fwpersonad_local_serve(&rig->d, dgram, len, self);
  if (!whole) {
    if (rc != FWP_LOCAL_DROPPED) std::abort();
  } else if (kind <= FWPERSONAD_LOCAL_KILL_ALL) {
    if (rc != (reachable ? int{kind} : int{FWP_LOCAL_REFUSED})) std::abort();
  } else if (rc != FWP_LOCAL_IGNORED) {
    std::abort();
  }
  const bool kill = whole && kind == FWPERSONAD_LOCAL_KILL;
  if (g_hooks.kills != before.kills + (kill ? 1 : 0)) std::abort();
  if (kill && std::memcmp(&g_hooks.last, dgram, sizeof g_hooks.last) != 0) std::abort();
  if (g_hooks.kill_alls != before.kill_alls + (whole && kind == FWPERSONAD_LOCAL_KILL_ALL ? 1 : 0)) std::abort();
  check_table(rig->d);
  check_paths(rig->d.notify);
  check_answers(rig->peer, to_peer, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  static unsigned runs = 0;
  size_t at = 0;
  for (int n = 0; n < 8 && at + 2 <= size; ++n) {
    size_t len = ((size_t{data[at]} << 8) | data[at + 1]) % 2048;
    at += 2;
    len = std::min(len, size - at);
    // A copy of exactly the datagram's size: an overread is caught.
    vku8* dgram = static_cast<vku8*>(std::malloc(len > 0 ? len : 1));
    if (len > 0) std::memcpy(dgram, data + at, len);
    serve_one(rig, dgram, len);
    std::free(dgram);
    at += len;
  }
  // Each input starts from an empty table and list; the code and state-id
  // tables are emptied now and then so that they do not grow without end.
  flush_sessao(&rig->d);
  if (rig->d.sessoes.n_sess != 0) std::abort();
  while (rig->d.notify.n_registered_addrs > 0) {
    const std::string first = rig->d.notify.notify_addrs[0];
    rm_unixpath(&rig->d.notify, first.c_str());
  }
  if (++runs % 512 == 0) {
    prof_user_codes_reset();
    prof_st_id_reset();
  }
  drain(rig->eventd);
  drain(rig->peer);
  return 0;
}
