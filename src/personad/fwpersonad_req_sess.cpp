#include "personad/fwpersonad_req_sess.h"

#include "personad/fwpersonad_remove.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "personad/fwpersonad_acl.h"
#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_crypt.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"

namespace {

constexpr const char* kSessoes = "Tratamento de Pedidos de Sessoes Externos";

std::string dotted(vku32 ip) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{ip};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// One request on its way: what every answer to it needs.
struct Pedido {
  FwpDaemon* d;
  fwpersonad_req_sess* req;
  int md5_result;  // of the digest check
  fwpersonad_resp_v2 resp{};
  vku8 reply_type = FWP_RESP_SESS;
  // The request's key, scheduled once for its checks and its answer.
  BLOWFISH_KEY key{};
  bool keyed = false;

  Pedido(FwpDaemon* daemon, fwpersonad_req_sess* r, int md5) : d(daemon), req(r), md5_result(md5) {}
  ~Pedido() { vk_wipe(&key, sizeof key); }
  Pedido(const Pedido&) = delete;
  Pedido& operator=(const Pedido&) = delete;

  vku32 src() const { return req->src_addr.sin_addr.s_addr; }

  void schedule_key() {
    blowfish_set_key(&key, req->sess.chave, sizeof req->sess.chave);
    keyed = true;
  }

  void reply(vku8 sessao_ok) {
    resp.sessao_ok = sessao_ok;
    envia_resp_req_sess(d->reply_path(), req, &resp, reply_type, keyed ? &key : nullptr);
  }

  // Every failure counts against the datagram's source, garbage and relayed
  // users' failures included: anyone can make a good digest with the public
  // key, so only counting everything keeps a flood of tries from the
  // block, and a relaying host's users keep their protection against
  // guessing.
  void failed_login() {
    FwpEvento ev;
    add_failed_auth(&d->failed_auth, src(), req->ip_dst, &ev);
    fwpersonad_raise(ev);
  }
};

// A session's kernel profile type: a smart-card session counts as what its
// request type says, like every other.
int kern_type(const fwpersonad_sessao* s) { return fw_get_kern_prof_type(s->req_type); }

void envia_st_login(FwpDaemon* d, const fwpersonad_req_sess* req, vku32 ip, const fwpersonad_sessao* s, int* result,
                    int* err) {
  fwpersonad_st_login st{};
  st.ip = ip;
  st.ip_dst = req->ip_dst;
  st.many = req->many != 0 ? 1 : 0;
  st.sessao = *s;
  st.sessao.tcp_ports = nullptr;
  st.sessao.udp_ports = nullptr;
  errno = 0;
  *result = d->s_st < 0 ? -21
                        : confl_commit_st_perm(d->s_st, &st, sizeof st, FWP_ST_LOGIN | CONFL_ST_NO_WAIT, s->st_id, 0, 0,
                                               0, d->pid_main_thread);
  *err = errno;
}

// Whether this request's digest may be taken from its source now: within
// the profile timeout only the source that sent it first may send it again.
bool replay_allowed(FwpDaemon* d, const fwpersonad_req_sess* req) {
  vku32 window = FWP_DEFAULT_PERFIS_TOUT;
  {
    RwReadLock r(&d->locks.rwlock_req_type);
    if (d->conf.req.perfis_tout != 0) window = d->conf.req.perfis_tout;
  }
  return fwpersonad_replay_take(&d->replay, req->sess.md5, req->src_addr.sin_addr.s_addr, req->src_addr.sin_port,
                                vk_time(), window);
}

}  // namespace

fwpersonad_auth_env fwpersonad_daemon_auth_env(FwpDaemon* d) {
  fwpersonad_auth_env env;
  env.auths = &d->conf.auths;
  env.mutex_random = &d->mutex_random;
  env.challenges = &d->challenges;
  env.stop_fd = d->queues.stop_fd;
  return env;
}

int procura_autenticador_ativo(const fwpersonad_auth_env& env, MD5_CTX* ctx, const fwpersonad_req_sess* req) {
  if (env.auths == nullptr) return -1;
  const vku32 src = req->src_addr.sin_addr.s_addr;
  RwReadLock hold(&env.auths->rwlock_auths);
  if (!hold.ok() || src == 0) return -1;
  for (size_t i = 0; i < env.auths->hosts.size(); ++i) {
    const fwpersonad_auth& h = env.auths->hosts[i];
    if (h.ip[0] != src && h.ip[1] != src && h.ip[2] != src) continue;
    const vku32 n = static_cast<vku32>(strnlen(h.password, sizeof h.password));
    MD5Update(ctx, h.password, n);
    MD5Update(ctx, &req->sess, sizeof req->sess);
    MD5Update(ctx, h.password, n);
    return static_cast<int>(i);
  }
  return -1;
}

int calcula_valida_md5(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp) {
  fwpersonad_req& sess = req->sess;
  vku8 received[MD5_DIGEST_LEN];
  std::memcpy(received, sess.md5, sizeof received);
  std::memset(sess.md5, 0, sizeof sess.md5);
  MD5_CTX ctx;
  MD5Init(&ctx);
  int idx = 0;
  if (sess.ip_src == 0) {
    MD5Update(&ctx, &sess, sizeof sess);
  } else {
    idx = procura_autenticador_ativo(env, &ctx, req);
    if (idx < 0) return FWP_MD5_UNKNOWN_RELAY;
  }
  MD5Final(sess.md5, &ctx);
  if (std::memcmp(received, sess.md5, sizeof received) != 0) return FWP_MD5_MISMATCH;
  std::memset(resp, 0, sizeof *resp);
  MD5Init(&ctx);
  MD5Update(&ctx, sess.md5, sizeof sess.md5);
  MD5Final(resp->md5_md5, &ctx);
  if (!fwpersonad_gera_random(env, &resp->padding, 1)) resp->padding = 0;
  return idx;
}

bool checa_autentica_cartao(int n_cas, vku8 tipo_auth) { return n_cas > 0 && tipo_auth == FWP_TIPO_CARD; }

const acl_def* pesquisa_acl(const acl_def* acls, const char* name) {
  for (const acl_def* p = acls; p != nullptr; p = p->prox)
    if (std::strncmp(p->nome, name, sizeof p->nome) == 0) return p;
  return nullptr;
}

void converte_case_sensitive(char* dst, size_t size, const char* src, int case_sensitive) {
  if (size == 0) return;
  size_t i = 0;
  for (; i + 1 < size && src[i] != '\0'; ++i)
    dst[i] = case_sensitive ? src[i] : static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));
  dst[i] = '\0';
}

const char* get_session_group(const fwpersonad_sessao* s) {
  // Both are fixed fields of the record, terminated when the session was made.
  return s->smart_card ? s->u.user.name : s->u.groups;
}

void concatena_nome_e_dominio(char* buf, size_t size, const char* name, const char* auth, const char* delim,
                              bool local_test) {
  if (auth == nullptr || auth[0] == '\0') {
    std::snprintf(buf, size, "%s", name);
    return;
  }
  if (local_test && std::strcmp(auth, FWP_LOCAL_USER_BASE) == 0) auth = "local";
  std::snprintf(buf, size, "%s%s%s", name, delim, auth);
}

void gera_mensagem_conexao_estabelecida(char* t1, size_t n1, char* t2, size_t n2, const fwpersonad_sessao* s,
                                        vku32 ip) {
  std::snprintf(t1, n1, "%s: %s %s: %s %s: %s", "Origem", dotted(ip).c_str(), "Grupo", get_session_group(s), "Perfil",
                s->perfil);
  concatena_nome_e_dominio(t2, n2, s->nome, fwpersonad_strip_ip_prefix(s->domain), "/", true);
}

fwpersonad_sessao* cria_nova_sessao_req(FwpConfig* c, FwpSessTable* table, const fwpersonad_req_sess* req,
                                        const fwpersonad_resp_v2* resp, const card_resp_auth* card,
                                        const proxy_auth_com* rec, const char* perfil, vku32 prof_serial, int* err,
                                        fwpersonad_sessao* earlier, bool* replaced) {
  *replaced = false;
  fwpersonad_request_sessao rq{};
  rq.ip_src = req->sess.ip_src;
  rq.ip_dst = req->ip_dst;
  rq.flags = req->many ? FWPERSONAD_MULTI_USER : 0;
  rq.nome = resp->nome;
  *err = fwpersonad_request_session(table, &rq);
  if (*err != 0) return nullptr;
  fwpersonad_sessao* s = rq.sessao;

  // A login over the session protocol may take any slot (its types are the
  // normal one and the multi-user one, which outranks every other); the
  // slot's earlier session is overwritten.  Its bound ports go with it.
  *replaced = s->log_time != 0 || s->st_id != 0;
  if (*replaced && earlier != nullptr) {
    *earlier = *s;
    earlier->tcp_ports = earlier->udp_ports = nullptr;
  }
  fwpersonad_timeout_port(s, -1);
  std::memset(s, 0, sizeof *s);
  fwpersonad_set_req_type(s, req->many ? APROF_REQ_MULTIPLE : APROF_REQ_NORMAL);

  const vki64 now = vk_time();
  s->prof = 1;
  s->timestamp = now;
  s->log_time = now;
  s->st_id = prof_get_new_st_id();
  fwpersonad_copy_text(s->perfil, perfil, sizeof s->perfil);
  std::memcpy(s->secret, req->sess.chave, sizeof s->secret);
  s->prof_serial = prof_serial;
  s->port_src = req->src_addr.sin_port;
  s->version = req->version;

  if (req->is_card) {
    s->smart_card = 1;
    s->u.user = card->user;
    s->u.user.name[sizeof s->u.user.name - 1] = '\0';
    fwpersonad_copy_text(s->domain, card->nome_ca, sizeof card->nome_ca);
  } else {
    const proxy_auth_resp_auth& a = rec->u.resp_auth;
    s->case_sensitive = a.case_sensitive;
    std::memcpy(s->u.groups, a.groups, sizeof s->u.groups);
    s->u.groups[sizeof s->u.groups - 1] = s->u.groups[sizeof s->u.groups - 2] = '\0';
    char auth[sizeof a.auth + 1];
    fwpersonad_copy_text(auth, a.auth, sizeof a.auth);
    RwReadLock r(&c->locks->rwlock_req_type);
    fwpersonad_req_get_auth_by_type(c->req, auth, s->req_type, s->domain, sizeof s->domain);
  }
  converte_case_sensitive(s->nome, sizeof s->nome, resp->nome, s->case_sensitive);
  // An error keeps a number no user is given (see fwpersonad_codes.h).
  s->user_num = static_cast<vku32>(prof_get_user_serial(s, get_session_group(s)));
  return s;
}

int envia_resp_req_sess(const FwpReplyPath& path, const fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                        vku8 reply_type, const BLOWFISH_KEY* key) {
  const FwpRespLen len = fwpersonad_resp_len(req->version, req->many != 0, reply_type);
  if (key != nullptr)
    fwpersonad_protege_resp(resp, len.digest_len, *key, req->sess.iv);
  else
    fwpersonad_protege_resp(resp, len.digest_len, req->sess.chave, req->sess.iv);
  const vku32 from = fwpersonad_reply_source(req->ip_dst, 0);
  return envia_resposta(path, req->version, reply_type, &req->src_addr, from, resp, len.wire_len);
}

void valida_req_sess(FwpDaemon* d, fwpersonad_req_sess* req, BN_CTX*) {
  const fwpersonad_auth_env env = fwpersonad_daemon_auth_env(d);
  fwpersonad_req& sess = req->sess;
  Pedido p{d, req, FWP_MD5_MISMATCH};

  // A block that does not open is as good as a wrong digest.
  const bool opened = d->key && prof_rsa_decrypt(*d->key, reinterpret_cast<vku8*>(&sess)) == 0;
  p.md5_result = opened ? calcula_valida_md5(env, req, &p.resp) : FWP_MD5_MISMATCH;
  if (p.md5_result >= 0 && !replay_allowed(d, req)) {
    // Someone else's request sent again: refused like one that does not
    // prove itself, and counted against the address that sent it.
    fwpersonad_gera_evento(FWP_PRI_REFUSED, FWP_EV_INVALID_REQUEST, "erro na decriptacao",
                           fwpersonad_origem(p.src()).c_str());
    p.failed_login();
    return;
  }
  if (p.md5_result < 0) {
    const char* why = p.md5_result == FWP_MD5_UNKNOWN_RELAY ? "endereco da sessao invalido" : "erro na decriptacao";
    fwpersonad_gera_evento(FWP_PRI_REFUSED, FWP_EV_INVALID_REQUEST, why, fwpersonad_origem(p.src()).c_str());
    p.failed_login();
    return;
  }

  p.schedule_key();
  const BLOWFISH_KEY& key = p.key;
  sess.nome[sizeof sess.nome - 1] = '\0';
  sess.senha[sizeof sess.senha - 1] = '\0';
  proxy_auth_com rec{};
  card_resp_auth card{};

  fwpersonad_auth_fnc method = recupera_auth_fnc(sess.tipo_auth);
  // A card login needs a card part and a configured authority; a request
  // without a card part cannot be one either.
  if (req->is_card ? !checa_autentica_cartao(d->conf.n_cas.load(), sess.tipo_auth) : sess.tipo_auth == FWP_TIPO_CARD)
    method = autenticacao_invalida;
  bool secureid = false;
  bool skey_chall = false;
  FwpEvento ev;
  const int r = method(env, req, &p.resp, &card, &rec, &key, p.md5_result, &secureid, &skey_chall, &ev);
  fwpersonad_raise(ev);
  p.reply_type = secureid ? FWP_RESP_SESS_SECUREID : FWP_RESP_SESS;
  fwpersonad_copy_text(p.resp.nome, sess.nome, sizeof sess.nome);
  if (r != FWP_AUTH_OK) {
    if (skey_chall) {
      p.reply_type = FWP_RESP_SKEY;
      p.reply(p.resp.sessao_ok);
      return;
    }
    p.failed_login();
    p.reply(static_cast<vku8>(r));
    return;
  }

  char perfil[65];
  if (req->is_card)
    fwpersonad_copy_text(perfil, card.profile, sizeof card.profile);
  else
    fwpersonad_copy_text(perfil, rec.u.resp_auth.perfil, sizeof rec.u.resp_auth.perfil);
  if (sess.ip_src == 0) sess.ip_src = p.src();
  const vku32 ip = sess.ip_src;
  check_single_login(d, p.resp.nome, ip, rec.u.resp_auth.case_sensitive);

  RwReadLock acls(&d->locks.rwlock_acls);
  const acl_def* prof = pesquisa_acl(d->conf.acls, perfil);
  if (prof == nullptr) {
    acls.unlock();
    p.reply(FWP_AUTH_INTERNAL);
    return;
  }
  const int sec = valida_acl_version(req, prof, &key, &p.resp, &ev);
  if (sec != 0) {
    const std::string old_client = "Perfil " + std::string(perfil) + " - (" + fwpersonad_origem(p.src()) + ")";
    acls.unlock();
    fwpersonad_raise(ev);
    if (sec == -1) {
      fwpersonad_gera_evento(FWP_PRI_REFUSED, FWP_EV_OLD_CLIENT, "Clientes antigos nao sao aceitos pelo perfil",
                             old_client.c_str());
      p.failed_login();
      p.reply(FWP_AUTH_REFUSED);
    } else if (sec == -3) {
      p.failed_login();
      p.reply(8);
    } else {
      p.reply(FWP_AUTH_INTERNAL);
    }
    return;
  }
  acls.unlock();
  fwpersonad_raise(ev);

  // The profiles' lock is let go before the table's is taken: every path
  // that holds the table takes the profiles' lock after it, never before.
  // The profile is looked up again under the table's lock, so a reload in
  // between gives the session the serial it has now, as it did when the
  // profiles' lock was held across.
  RwWriteLock table(&d->locks.rwlock);
  vku32 serial = 0;
  if (!fwpersonad_find_prof_serial(&d->conf, perfil, &serial)) {
    table.unlock();
    p.reply(FWP_AUTH_INTERNAL);
    return;
  }
  int err = 0;
  bool replaced = false;
  fwpersonad_sessao earlier{};
  fwpersonad_sessao* s =
      cria_nova_sessao_req(&d->conf, &d->sessoes, req, &p.resp, &card, &rec, perfil, serial, &err, &earlier, &replaced);
  if (s == nullptr) {
    table.unlock();
    if (err == PROF_CANT_DO_MULTIPLE_USER || err == PROF_CANT_DO_MULTIPLE_WITH_OLD_USER)
      fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_SLOT_REFUSED, kSessoes, fwpersonad_origem(p.src()).c_str());
    else if (err == PROF_MEMORY_ERROR)
      fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_NO_MEMORY, kSessoes, "");
    p.reply(FWP_AUTH_INTERNAL);
    return;
  }
  p.resp.user_num = htonl(s->user_num);

  if (fw_login_perfil(ip, s->prof_serial, s->user_num, get_session_group(s), kern_type(s)) != 0) {
    desfaz_sessao(d, ip, req->many != 0, s, replaced ? &earlier : nullptr, true);
    table.unlock();
    fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_KERNEL_LOGIN, kSessoes, "perfil de usuario");
    p.reply(FWP_AUTH_INTERNAL);
    return;
  }

  send_addr_notifications(&d->notify, 1, ip, s->perfil);
  int commit = 0;
  int commit_err = 0;
  envia_st_login(d, req, ip, s, &commit, &commit_err);
  char texto1[512];
  char texto2[256];
  gera_mensagem_conexao_estabelecida(texto1, sizeof texto1, texto2, sizeof texto2, s, ip);
  table.unlock();
  if (commit != 0) gera_evento_commit(FWP_EV_CLUSTER_STATE, FWP_ST_LOGIN, commit, commit_err);
  fwpersonad_gera_evento(FWP_PRI_INFO, FWP_EV_DEFAULT_ACCEPTED, texto2, texto1);
  p.resp.time_ping = htons(d->conf.ping_tout.load());
  p.reply(FWP_AUTH_OK);
}

void fwpersonad_req_sess_handler(fwpersonad_req_sess* req, BN_CTX* ctx, void* arg) {
  valida_req_sess(static_cast<FwpDaemon*>(arg), req, ctx);
}
