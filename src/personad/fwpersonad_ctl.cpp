#include "personad/fwpersonad_ctl.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "personad/fwpersonad_auth.h"
#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"

namespace {

std::string dotted(vku32 ip) {
  char buf[INET_ADDRSTRLEN] = "";
  const in_addr a{ip};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// MD5(MD5(secret) || fields): the key is hashed first so that the secret
// itself never meets the attacker-chosen bytes in one block.
void keyed_digest(const vku8 secret[16], const void* fields, vku32 len, vku8 out[MD5_DIGEST_LEN]) {
  vku8 k[MD5_DIGEST_LEN];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, secret, 16);
  MD5Final(k, &ctx);
  MD5Init(&ctx);
  MD5Update(&ctx, k, sizeof k);
  MD5Update(&ctx, fields, len);
  MD5Final(out, &ctx);
}

// Compares in time independent of where the first difference is, so the
// answer's timing tells nothing about how much of a forged digest was right.
bool same_digest(const vku8* a, const vku8* b) {
  vku8 diff = 0;
  for (size_t i = 0; i < MD5_DIGEST_LEN; ++i) diff |= static_cast<vku8>(a[i] ^ b[i]);
  return diff == 0;
}

// The fields of both control records, one shape for the shared handling.
struct CtlMsg {
  bool many;
  vku8 versao;
  vku8 tipo;
  vku32 ip_src;
  vku32 seq;       // network order
  vku32 user_num;  // network order; 0 for a single-user address
  vku16 status;    // as received (zero from a sound client)
  vku8 hash[MD5_DIGEST_LEN];
};

CtlMsg msg_of(vku8 versao, vku8 tipo, const fwpersonad_ctl& c) {
  CtlMsg m{false, versao, tipo, c.ip_src, c.seq, 0, c.status, {}};
  std::memcpy(m.hash, c.hash, sizeof m.hash);
  return m;
}

CtlMsg msg_of(vku8 versao, vku8 tipo, const fwpersonad_ctl_ex& c) {
  CtlMsg m{true, versao, tipo, c.ip_src, c.seq, c.user_num, c.status, {}};
  std::memcpy(m.hash, c.hash, sizeof m.hash);
  return m;
}

// The record as it travels with `status` (network order) and `hash`.
fwpersonad_ctl ctl_of(const CtlMsg& m, vku16 status) {
  fwpersonad_ctl c{};
  c.ip_src = m.ip_src;
  c.seq = m.seq;
  c.status = status;
  std::memcpy(c.hash, m.hash, sizeof c.hash);
  return c;
}

fwpersonad_ctl_ex ctl_ex_of(const CtlMsg& m, vku16 status) {
  fwpersonad_ctl_ex c{};
  c.ip_src = m.ip_src;
  c.seq = m.seq;
  c.user_num = m.user_num;
  c.status = status;
  std::memcpy(c.hash, m.hash, sizeof c.hash);
  return c;
}

void digest_of(const vku8 secret[16], const CtlMsg& m, vku16 status, vku8 out[MD5_DIGEST_LEN]) {
  if (m.many)
    fwpersonad_ctl_ex_digest(secret, ctl_ex_of(m, status), m.tipo, out);
  else
    fwpersonad_ctl_digest(secret, ctl_of(m, status), m.tipo, out);
}

// Answers with `status` (host order) and `hash`.
void answer(FwpDaemon* d, const CtlMsg& m, vku16 status, const vku8 hash[MD5_DIGEST_LEN], const sockaddr_in& from,
            vku32 ip_fw) {
  CtlMsg out = m;
  std::memcpy(out.hash, hash, sizeof out.hash);
  if (m.many) {
    const fwpersonad_ctl_ex r = ctl_ex_of(out, htons(status));
    envia_resposta(d->reply_path(), m.versao, FWP_RESP_MANY_CTL, &from, ip_fw, &r, sizeof r);
  } else {
    const fwpersonad_ctl r = ctl_of(out, htons(status));
    envia_resposta(d->reply_path(), m.versao, FWP_RESP_CTL, &from, ip_fw, &r, sizeof r);
  }
}

int refuse(FwpMsg why, vku32 src) {
  fwpersonad_gera_evento(FWP_PRI_REFUSED, FWP_EV_INVALID_REQUEST, prof_msg[why], fwpersonad_origem(src).c_str());
  return FWP_CTL_REFUSED;
}

// A message may name another address than its source only when an
// authenticator host sends it on behalf of its users; anyone else naming
// an address could keep alive, end or bind ports of a session that is not
// theirs (the digest then being the only guard).
bool origin_allowed(FwpDaemon* d, vku32 ip_src, vku32 src) {
  if (ip_src == 0 || ip_src == src) return true;
  RwReadLock hold(&d->conf.auths.rwlock_auths);
  if (!hold.ok() || src == 0) return false;
  for (const fwpersonad_auth& h : d->conf.auths.hosts)
    if (h.ip[0] == src || h.ip[1] == src || h.ip[2] == src) return true;
  return false;
}

// Only a session a client of this protocol logged in has a secret: one that
// a tunnel service or a site login made (or whose client logged out while a
// tunnel kept it) holds zeros there, a key anyone could sign with.
bool client_held(const fwpersonad_sessao* s) { return s->prof != 0; }

// What survives the table lock of the session a message acted on.
struct Held {
  vku8 secret[16];
  vku32 prof_serial;
  vku32 user_num;
  vku32 st_id;
  int kern_type;
  char group[FWPERSONAD_SESS_UNION];
  char perfil[FWPERSONAD_SESS_TEXT];
  char user[2 * FWPERSONAD_SESS_TEXT + 8];  // "user/domain"
};

void hold_session(const fwpersonad_sessao* s, Held* h) {
  std::memcpy(h->secret, s->secret, sizeof h->secret);
  h->prof_serial = s->prof_serial;
  h->user_num = s->user_num;
  h->st_id = s->st_id;
  h->kern_type = fw_get_kern_prof_type(s->req_type);
  std::snprintf(h->group, sizeof h->group, "%s", get_session_group(s));
  std::snprintf(h->perfil, sizeof h->perfil, "%.*s", static_cast<int>(sizeof s->perfil), s->perfil);
  char nome[FWPERSONAD_SESS_TEXT + 1];
  char domain[FWPERSONAD_SESS_TEXT + 1];
  std::snprintf(nome, sizeof nome, "%.*s", static_cast<int>(sizeof s->nome), s->nome);
  std::snprintf(domain, sizeof domain, "%.*s", static_cast<int>(sizeof s->domain), s->domain);
  concatena_nome_e_dominio(h->user, sizeof h->user, nome, fwpersonad_strip_ip_prefix(domain), "/", true);
}

void replicate(FwpDaemon* d, bool logout, vku32 ip, vku32 seq, const Held& h) {
  const fwpersonad_st_simple st{ip, seq, h.user_num};
  const vki32 state = logout ? FWP_ST_LOGOUT : FWP_ST_PING;
  errno = 0;
  int r = -21;
  if (d->s_st >= 0)
    r = logout
            ? confl_commit_st_perm(d->s_st, &st, sizeof st, state | CONFL_ST_NO_WAIT, 0, 0, FWP_ST_LOGIN, h.st_id,
                                   d->pid_main_thread)
            : confl_commit_st_perm(d->s_st, &st, sizeof st, state | CONFL_ST_NO_WAIT, 0, 0, 0, 0, d->pid_main_thread);
  if (r != 0) gera_evento_commit(FWP_EV_CLUSTER_STATE, state, r, errno);
}

// Takes `seq` as the session's last keep-alive number when it is newer, or
// equal and sent from the session's own address (a retransmission: one
// captured there and sent from elsewhere must not hold the session open).
// Keep-alives of one session run at once under the table's read lock, so
// the check and the store are one exchange.
bool take_seq(fwpersonad_sessao* s, vku32 seq, bool own_address) {
  std::atomic_ref<vku32> last(s->seq);
  vku32 cur = last.load(std::memory_order_relaxed);
  do {
    if (seq < cur || (seq == cur && !own_address)) return false;
  } while (!last.compare_exchange_weak(cur, seq, std::memory_order_relaxed));
  return true;
}

// The shared path of types 5, 6, 15 and 16.  A keep-alive writes only its
// own session's `seq` and `timestamp`, each atomically, so it takes the
// table's read side and keep-alives do not queue behind each other or
// behind the logins' short holds; a logout changes the table and writes.
int handle_ctl(FwpDaemon* d, const CtlMsg& m, const sockaddr_in& from, vku32 ip_fw) {
  const vku32 src = from.sin_addr.s_addr;
  if (!origin_allowed(d, m.ip_src, src)) return refuse(PROF_ERRO_IP, src);
  const vku32 ip = m.ip_src != 0 ? m.ip_src : src;
  const bool logout = m.tipo == FWP_REQ_LOGOUT || m.tipo == FWP_REQ_MANY_LOGOUT;

  RwHold table(&d->locks.rwlock, logout ? fwpersonad_rwlock_wrlock : pthread_rwlock_rdlock);
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  const int found = m.many ? fwpersonad_procura_sessao_user(&d->sessoes, &s, &e, ip, ntohl(m.user_num))
                           : fwpersonad_procura_sessao_ip(&d->sessoes, &s, &e, ip);
  if (!table.ok() || found != 0 || !client_held(s)) {
    table.unlock();
    answer(d, m, 1, m.hash, from, ip_fw);  // the client's own digest echoed: there is no secret to sign with
    return FWP_CTL_NO_SESSION;
  }
  const auto refused = [&](FwpMsg why) {
    table.unlock();
    return refuse(why, src);
  };
  if (((e->flags & FWPERSONAD_MULTI_USER) != 0) != m.many) return refused(PROF_ERRO_CONFLITO);
  vku8 want[MD5_DIGEST_LEN];
  digest_of(s->secret, m, m.status, want);
  if (!same_digest(want, m.hash)) return refused(PROF_ERRO_HASH);
  const vku32 seq = ntohl(m.seq);
  if (!take_seq(s, seq, src == ip)) return refused(PROF_ERRO_SEQ);
  Held h;
  hold_session(s, &h);

  // A single-user session that a tunnel service also holds stays with it:
  // only this client's part ends, the kernel keeps the address logged in
  // and the state id stays the session's.
  const bool tunnel_held = logout && !m.many && s->n_crypt != 0;
  if (!logout) {
    std::atomic_ref<vki64>(s->timestamp).store(vk_time(), std::memory_order_relaxed);
  } else if (tunnel_held) {
    s->prof = 0;
  } else {
    send_addr_notifications(&d->notify, 0, ip, h.perfil);
    fwpersonad_remove_sessao(&d->sessoes, e, s);
  }
  table.unlock();

  if (!logout) {
    fw_op_perfil_all(FWCARGA_PROF_REFRESH, ip, h.prof_serial, h.user_num, h.group, h.kern_type, 0, 0);
  } else {
    char origem[FWPERSONAD_SESS_UNION + 64];
    std::snprintf(origem, sizeof origem, m.many ? "%s: %s (ctl) %s: %s" : "%s: %s (ctl) %s: %s ", prof_msg[PROF_ORIGEM],
                  dotted(src).c_str(), prof_msg[PROF_GRUPO], h.group);
    fwpersonad_gera_evento(FWP_PRI_INFO, FWP_EV_LOGOUT, h.user, origem);
    if (!tunnel_held) fw_op_perfil_all(FWCARGA_PROF_LOGOUT, ip, h.prof_serial, h.user_num, h.group, h.kern_type, 0, 0);
  }
  replicate(d, logout, ip, seq, h);
  if (logout && !tunnel_held) prof_remove_st_id(h.st_id);
  // The answer proves in turn that it comes from who holds the secret.
  digest_of(h.secret, m, 0, want);
  answer(d, m, 0, want, from, ip_fw);
  return FWP_CTL_DONE;
}

}  // namespace

void fwpersonad_ctl_digest(const vku8 secret[16], const fwpersonad_ctl& c, vku8 tipo, vku8 out[MD5_DIGEST_LEN]) {
  vku8 f[4 + 4 + 2 + 1];
  std::memcpy(f, &c.ip_src, 4);
  std::memcpy(f + 4, &c.seq, 4);
  std::memcpy(f + 8, &c.status, 2);
  f[10] = tipo;
  keyed_digest(secret, f, sizeof f, out);
}

void fwpersonad_ctl_ex_digest(const vku8 secret[16], const fwpersonad_ctl_ex& c, vku8 tipo, vku8 out[MD5_DIGEST_LEN]) {
  vku8 f[4 + 4 + 4 + 2 + 1];
  std::memcpy(f, &c.ip_src, 4);
  std::memcpy(f + 4, &c.seq, 4);
  std::memcpy(f + 8, &c.user_num, 4);
  std::memcpy(f + 12, &c.status, 2);
  f[14] = tipo;
  keyed_digest(secret, f, sizeof f, out);
}

void fwpersonad_port_ctl_digest(const vku8 secret[16], const fwpersonad_port_ctl& p, vku8 out[MD5_DIGEST_LEN]) {
  // The 16 bytes before the digest, exactly as they travel.
  static_assert(offsetof(fwpersonad_port_ctl, hash) == 16);
  keyed_digest(secret, &p, offsetof(fwpersonad_port_ctl, hash), out);
}

int valida_ctl(FwpDaemon* d, vku8 versao, vku8 tipo, const fwpersonad_ctl& ctl, const sockaddr_in& from, vku32 ip_fw) {
  return handle_ctl(d, msg_of(versao, tipo, ctl), from, ip_fw);
}

int valida_ctl_ex(FwpDaemon* d, vku8 versao, vku8 tipo, const fwpersonad_ctl_ex& ctl, const sockaddr_in& from,
                  vku32 ip_fw) {
  return handle_ctl(d, msg_of(versao, tipo, ctl), from, ip_fw);
}

int valida_port_ctl(FwpDaemon* d, const fwpersonad_port_ctl& port, const sockaddr_in& from) {
  const vku32 src = from.sin_addr.s_addr;
  if (!origin_allowed(d, port.ip_src, src)) return refuse(PROF_ERRO_IP, src);
  const vku32 ip = port.ip_src != 0 ? port.ip_src : src;

  RwWriteLock table(&d->locks.rwlock);
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  if (!table.ok() || fwpersonad_procura_sessao_user(&d->sessoes, &s, &e, ip, ntohl(port.user_num)) != 0 ||
      !client_held(s))
    return FWP_CTL_NO_SESSION;
  const auto refused = [&](FwpMsg why) {
    table.unlock();
    return refuse(why, src);
  };
  if ((e->flags & FWPERSONAD_MULTI_USER) == 0) return refused(PROF_ERRO_CONFLITO);
  vku8 want[MD5_DIGEST_LEN];
  fwpersonad_port_ctl_digest(s->secret, port, want);
  if (!same_digest(want, port.hash)) return refused(PROF_ERRO_HASH);
  // Bindings older than their lifetime go first, so a client that binds
  // without pause keeps a list of its last 15 seconds, not of all time.
  fwpersonad_timeout_port(s, FWPERSONAD_PORT_AGE);
  if (fwpersonad_add_sessao_port(s, &port) != 0) return FWP_CTL_FAILED;
  Held h;
  hold_session(s, &h);
  table.unlock();

  if (fw_bind_port_perfil(ip, h.prof_serial, h.user_num, h.group, port.protocol, port.port) != 0) {
    fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_BIND_PORT, prof_msg[PROF_ERRO_BIND_PORT],
                           fwpersonad_origem(src).c_str());
    return FWP_CTL_FAILED;
  }
  return FWP_CTL_DONE;
}

void ping_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on) {
  fwpersonad_ctl ctl;
  if (fwpersonad_get_ctl(rq, &ctl) != 0) return;
  valida_ctl(d, rq.hdr.versao, rq.tipo, ctl, from, fwpersonad_reply_source(rq.hdr.ip_dst, arrived_on));
}

void many_ping_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on) {
  fwpersonad_ctl_ex ctl;
  if (fwpersonad_get_ctl_ex(rq, &ctl) != 0) return;
  valida_ctl_ex(d, rq.hdr.versao, rq.tipo, ctl, from, fwpersonad_reply_source(rq.hdr.ip_dst, arrived_on));
}

void bind_port_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32) {
  fwpersonad_port_ctl port;
  if (fwpersonad_get_port_ctl(rq, &port) != 0) return;
  valida_port_ctl(d, port, from);
}
