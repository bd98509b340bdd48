#include "personad/fwpersonad_remove.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "personad/fwpersonad_auth.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_st_id.h"
#include "personad/fwpersonad_vpnlink.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/confl/clfwtd.h"
#include "store/kernel/fwclcarg.h"

namespace {

// Event 139 for a session that the session-protocol client held: `como` is
// "kill" or "timeout".
void evento_fim(vku32 ip, const fwpersonad_sessao* s, const char* como) {
  char quem[256];
  concatena_nome_e_dominio(quem, sizeof quem, s->nome, fwpersonad_strip_ip_prefix(s->domain), "/", true);
  char addr[INET_ADDRSTRLEN] = "";
  in_addr a{ip};
  inet_ntop(AF_INET, &a, addr, sizeof addr);
  char texto[512];
  std::snprintf(texto, sizeof texto, "%s: %s (%s) %s: %s", "Origem", addr, como, "Grupo", get_session_group(s));
  fwpersonad_gera_evento(FWP_PRI_INFO, FWP_EV_SESSION_ENDED, quem, texto);
}

// The cluster's view of an ended session: its login item (state 1) goes
// with the kill (state 4) when `kill` is given, its tunnel item (state 5)
// with an empty state 0 when `tunnel`.  A failure is reported as a failed
// state 4 and stops the second commit.
void commit_fim(FwpDaemon* d, const fwpersonad_kill_sess* kill, bool tunnel, vku32 st_id) {
  int r = 0;
  errno = 0;
  if (kill != nullptr)
    r = d->s_st < 0 ? -21
                    : confl_commit_st_perm(d->s_st, kill, sizeof *kill, CONFL_ST_PERSONAD_KILL_SESS | CONFL_ST_NO_WAIT,
                                           0, 0, CONFL_ST_PERSONAD_LOGIN, st_id, d->pid_main_thread);
  if (r == 0 && tunnel)
    r = d->s_st < 0 ? -21
                    : confl_commit_st_perm(d->s_st, nullptr, 0, CONFL_NULL_ST | CONFL_ST_NO_WAIT, 0, 0,
                                           CONFL_ST_PERSONAD_LOGIN_CRYPT, st_id, d->pid_main_thread);
  if (r != 0) gera_evento_commit(FWP_EV_CLUSTER_STATE, CONFL_ST_PERSONAD_KILL_SESS, r, errno);
}

// Whether `p` is one of the `n` records from `base`.
template <typename T>
bool one_of(const T* base, vku32 n, const T* p) {
  return base != nullptr && std::less_equal<const T*>()(base, p) && std::less<const T*>()(p, base + n) &&
         (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base)) % sizeof(T) == 0;
}

void logout_kernel(vku32 ip, vku32 user_num) {
  fw_op_perfil_all(FWCARGA_PROF_LOGOUT, ip, 0, user_num, nullptr, 0, 0, 0);
}

}  // namespace

int remove_sessao(FwpDaemon* d, const fwpersonad_kill_sess& kill, fwpersonad_sessao* s, fwpersonad_indice* entry,
                  int commit) {
  if (d == nullptr || !one_of<fwpersonad_indice>(d->sessoes.entries, d->sessoes.n_sess, entry) ||
      !one_of<fwpersonad_sessao>(entry->sessao, entry->n_users, s))
    return PROF_WRONG_ARG;
  const vku32 ip = entry->ip_src;
  if (s->prof != 0 && commit != 0) evento_fim(ip, s, "kill");
  const vku32 st_id = s->st_id;
  if (s->n_crypt == 0 && commit != 0) {
    sockaddr_in cli{};
    cli.sin_family = AF_INET;
    cli.sin_addr.s_addr = ip;
    cli.sin_port = s->port_src;
    // The entry's address came from the client's header or a cluster peer:
    // sent from only when this machine holds it, else from the address the
    // route to the client gives.
    envia_resposta(d->reply_path(), s->version, FWP_RESP_ENDED, &cli, fwpersonad_reply_source(entry->ip_dst, 0),
                   nullptr, 0);
  }
  send_addr_notifications(&d->notify, 0, ip, s->perfil);
  FwpEvento unreported;
  notifica_expiracao_verifyd(ip, s->nome, s->domain, &unreported);
  notifica_remove_sess_to_vpnlinkd(ip, s->nome);
  if (s->req_type == APROF_REQ_NORMAL) clfwtd_kill_client_by_ip(ip);
  const int r = fwpersonad_remove_sessao(&d->sessoes, entry, s);
  if (r != 0) return r;
  logout_kernel(ip, kill.user_num);
  prof_remove_st_id(st_id);
  if (commit != 0) {
    // The record travels byte for byte: its padding goes out as zeros.
    fwpersonad_kill_sess rec;
    std::memset(&rec, 0, sizeof rec);
    rec.tipo_req = kill.tipo_req;
    rec.ip = kill.ip;
    rec.user_num = kill.user_num;
    commit_fim(d, &rec, true, st_id);
  }
  return 0;
}

void desfaz_sessao(FwpDaemon* d, vku32 ip, bool many, const fwpersonad_sessao* s, const fwpersonad_sessao* earlier,
                   bool free_st_id) {
  const vku32 st_id = s->st_id;
  const vku32 user_num = s->user_num;
  fwpersonad_sessao* found = nullptr;
  fwpersonad_indice* entry = nullptr;
  const int r = many ? fwpersonad_procura_sessao_user(&d->sessoes, &found, &entry, ip, user_num)
                     : fwpersonad_procura_sessao_ip(&d->sessoes, &found, &entry, ip);
  if (r == 0 && found == s) fwpersonad_remove_sessao(&d->sessoes, entry, found);
  if (free_st_id) prof_remove_st_id(st_id);
  if (earlier == nullptr) return;
  send_addr_notifications(&d->notify, 0, ip, earlier->perfil);
  fw_op_perfil_all(FWCARGA_PROF_LOGOUT, ip, earlier->prof_serial, earlier->user_num, get_session_group(earlier),
                   fw_get_kern_prof_type(earlier->req_type), 0, 0);
}

void mata_sessao(FwpDaemon* d, const fwpersonad_kill_sess& kill, int commit) {
  RwWriteLock table(&d->locks.rwlock);
  if (!table.ok()) return;
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* entry = nullptr;
  if (fwpersonad_procura_sessao_user(&d->sessoes, &s, &entry, kill.ip, kill.user_num) == 0)
    remove_sessao(d, kill, s, entry, commit);
}

void mata_todas_sessoes(FwpDaemon* d) {
  RwWriteLock table(&d->locks.rwlock);
  if (!table.ok()) return;
  // The last session of the last entry: its removal moves nothing.
  while (d->sessoes.n_sess > 0) {
    fwpersonad_indice* entry = &d->sessoes.entries[d->sessoes.n_sess - 1];
    fwpersonad_sessao* s = &entry->sessao[entry->n_users - 1];
    fwpersonad_kill_sess kill{};
    kill.tipo_req = FWPERSONAD_KILL;
    kill.ip = entry->ip_src;
    kill.user_num = s->user_num;
    if (remove_sessao(d, kill, s, entry, 1) != 0) return;  // a table out of step: never loop on it
  }
}

void limpa_perfis(FwpDaemon* d) {
  RwWriteLock table(&d->locks.rwlock);
  if (!table.ok()) return;
  const vki64 now = vk_time();
  for (vku32 i = d->sessoes.n_sess; i-- > 0;) {
    fwpersonad_indice* entry = &d->sessoes.entries[i];
    const vku32 ip = entry->ip_src;
    // From the last session too: an ended one then moves none of the others.
    for (vku32 j = entry->n_users; j-- > 0;) {
      fwpersonad_sessao* s = &entry->sessao[j];
      bool prof_out = false;
      bool crypt_out = false;
      {
        RwReadLock req(&d->locks.rwlock_req_type);
        prof_out = fwpersonad_req_check_sessao_tout(d->conf.req, s, now) == PROF_TIMEOUT && s->prof != 0;
        crypt_out = fwpersonad_req_check_sessao_crypt_tout(d->conf.req, s, now) == PROF_TIMEOUT && s->n_crypt != 0;
      }
      if (prof_out) {
        s->prof = 0;
        evento_fim(ip, s, "timeout");
      }
      if (crypt_out) s->n_crypt = 0;
      fwpersonad_timeout_port(s, FWPERSONAD_PORT_AGE);
      if (s->prof != 0 || s->n_crypt != 0) continue;

      const vku32 st_id = s->st_id;
      const vku32 user_num = s->user_num;
      prof_remove_st_id(st_id);
      if (prof_out || crypt_out) {
        fwpersonad_kill_sess kill;
        std::memset(&kill, 0, sizeof kill);
        kill.tipo_req = FWPERSONAD_KILL;
        kill.ip = ip;
        kill.user_num = user_num;
        commit_fim(d, prof_out ? &kill : nullptr, crypt_out, st_id);
      }
      send_addr_notifications(&d->notify, 0, ip, s->perfil);
      notifica_remove_sess_to_vpnlinkd(ip, s->nome);
      logout_kernel(ip, user_num);
      // The entry goes with its last session; the walk goes on below it.
      fwpersonad_remove_sessao(&d->sessoes, entry, s);
    }
  }
}
