// Arbitrary changes as another cluster member's fwledgerd delivers them,
// applied to a session table in this process: the first byte is the state
// number, the rest its payload.  The kernel stand-in runs in the process;
// the events go to a bound socket that is drained; the tunnel and kill
// units are recording hooks.
//
// Invariants: a state outside the table is refused as unknown and a payload
// of another length as such, and neither changes the table, the kernel or a
// hook; a hook is called once, with commit 0, exactly for a sound kill,
// tunnel registration, end or refresh, with the payload as sent (the
// registration's texts terminated in their fields); every session a
// replicated login leaves has its texts terminated, no port lists, and
// this member's clock in its time stamp.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kernelstandin.h"
#include "personad/fwpersonad_cluster.h"
#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_st_id.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vkclock.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/kernel/fwclcarg.h"

namespace {

int g_hook_calls = 0;
int g_bad_commit = 0;
std::vector<vku8> g_seen;  // the record the last hook was handed

template <typename T>
void seen(const T& rec, int commit) {
  ++g_hook_calls;
  if (commit != 0) ++g_bad_commit;
  g_seen.assign(reinterpret_cast<const vku8*>(&rec), reinterpret_cast<const vku8*>(&rec) + sizeof rec);
}

struct Rig {
  std::unique_ptr<FwpDaemon> d = std::make_unique<FwpDaemon>();
  KernelStandIn kernel;
  int eventd = -1;

  Rig() {
    char dir[] = "/tmp/fwp-cluster-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", dir, 1);
    const std::string run = std::string(dir) + "/vekmar/bin/firewall/run";
    for (const char* p : {"/vekmar", "/vekmar/bin", "/vekmar/bin/firewall", "/vekmar/bin/firewall/run", "/dev"})
      mkdir((std::string(dir) + p).c_str(), 0755);
    sockaddr_un ev{};
    ev.sun_family = AF_UNIX;
    std::snprintf(ev.sun_path, sizeof ev.sun_path, "%s/fweventd.socket", run.c_str());
    eventd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(eventd, reinterpret_cast<sockaddr*>(&ev), sizeof ev) != 0) std::abort();
    fwqueue_ev_init();
    if (kernel.start(dir) != 0 || fw_init() != 0) std::abort();
    if (fwpersonad_init_locks(&d->locks) != 0 || fwpersonad_init_table(d.get()) != 0) std::abort();
    d->conf.locks = &d->locks;
    // The one profile this member has: the seeds name it.
    auto* p1 = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    std::snprintf(p1->nome, sizeof p1->nome, "P1");
    p1->prof_serial = 21;
    d->conf.acls = p1;
    if (init_notify_addrs(&d->notify, &d->locks.rwlock_notify_addrs) != 0) std::abort();
    d->hooks.mata_sessao = [](FwpDaemon*, const fwpersonad_kill_sess& k, int commit) { seen(k, commit); };
    d->hooks.inclui_sessao_crypt = [](FwpDaemon*, const fwpersonad_local_add& a, int commit) {
      seen(a, commit);
      return 0;
    };
    d->hooks.refresh_dec_sessao = [](FwpDaemon*, int refresh, vku32 ip, int commit) {
      fwpersonad_st_simple s{ip, static_cast<vku32>(refresh), 0};
      seen(s, commit);
    };
  }

  // Keeps the run's memory bounded: the table, the used ids and user codes
  // start again now and then.
  void trim() {
    if (d->sessoes.n_sess < 512) return;
    while (d->sessoes.n_sess > 0 &&
           fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], &d->sessoes.entries[0].sessao[0]) == 0) {
    }
    prof_st_id_reset();
    prof_user_codes_reset();
  }
};

bool terminated(const char* text, size_t cap) { return strnlen(text, cap) < cap; }

void check_sessions(const FwpDaemon& d) {
  for (vku32 i = 0; i < d.sessoes.n_sess; ++i) {
    const fwpersonad_indice& e = d.sessoes.entries[i];
    for (vku16 u = 0; u < e.n_users; ++u) {
      const fwpersonad_sessao& s = e.sessao[u];
      if (!terminated(s.nome, sizeof s.nome) || !terminated(s.domain, sizeof s.domain) ||
          !terminated(s.perfil, sizeof s.perfil))
        std::abort();
      if (s.smart_card ? !terminated(s.u.user.name, sizeof s.u.user.name)
                       : s.u.groups[sizeof s.u.groups - 1] != '\0' || s.u.groups[sizeof s.u.groups - 2] != '\0')
        std::abort();
      if (s.tcp_ports != nullptr || s.udp_ports != nullptr) std::abort();
    }
  }
}

void drain(int fd) {
  static vku8 buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 1 || size > 4096) return 0;
  FwpDaemon* d = rig->d.get();
  const vki32 st = data[0];
  const vku8* payload = data + 1;
  const int len = static_cast<int>(size - 1);
  const int want = fwpersonad_st_len(st);
  const vku32 n_sess = d->sessoes.n_sess;
  rig->kernel.clear_requests();
  g_hook_calls = g_bad_commit = 0;
  g_seen.clear();
  const time_t before = vk_time();

  const FwpStResult r = fwpersonad_aplica_st(d, st, len > 0 ? payload : nullptr, len);

  if (st == FWP_ST_LOGIN && (r == FWP_ST_APPLIED || r == FWP_ST_KERNEL)) {
    // The login's session, stamped with this member's clock.
    fwpersonad_st_login sent;
    std::memcpy(&sent, payload, sizeof sent);
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    if (fwpersonad_procura_sessao_user(&d->sessoes, &s, &e, sent.ip, sent.sessao.user_num) != 0) std::abort();
    bool found = false;
    for (vku16 u = 0; u < e->n_users && !found; ++u) {
      const fwpersonad_sessao& x = e->sessao[u];
      found = x.user_num == sent.sessao.user_num && x.st_id == sent.sessao.st_id && x.timestamp >= before &&
              x.timestamp <= vk_time();
    }
    if (!found) std::abort();
  }

  const bool hooked =
      st == FWP_ST_KILL_SESS || st == FWP_ST_LOGIN_CRYPT || st == FWP_ST_LOGOUT_CRYPT || st == FWP_ST_PING_CRYPT;
  if (want < 0 && r != FWP_ST_UNKNOWN) std::abort();
  if (want >= 0 && len != want && r != FWP_ST_BAD_LENGTH) std::abort();
  if (r == FWP_ST_UNKNOWN || r == FWP_ST_BAD_LENGTH) {
    if (d->sessoes.n_sess != n_sess || !rig->kernel.requests().empty() || g_hook_calls != 0) std::abort();
  }
  if (g_hook_calls != (hooked && len == want ? 1 : 0) || g_bad_commit != 0) std::abort();
  if (g_hook_calls == 1) {
    if (st == FWP_ST_LOGIN_CRYPT) {
      fwpersonad_local_add sent;
      std::memcpy(&sent, payload, sizeof sent);
      sent.nome[sizeof sent.nome - 1] = sent.domain[sizeof sent.domain - 1] = '\0';
      sent.u.groups[sizeof sent.u.groups - 1] = sent.u.groups[sizeof sent.u.groups - 2] = '\0';
      if (std::memcmp(g_seen.data(), &sent, sizeof sent) != 0) std::abort();
    } else if (st == FWP_ST_KILL_SESS) {
      if (std::memcmp(g_seen.data(), payload, sizeof(fwpersonad_kill_sess)) != 0) std::abort();
    } else {
      fwpersonad_st_simple got;
      std::memcpy(&got, g_seen.data(), sizeof got);
      if (std::memcmp(&got.ip, payload, sizeof got.ip) != 0) std::abort();
      if (got.seq != (st == FWP_ST_PING_CRYPT ? 1u : 0u)) std::abort();
    }
  }
  check_sessions(*d);
  rig->trim();
  drain(rig->eventd);
  return 0;
}
