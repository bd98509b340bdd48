#include "personad/fwpersonad_cluster.h"

#include "personad/fwpersonad_services.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_remove.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_signals.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"

namespace {

constexpr size_t kEventText = 100;  // 99 characters and the terminator

template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

// A NUL-separated list ends with an empty name: its last two bytes.
template <size_t N>
void terminate_list(char (&list)[N]) {
  list[N - 1] = list[N - 2] = '\0';
}

void terminate_texts(fwpersonad_sessao* s) {
  terminate(s->nome);
  terminate(s->domain);
  terminate(s->perfil);
  if (s->smart_card != 0) {
    fw_x509_group& u = s->u.user;
    terminate(u.name);
    terminate(u.email);
    terminate(u.company);
    terminate(u.dep);
    terminate(u.city);
    terminate(u.state);
    terminate(u.country);
  } else {
    terminate_list(s->u.groups);
  }
}

void terminate_texts(fwpersonad_local_add* a) {
  terminate(a->nome);
  terminate(a->domain);
  terminate_list(a->u.groups);
}

void evento_cluster(int tipo, FwpMsg m1, const char* m2) {
  fwpersonad_gera_evento(FWP_PRI_ERROR, tipo, prof_msg[m1], m2);
}

template <typename... Args>
void evento_invalido(FwpMsg m1, const char* fmt, Args... args) {
  char text[kEventText];
  std::snprintf(text, sizeof text, fmt, prof_msg[PROF_INVALID_PACKET], args...);
  evento_cluster(FWP_EV_CLUSTER_STATE, m1, text);
}

// The session table's refusals that a member reports.
void evento_tabela(int err) {
  if (err == PROF_MAX_USER_PER_IP_REACHED)
    evento_cluster(FWP_EV_CLUSTER_STATE, PROF_THREAD_CLUSTER, prof_msg[PROF_MAX_USER_PER_IP]);
  else if (err == PROF_CANT_DO_MULTIPLE_USER || err == PROF_CANT_DO_MULTIPLE_WITH_OLD_USER)
    evento_cluster(FWP_EV_CLUSTER_STATE, PROF_THREAD_CLUSTER, prof_msg[PROF_CLUSTER_LOGIN]);
  else if (err == PROF_MEMORY_ERROR)
    evento_cluster(FWP_EV_NO_MEMORY, PROF_THREAD_CLUSTER, "");
}

FwpStResult aplica_login(FwpDaemon* d, const void* data) {
  fwpersonad_st_login st;
  std::memcpy(&st, data, sizeof st);
  fwpersonad_sessao& rec = st.sessao;
  // The sender's port lists live in its own memory.
  rec.tcp_ports = rec.udp_ports = nullptr;
  terminate_texts(&rec);
  const int flags = st.many != 0 ? FWPERSONAD_MULTI_USER : 0;

  RwWriteLock table(&d->locks.rwlock);
  vku32 serial = 0;
  if (!fwpersonad_find_prof_serial(&d->conf, rec.perfil, &serial)) return FWP_ST_SKIPPED;
  fwpersonad_request_sessao rq{};
  rq.ip_src = st.ip;
  rq.ip_dst = st.ip_dst;
  rq.flags = flags;
  rq.nome = rec.nome;
  const int err = fwpersonad_request_session(&d->sessoes, &rq);
  if (err != 0) {
    table.unlock();
    evento_tabela(err);
    return FWP_ST_TABLE;
  }
  fwpersonad_sessao* s = rq.sessao;
  // A copy of the slot's earlier session, for undoing its kernel login
  // should this one fail.
  const bool replaced = s->log_time != 0 || s->st_id != 0;
  fwpersonad_sessao earlier{};
  {
    RwReadLock types(&d->locks.rwlock_req_type);
    if (!fwpersonad_check_priority_to_update(s->req_type, flags)) return FWP_ST_SKIPPED;
    if (replaced) {
      earlier = *s;
      earlier.tcp_ports = earlier.udp_ports = nullptr;
    }
    // The slot's earlier session goes with its bound ports; its state id
    // stays marked as used.
    fwpersonad_timeout_port(s, -1);
    std::memset(s, 0, sizeof *s);
  }
  *s = rec;
  if (s->st_id != 0) prof_acrescenta_st_id(s->st_id);
  s->timestamp = vk_time();
  // This member's serial of the profile: the session keeps the sender's.
  const int k = fw_login_perfil(st.ip, serial, s->user_num, get_session_group(s), fw_get_kern_prof_type(s->req_type));
  // A login the kernel refused is undone as a local one is: no session
  // without its kernel profile stays to be listed or announced.  The state
  // id stays marked, since the member that gave it still holds its session.
  if (k != 0) desfaz_sessao(d, st.ip, flags == FWPERSONAD_MULTI_USER, s, replaced ? &earlier : nullptr, false);
  table.unlock();
  if (k != 0) {
    evento_cluster(FWP_EV_KERNEL_LOGIN, PROF_THREAD_CLUSTER, prof_msg[PROF_ERRO_PERFIL]);
    return FWP_ST_KERNEL;
  }
  send_addr_notifications(&d->notify, 1, st.ip, rec.perfil);
  return FWP_ST_APPLIED;
}

FwpStResult aplica_logout(FwpDaemon* d, const fwpersonad_st_simple& st) {
  RwWriteLock table(&d->locks.rwlock);
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* entry = nullptr;
  if (fwpersonad_procura_sessao_user(&d->sessoes, &s, &entry, st.ip, st.user_num) != 0) return FWP_ST_SKIPPED;
  s->seq = st.seq;
  if (s->n_crypt != 0) {
    // A tunnel service still holds the session: only the client's part ends.
    s->prof = 0;
    return FWP_ST_APPLIED;
  }
  send_addr_notifications(&d->notify, 0, st.ip, s->perfil);
  prof_remove_st_id(s->st_id);
  fwpersonad_remove_sessao(&d->sessoes, entry, s);
  table.unlock();
  fw_op_perfil_all(FWCARGA_PROF_LOGOUT, st.ip, 0, st.user_num, nullptr, 0, 0, 0);
  return FWP_ST_APPLIED;
}

// It writes only this session's two fields, but others read them under the
// read side (the listing, the sweep), so it takes the write side, as the
// local keep-alive does.
FwpStResult aplica_ping(FwpDaemon* d, const fwpersonad_st_simple& st) {
  RwWriteLock table(&d->locks.rwlock);
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* entry = nullptr;
  if (fwpersonad_procura_sessao_user(&d->sessoes, &s, &entry, st.ip, st.user_num) != 0) return FWP_ST_SKIPPED;
  s->seq = st.seq;
  s->timestamp = vk_time();
  fw_op_perfil_all(FWCARGA_PROF_REFRESH, st.ip, s->prof_serial, st.user_num, nullptr, 0, 0, 0);
  return FWP_ST_APPLIED;
}

FwpStResult aplica_hooks(FwpDaemon* d, vki32 st, const void* data) {
  const FwpHooks& h = d->hooks;
  switch (st) {
    case FWP_ST_KILL_SESS: {
      fwpersonad_kill_sess kill;
      std::memcpy(&kill, data, sizeof kill);
      h.mata_sessao(d, kill, 0);
      return FWP_ST_APPLIED;
    }
    case FWP_ST_LOGIN_CRYPT: {
      auto add = std::make_unique<fwpersonad_local_add>();
      std::memcpy(add.get(), data, sizeof *add);
      terminate_texts(add.get());
      h.inclui_sessao_crypt(d, *add, 0);
      return FWP_ST_APPLIED;
    }
    default: {  // the end (7) or the refresh (8) of a tunnel session
      fwpersonad_st_simple simple;
      std::memcpy(&simple, data, sizeof simple);
      h.refresh_dec_sessao(d, st == FWP_ST_PING_CRYPT ? 1 : 0, simple.ip, 0);
      return FWP_ST_APPLIED;
    }
  }
}

}  // namespace

int fwpersonad_st_len(vki32 st) {
  switch (st) {
    case FWP_ST_LOGIN:
      return sizeof(fwpersonad_st_login);
    case FWP_ST_LOGOUT:
    case FWP_ST_PING:
    case FWP_ST_LOGOUT_CRYPT:
    case FWP_ST_PING_CRYPT:
      return sizeof(fwpersonad_st_simple);
    case FWP_ST_KILL_SESS:
      return sizeof(fwpersonad_kill_sess);
    case FWP_ST_LOGIN_CRYPT:
      return sizeof(fwpersonad_local_add);
    case FWP_ST_NEW_USER_CODE:
      return sizeof(clfwverify_user_code);
    default:
      return -1;
  }
}

FwpStResult fwpersonad_aplica_st(FwpDaemon* d, vki32 st, const void* data, int len) {
  const int want = fwpersonad_st_len(st);
  if (want < 0) {
    evento_invalido(PROF_THREAD_CLUSTER, "%s (st_num: %d)", st);
    return FWP_ST_UNKNOWN;
  }
  if (len != want || data == nullptr) {
    evento_invalido(PROF_CLUSTER_COMM, "%s (st_num: %d len: %d)", st, len);
    return FWP_ST_BAD_LENGTH;
  }
  switch (st) {
    case FWP_ST_LOGIN:
      return aplica_login(d, data);
    case FWP_ST_LOGOUT:
    case FWP_ST_PING: {
      fwpersonad_st_simple simple;
      std::memcpy(&simple, data, sizeof simple);
      return st == FWP_ST_LOGOUT ? aplica_logout(d, simple) : aplica_ping(d, simple);
    }
    case FWP_ST_NEW_USER_CODE:
      return prof_aplica_st_user_code(data, len) >= 0 ? FWP_ST_APPLIED : FWP_ST_SKIPPED;
    default:
      return aplica_hooks(d, st, data);
  }
}

FwpStResult fwpersonad_le_st(FwpDaemon* d) {
  vki32 st = 0;
  void* data = nullptr;
  int len = 0;
  errno = 0;
  const int r = confl_read_st(d->s_st, &st, &data, &len);
  if (r != 0) {
    const int err = errno;
    char text[kEventText];
    std::snprintf(text, sizeof text, "%s (num: %d errno: %d)", prof_msg[PROF_CLUSTER_READ], r, err);
    evento_cluster(FWP_EV_CLUSTER_STATE, PROF_CLUSTER_COMM, text);
    return FWP_ST_READ_ERROR;
  }
  std::unique_ptr<void, decltype(&std::free)> hold(data, &std::free);
  if (st == CONFL_NULL_ST && len == 0) return FWP_ST_SKIPPED;
  return fwpersonad_aplica_st(d, st, data, len);
}

void* fwpersonad_thread_cluster_st(void* arg) {
  auto* d = static_cast<FwpDaemon*>(arg);
  fwpersonad_block_signals(nullptr);
  const FwpSignalFlags& flags = fwpersonad_flags();
  const int s = d->s_st;
  while (flags.deve_encerrar.load() == 0)
    if (fwpersonad_service_wait(s)) fwpersonad_le_st(d);
  return nullptr;
}

int fwpersonad_start_cluster(FwpDaemon* d) {
  if (d->s_st < 0) return -1;
  return fwpersonad_start_service([](FwpDaemon* dd) { fwpersonad_thread_cluster_st(dd); }, d);
}
