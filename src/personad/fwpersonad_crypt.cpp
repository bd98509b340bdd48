/*
 * Registers, refreshes and ends the crypt side of a session, which n_crypt marks, beside the
 * profile side, which `prof` marks in the same session. inclui_sessao_crypt looks for a login
 * elsewhere, fills the address's slot, logs the user in to the kernel and commits the state to the
 * cluster; refresh_dec_sessao renews or ends it, and flush_sessao clears the whole table. A
 * non-zero `commit` marks a local request, and zero one that came from the cluster and is not
 * committed again. Changes run under the session table's write lock, and events are raised after
 * its release.
 */
#include "personad/fwpersonad_crypt.h"

#include "personad/fwpersonad_ctl.h"

#include <arpa/inet.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"

namespace {

// "Origem: <address> (crypt)", the second text of the slot conflicts.
std::string origem_crypt(vku32 ip) { return fwpersonad_origem(ip) + " (crypt)"; }

int kern_type(const fwpersonad_sessao* s) { return fw_get_kern_prof_type(s->req_type); }

// Where a smart-card user's name lies in the registration's subject.
constexpr size_t kSubjectName = offsetof(fw_x509_group, name);

// A registration whose texts are terminated inside their fields: the name
// and authenticator at their last byte, the group list with an empty name
// at its end, a certificate subject's name at its last byte.
fwpersonad_local_add terminated(const fwpersonad_local_add& in) {
  fwpersonad_local_add a = in;
  a.nome[sizeof a.nome - 1] = '\0';
  a.domain[sizeof a.domain - 1] = '\0';
  if (a.smart_card != 0) {
    a.u.user[kSubjectName + sizeof(fw_x509_group::name) - 1] = '\0';
  } else {
    a.u.groups[sizeof a.u.groups - 1] = a.u.groups[sizeof a.u.groups - 2] = '\0';
  }
  return a;
}
static_assert(sizeof(fw_x509_group) <= FWPERSONAD_LOCAL_GROUPS);

// Returns -21 without a commit when there is no descriptor. errno is saved at once, since later
// calls could change it before the caller reports it. Callers hold the session table's write lock,
// so a wait here would stall the threads that need the table.
int commit_st(FwpDaemon* d, const void* data, int len, int st, vku32 st_id, int cancel_st, vku32 cancel_id, int* err) {
  errno = 0;
  const int r = d->s_st < 0 ? -21
                            : confl_commit_st_perm(d->s_st, data, len, st | CONFL_ST_NO_WAIT, st_id, 0, cancel_st,
                                                   cancel_id, d->pid_main_thread);
  *err = errno;
  return r;
}

}  // namespace

// The caller must hold the session table's write lock, also while it uses the returned pointer,
// which leads into the table. Null means failure, with the reason in `err`. A failed kernel login
// still returns the session and only fills `ev`, which the caller raises after unlocking.
fwpersonad_sessao* cria_nova_sessao_crypt(FwpDaemon* d, const fwpersonad_local_add& add, int* err, FwpEvento* ev) {
  FwpConfig* c = &d->conf;
  const vki32 type = fwpersonad_req_valid_option(add.flags) ? vki32{add.flags} : vki32{APROF_REQ_NORMAL};
  fwpersonad_request_sessao rq{};
  rq.ip_src = add.ip_src;
  rq.ip_dst = 0;
  rq.flags = type;
  rq.nome = nullptr;
  *err = fwpersonad_request_session(&d->sessoes, &rq);
  if (*err != 0) return nullptr;
  fwpersonad_sessao* s = rq.sessao;
  {
    RwReadLock r(&c->locks->rwlock_req_type);
    if (!fwpersonad_check_priority_to_update(s->req_type, type)) return s;
  }

  // The slot's earlier session goes, with its bound ports; its state id
  // stays marked used (its cluster item may still be there).
  fwpersonad_timeout_port(s, -1);
  std::memset(s, 0, sizeof *s);
  fwpersonad_set_req_type(s, type);
  const vki64 now = vk_time();
  s->log_time = now;
  s->timestamp_crypt = now;
  s->n_crypt = 1;
  s->st_id = prof_get_new_st_id();
  if (add.smart_card != 0) {
    s->smart_card = 1;
    std::memcpy(&s->u.user, add.u.user, sizeof s->u.user);
    s->u.user.name[sizeof s->u.user.name - 1] = '\0';
    converte_case_sensitive(s->nome, sizeof s->nome, s->u.user.name, 0);
  } else {
    s->case_sensitive = add.case_sensitive != 0 ? 1 : 0;
    std::memcpy(s->u.groups, add.u.groups, sizeof s->u.groups);
    converte_case_sensitive(s->nome, sizeof s->nome, add.nome, s->case_sensitive);
  }
  {
    // The profile search below matches on s->domain, so the authenticator has to be settled for
    // the request type first.
    RwReadLock r(&c->locks->rwlock_req_type);
    fwpersonad_req_get_auth_by_type(c->req, add.domain, s->req_type, s->domain, sizeof s->domain);
  }
  s->user_num = static_cast<vku32>(prof_get_user_serial(s, get_session_group(s)));
  if (s->smart_card)
    fwpersonad_pesquisa_perfil_smart_card(c, &s->u.user, s->domain, s->perfil, &s->prof_serial);
  else
    fwpersonad_pesquisa_perfil_usuario(c, s, add.ip_src);

  {
    // The profile lock is held through fw_login_perfil, so a reload cannot replace the profile
    // between reading its serial and handing that serial to the kernel.
    RwReadLock acls(&c->locks->rwlock_acls);
    char perfil[sizeof s->perfil];
    std::memcpy(perfil, s->perfil, sizeof perfil);
    perfil[sizeof perfil - 1] = '\0';
    const acl_def* prof = pesquisa_acl(c->acls, perfil);
    if (prof == nullptr) {
      *err = 1;
      return nullptr;
    }
    s->prof_serial = prof->prof_serial;
    if (fw_login_perfil(add.ip_src, s->prof_serial, s->user_num, get_session_group(s), kern_type(s)) != 0)
      ev->set(FWP_EV_KERNEL_LOGIN, FWP_PRI_ERROR, "perfil de usuario", "");
  }
  send_addr_notifications(&d->notify, 1, add.ip_src, s->perfil);
  return s;
}

// Call it without the table lock: it takes the read side itself and lets go before the kill hook
// runs. The search stops at the first session of that name, whatever its authenticator, and if
// that one is at the same address nothing is killed.
void check_single_login(FwpDaemon* d, const char* nome, vku32 ip, int case_sensitive) {
  if (!d->single_login || nome == nullptr) return;
  fwpersonad_kill_sess kill{};
  bool found = false;
  {
    RwReadLock table(&d->locks.rwlock);
    for (vku32 i = 0; i < d->sessoes.n_sess && !found; ++i) {
      const fwpersonad_indice& e = d->sessoes.entries[i];
      for (vku32 j = 0; j < e.n_users && !found; ++j) {
        const char* other = e.sessao[j].nome;
        found = case_sensitive ? std::strncmp(other, nome, FWPERSONAD_SESS_TEXT) == 0
                               : strncasecmp(other, nome, FWPERSONAD_SESS_TEXT) == 0;
        if (found) {
          kill.ip = e.ip_src;
          kill.user_num = e.sessao[j].user_num;
        }
      }
    }
  }
  if (!found || kill.ip == ip) return;
  kill.tipo_req = FWPERSONAD_KILL;
  d->hooks.mata_sessao(d, kill, 1);
}

int inclui_sessao_crypt(FwpDaemon* d, const fwpersonad_local_add& in, int commit) {
  const fwpersonad_local_add add = terminated(in);
  // Done before the table is locked for writing, because check_single_login locks it too. A
  // smart-card name is compared without regard to case.
  if (add.smart_card != 0)
    check_single_login(d, add.u.user + kSubjectName, add.ip_src, 0);
  else
    check_single_login(d, add.nome, add.ip_src, add.case_sensitive);
  RwWriteLock table(&d->locks.rwlock);
  int err = 0;
  FwpEvento kernel_ev;
  fwpersonad_sessao* s = cria_nova_sessao_crypt(d, add, &err, &kernel_ev);
  if (s == nullptr) {
    table.unlock();
    fwpersonad_raise(kernel_ev);
    const char* who = prof_msg[commit ? PROF_THREAD_LOCAL : PROF_THREAD_CLUSTER];
    if (err == PROF_CANT_DO_MULTIPLE_USER || err == PROF_CANT_DO_MULTIPLE_WITH_OLD_USER) {
      if (commit)
        fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_SLOT_REFUSED, who, origem_crypt(add.ip_src).c_str());
      else
        fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_CLUSTER_STATE, who, prof_msg[PROF_CLUSTER_LOGIN_CRYPT]);
    } else if (err == PROF_MEMORY_ERROR) {
      fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_NO_MEMORY, who, "");
    }
    return err;
  }
  int result = 0;
  int commit_err = 0;
  // `s` points into the table, so its state id and the message texts are taken before the unlock.
  if (commit) result = commit_st(d, &add, sizeof add, FWP_ST_LOGIN_CRYPT, s->st_id, 0, 0, &commit_err);
  char texto1[100];
  char texto2[100];
  gera_mensagem_conexao_estabelecida(texto1, sizeof texto1, texto2, sizeof texto2, s, add.ip_src);
  table.unlock();
  fwpersonad_raise(kernel_ev);
  if (commit && result != 0) gera_evento_commit(FWP_EV_CLUSTER_STATE, FWP_ST_LOGIN_CRYPT, result, commit_err);
  fwpersonad_gera_evento(FWP_PRI_INFO, FWP_EV_DEFAULT_ACCEPTED, texto2, texto1);
  return 0;
}

// Renews the crypt side when `refresh` is non-zero, else ends it. An address with no session, or
// with n_crypt already 0, is passed over without an event.
void refresh_dec_sessao(FwpDaemon* d, int refresh, vku32 ip, int commit) {
  // A refresh changes the session's time stamp too, so it takes the write
  // side as the end does: under the read side two refreshes of one session
  // (this thread's and the cluster-state thread's) would race.
  RwWriteLock table(&d->locks.rwlock);
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* entry = nullptr;
  if (fwpersonad_procura_sessao_ip(&d->sessoes, &s, &entry, ip) != 0) return;
  // A multi-user entry is refused, since the address alone does not tell which of its sessions is
  // meant.
  if (entry->flags == FWPERSONAD_MULTI_USER) {
    table.unlock();
    if (commit)
      fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_SLOT_REFUSED, "", origem_crypt(ip).c_str());
    else
      fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_CLUSTER_STATE, "",
                             prof_msg[refresh ? PROF_CLUSTER_UPDATE_CRYPT : PROF_CLUSTER_LOGOUT_CRYPT]);
    return;
  }
  if (s->n_crypt == 0) return;

  // Kept now because the session may be removed before the commit that needs it.
  const vku32 st_id = s->st_id;
  std::string ev1;
  std::string ev2;
  if (refresh) {
    s->timestamp_crypt = vk_time();
    fw_op_perfil_all(FWCARGA_PROF_REFRESH, ip, s->prof_serial, s->user_num, get_session_group(s), kern_type(s), 0, 0);
  } else {
    // Zeroed, not decremented: one end closes the crypt side whatever the count.
    s->n_crypt = 0;
    if (commit) {
      char who[200];
      concatena_nome_e_dominio(who, sizeof who, s->nome, fwpersonad_strip_ip_prefix(s->domain), "/", true);
      ev1 = who;
      ev2 = fwpersonad_origem(ip) + " (kill) Grupo: " + get_session_group(s) + " ";
    }
    // While `prof` is set, the session stays in the table with its state id and no kernel logout
    // is sent. Otherwise the removal comes last, and `s` must not be used after it.
    if (s->prof == 0) {
      const fwpersonad_sessao gone = *s;
      send_addr_notifications(&d->notify, 0, ip, gone.perfil);
      prof_remove_st_id(gone.st_id);
      fw_op_perfil_all(FWCARGA_PROF_LOGOUT, ip, 0, gone.user_num, get_session_group(&gone), kern_type(&gone), 0, 0);
      fwpersonad_remove_sessao(&d->sessoes, entry, s);
    }
  }
  int result = 0;
  int commit_err = 0;
  const int st = refresh ? FWP_ST_PING_CRYPT : FWP_ST_LOGOUT_CRYPT;
  if (commit) {
    const fwpersonad_st_simple rec{ip, 0, 0};
    // An end cancels the login record committed under this state id; a refresh cancels nothing.
    result = refresh ? commit_st(d, &rec, sizeof rec, st, 0, 0, 0, &commit_err)
                     : commit_st(d, &rec, sizeof rec, st, 0, FWP_ST_LOGIN_CRYPT, st_id, &commit_err);
  }
  table.unlock();
  if (!ev2.empty()) fwpersonad_gera_evento(FWP_PRI_INFO, FWP_EV_TUNNEL_END, ev1.c_str(), ev2.c_str());
  if (result != 0) gera_evento_commit(FWP_EV_CLUSTER_STATE, st, result, commit_err);
}

// A session with nothing but its crypt side is removed; one with `prof` set stays, with n_crypt 0.
// Unlike refresh_dec_sessao, this makes no kernel logout, notification or cluster commit of its
// own.
void flush_sessao(FwpDaemon* d) {
  RwWriteLock table(&d->locks.rwlock);
  // From the end backwards: a removal moves only what lies after it.
  for (vku32 i = d->sessoes.n_sess; i-- > 0;) {
    fwpersonad_indice* entry = &d->sessoes.entries[i];
    for (vku32 j = entry->n_users; j-- > 0;) {
      fwpersonad_sessao* s = &entry->sessao[j];
      if (s->n_crypt != 0 && s->prof == 0)
        fwpersonad_remove_sessao(&d->sessoes, entry, s);
      else
        s->n_crypt = 0;
    }
  }
}
