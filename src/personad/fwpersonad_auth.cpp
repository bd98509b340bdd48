/*
 * Carries password, S/Key and SecurID logins to fwverifyd and turns its answers into reply codes.
 * recupera_auth_fnc picks a method by number; the method fills a proxy_auth_com record, and
 * valida_auth completes it, sends it and reads the answer back into the same memory, so whatever
 * is still needed from the request has to be copied before that call. The workers share the table
 * of relaying hosts, read under its lock, and the random generator, used under a mutex. Expiry
 * notices take a shorter path of their own that reads no answer.
 */
#include "personad/fwpersonad_auth.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

#include "personad/fwbtoe.h"
#include "personad/fwpersonad_card.h"
#include "personad/fwpersonad_rwlock.h"
#include "runtime/crypto/fwrandom.h"

namespace {

constexpr const char* kSessoes = "Tratamento de Pedidos de Sessoes Externos";
constexpr const char* kTalvezMorto = "Verifyd talvez esteja sobrecarregado ou morto";
constexpr const char* kDadosInvalidos = "Verifyd enviou dados invalidos";

// Closes the socket on every way out of the exchange and leaves a negative descriptor alone. It
// must not be copied, since both copies would close the same number.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A text field of a received record, never read past its end.
std::string text_of(const char* field, size_t cap) { return std::string(field, strnlen(field, cap)); }

// N is deduced from the destination array, so the limit passed on is the field's real size; a
// plain pointer would not compile here.
template <size_t N>
void set_text(char (&field)[N], const std::string& s) {
  fwverify_set_text(field, N, s.c_str());
}

}  // namespace

// The operation comes from the caller because the answer has already overwritten the record's own
// `op`. It matters because the challenge and the login answer share the same union bytes: choosing
// the wrong layout would write zeros into the middle of the other's fields and leave its own texts
// open.
void termina_resposta(proxy_auth_com* a, vku8 op_sent) {
  switch (a->status) {
    case FWVERIFY_ST_OK:
      if (op_sent == FWVERIFY_OP_SKEY_CHALLENGE) {
        proxy_auth_resp_skey& k = a->u.resp_skey;
        k.nome[sizeof k.nome - 1] = k.auth[sizeof k.auth - 1] = k.challenge[sizeof k.challenge - 1] = '\0';
      } else {
        proxy_auth_resp_auth& r = a->u.resp_auth;
        r.auth[sizeof r.auth - 1] = r.perfil[sizeof r.perfil - 1] = '\0';
        // The group list ends with an empty name.
        r.groups[sizeof r.groups - 1] = r.groups[sizeof r.groups - 2] = '\0';
        r.mschapv2_success[sizeof r.mschapv2_success - 1] = '\0';
      }
      break;
    case FWVERIFY_ST_NEW_PIN:
      a->u.resp_new_pin.pin_srv[sizeof a->u.resp_new_pin.pin_srv - 1] = '\0';
      break;
    default:
      break;
  }
}

namespace {

// The copy of the relaying host's authenticator name, made under the
// table's read lock.  The table may have been rebuilt since the request's
// digest named the host: the entry must still list the datagram's source.
bool relay_name(const fwpersonad_auth_env& env, int idx, vku32 src, std::string* name) {
  if (env.auths == nullptr) return false;
  RwReadLock hold(&env.auths->rwlock_auths);
  // The index is checked only once the lock is held, as a reload could shrink the table between
  // the check and the access.
  if (!hold.ok() || idx < 0 || static_cast<size_t>(idx) >= env.auths->hosts.size()) return false;
  const fwpersonad_auth& h = env.auths->hosts[static_cast<size_t>(idx)];
  // Unused address slots hold 0, so a source of 0 would match any host with a free slot; it is
  // ruled out first.
  if (src == 0 || (h.ip[0] != src && h.ip[1] != src && h.ip[2] != src)) return false;
  *name = text_of(h.name, sizeof h.name);
  return true;
}

// Takes the address in network order, as in_addr stores it, so no byte swap is needed. The buffer
// starts as an empty text, which is what a failed conversion returns.
std::string dotted(vku32 ip) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{ip};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Accepted and refused have the same numbers, 0 and 1, in both enums and pass through unchanged.
// The failure, -1, has no counterpart among the reply codes and becomes FWP_AUTH_INTERNAL, 3.
int resultado_servico(int r) { return r == FWP_VA_FAILURE ? FWP_AUTH_INTERNAL : r; }

}  // namespace

fwpersonad_auth_hosts::fwpersonad_auth_hosts() { fwpersonad_rwlock_init(&rwlock_auths); }
fwpersonad_auth_hosts::~fwpersonad_auth_hosts() { fwpersonad_rwlock_destroy(&rwlock_auths); }

bool fwpersonad_gera_random(const fwpersonad_auth_env& env, void* dst, int n) {
  // Declared outside the `if` so that the lock, when there is a mutex to take, is held until the
  // draw in the return statement has finished.
  std::unique_lock<std::mutex> hold;
  if (env.mutex_random != nullptr) hold = std::unique_lock<std::mutex>(*env.mutex_random);
  // The length is narrowed to 16 bits, so `n` must not exceed 32767.
  return fw_gera_random(static_cast<vki16>(n), dst) == 0;
}

std::string fwpersonad_origem(vku32 ip) { return "Origem: " + dotted(ip); }

bool autenticacao_comum_skey(fwpersonad_req* sess, proxy_auth_com* rec) {
  // With `nome` holding "ana/lab", n is 7 and user_len is 3, so "ana" goes to the record's `nome`
  // and the 7 - 3 - 1 = 3 characters after the slash, "lab", to `auth`. Only the first slash
  // splits: "a/b/c" gives user "a" and domain "b/c". Without a slash, user_len equals n and the
  // domain is empty.
  const size_t n = strnlen(sess->nome, sizeof sess->nome - 1);
  const char* slash = static_cast<const char*>(std::memchr(sess->nome, '/', n));
  const size_t user_len = slash != nullptr ? static_cast<size_t>(slash - sess->nome) : n;
  set_text(rec->u.req.nome, std::string(sess->nome, user_len));
  set_text(rec->u.req.auth, slash != nullptr ? std::string(slash + 1, n - user_len - 1) : std::string());
  // The request keeps only the user part.
  std::memset(sess->nome + user_len, 0, sizeof sess->nome - user_len);
  // This assigns the flags rather than adding to them, so a caller sets its own bits after the
  // split.
  rec->flags = FWVERIFY_FLAG_SESSION;
  return slash != nullptr;
}

namespace {

// The event of a connection to fwverifyd that failed with `r`.
void evento_de_conexao(int r, FwpEvento* ev) {
  // A result of 0 or more, such as an open descriptor, leaves `ev` as the caller had it.
  if (r == FWVERIFY_ERR_SOCKET)
    ev->set(FWP_EV_NO_SOCKET, FWP_PRI_ERROR, kSessoes, "");
  else if (r < 0)
    ev->set(FWP_EV_PEER_FAILED, FWP_PRI_ERROR, kSessoes, kTalvezMorto);
}

}  // namespace

int cria_socket_e_envia_mensagem_para_verifyd(const fwpersonad_auth_env& env, const proxy_auth_com* rec,
                                              FwpEvento* ev) {
  const int s = fwverify_connect_send(rec, FWP_VERIFYD_WAIT, env.stop_fd);
  evento_de_conexao(s, ev);
  // The event is chosen first because every failure code becomes -1 here. On success the
  // descriptor belongs to the caller, who must close it.
  return s < 0 ? -1 : s;
}

int valida_auth(const fwpersonad_auth_env& env, proxy_auth_com* rec, vku32 ip_cli, vku8* dados, vku32* id_pin,
                FwpEvento* ev) {
  *ev = FwpEvento{};
  const std::string origem = fwpersonad_origem(ip_cli);
  // An empty user is refused before any connection is made, so it costs the daemon nothing.
  if (rec->u.req.nome[0] == '\0') {
    ev->set(FWP_EV_USER_REFUSED, FWP_PRI_REFUSED, "Sem usuario", origem);
    return FWP_VA_REFUSED;
  }
  set_text(rec->u.req.ip_src, dotted(ip_cli));
  rec->cache = 1;
  // The answer takes the record's place: keep what the events name.
  const std::string quem =
      text_of(rec->u.req.nome, sizeof rec->u.req.nome) + "/" + text_of(rec->u.req.auth, sizeof rec->u.req.auth);
  // Kept for termina_resposta, which has to know what was asked after the answer has replaced
  // `op`.
  const vku8 op_sent = rec->op;

  const int s = cria_socket_e_envia_mensagem_para_verifyd(env, rec, ev);
  if (s < 0) return FWP_VA_FAILURE;
  Fd guard{s};
  const int r = fwverify_read_answer(s, FWP_VERIFYD_WAIT, true, rec, env.stop_fd);
  if (r == FWVERIFY_ERR_SHORT) {
    ev->set(FWP_EV_PEER_FAILED, FWP_PRI_ERROR, kSessoes, kDadosInvalidos);
    return FWP_VA_FAILURE;
  }
  if (r != 0) {
    ev->set(FWP_EV_PEER_FAILED, FWP_PRI_ERROR, kSessoes, kTalvezMorto);
    return FWP_VA_FAILURE;
  }
  // Runs for every whole answer, whatever its status, so refused and accepted logins both get a
  // random identifier. If the generator fails, 0 is stored instead of leaving the old value.
  if (id_pin != nullptr && !fwpersonad_gera_random(env, id_pin, sizeof *id_pin)) *id_pin = 0;
  termina_resposta(rec, op_sent);

  switch (rec->status) {
    case FWVERIFY_ST_OK:
      return FWP_VA_OK;
    case FWVERIFY_ST_REFUSED:
      // `op` is the answer's by now: with it the daemon can ask for a refusal that raises no
      // event.
      if (rec->op != FWVERIFY_OP_REFUSED_QUIET) ev->set(FWP_EV_USER_REFUSED, FWP_PRI_REFUSED, quem, origem);
      return FWP_VA_REFUSED;
    case FWVERIFY_ST_FAILURE:
      ev->set(FWP_EV_USER_REFUSED, FWP_PRI_REFUSED, quem, origem);
      return FWP_VA_FAILURE;
    case FWVERIFY_ST_NOT_REGISTERED:
      ev->set(FWP_EV_NOT_REGISTERED, FWP_PRI_REFUSED, kSessoes, origem);
      return FWP_VA_REFUSED;
    case FWVERIFY_ST_NEXT_CODE:
      return FWP_VA_NEXT_CODE;
    case FWVERIFY_ST_NEW_PIN: {
      const proxy_auth_resp_new_pin& p = rec->u.resp_new_pin;
      if (dados != nullptr) {
        // `dados` is a pointer here and its own sizeof would be the pointer's, so the length is
        // taken from the reply's member. Clearing it first leaves zeros after the PIN text.
        std::memset(dados, 0, sizeof(fwpersonad_resp_v2::dados));
        dados[0] = p.alpha;
        dados[1] = p.user_def;
        dados[2] = p.min;
        dados[3] = p.max;
        std::memcpy(dados + 4, p.pin_srv, strnlen(p.pin_srv, sizeof p.pin_srv));
      }
      // Replaces the random value drawn above with the daemon's identifier, which the new-PIN
      // request has to bring back.
      if (id_pin != nullptr) *id_pin = p.id_pin;
      return FWP_VA_NEW_PIN;
    }
    default:
      // A status not listed above counts as a refusal, never as an acceptance.
      return FWP_VA_REFUSED;
  }
}

int autenticacao_skey(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                      card_resp_auth*, proxy_auth_com* rec, const BLOWFISH_KEY*, int idx_auth, bool*, bool*,
                      FwpEvento* ev) {
  *ev = FwpEvento{};
  fwpersonad_req& sess = req->sess;
  // The split comes first: it sets the flags and `auth`, which the relay branch below then
  // changes, and the later order would undo that branch.
  const bool has_domain = autenticacao_comum_skey(&sess, rec);
  const std::string senha = text_of(sess.senha, sizeof sess.senha - 1);
  if (sess.tipo_auth == FWP_TIPO_SKEY_HEX) {
    // The bytes a short or broken answer leaves unread stay zero.
    unsigned char otp[8] = {};
    fwatob8(otp, senha.c_str());
    char words[FWBTOE_TEXT];
    // The hexadecimal answer is turned into its 8 bytes and then into word text, so the daemon
    // receives it in that form in the ordinary password field.
    set_text(rec->u.req.senha, fwbtoe(words, otp));
  } else {
    set_text(rec->u.req.senha, senha);
  }
  rec->op = FWVERIFY_OP_AUTH;
  if (sess.ip_src != 0) {
    // A host relays for its own authenticator only.
    if (has_domain) return FWP_AUTH_REFUSED;
    std::string host;
    // A host entry that has gone or no longer lists the source is an internal error, not a refusal
    // of the user.
    if (!relay_name(env, idx_auth, req->src_addr.sin_addr.s_addr, &host)) return FWP_AUTH_INTERNAL;
    rec->flags |= FWVERIFY_FLAG_AUTH_NAMED;
    set_text(rec->u.req.auth, host);
  }
  return resultado_servico(valida_auth(env, rec, req->src_addr.sin_addr.s_addr, resp->dados, &resp->id_pin, ev));
}

int autenticacao_proposta_skey(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                               card_resp_auth*, proxy_auth_com* rec, const BLOWFISH_KEY*, int, bool*, bool* skey_chall,
                               FwpEvento* ev) {
  *ev = FwpEvento{};
  autenticacao_comum_skey(&req->sess, rec);
  rec->op = FWVERIFY_OP_SKEY_CHALLENGE;
  // No buffer is passed for new-PIN data, since this method fills `dados` itself. A new-PIN or
  // next-code answer falls into the refusal branch below.
  const int r = valida_auth(env, rec, req->src_addr.sin_addr.s_addr, nullptr, &resp->id_pin, ev);
  if (r == FWP_VA_FAILURE) {
    resp->sessao_ok = FWP_AUTH_INTERNAL;
  } else if (r != FWP_VA_OK) {
    resp->sessao_ok = FWP_AUTH_REFUSED;
  } else {
    resp->sessao_ok = FWP_AUTH_SKEY_CHALLENGE;
    std::memset(resp->dados, 0, sizeof resp->dados);
    const char* ch = rec->u.resp_skey.challenge;
    // The copy stops one byte short of the field, so the cleared last byte always ends the text.
    std::memcpy(resp->dados, ch, strnlen(ch, sizeof resp->dados - 1));
  }
  // Never 0: the caller answers with the challenge reply and counts no failure.
  *skey_chall = true;
  return resp->sessao_ok;
}

int autenticacao_secureid(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                          card_resp_auth*, proxy_auth_com* rec, const BLOWFISH_KEY*, int, bool* secureid, bool*,
                          FwpEvento* ev) {
  *ev = FwpEvento{};
  *secureid = true;
  const fwpersonad_req& sess = req->sess;
  set_text(rec->u.req.auth, "");
  rec->flags = FWVERIFY_FLAG_SECURID;
  // The name is not split here, so a '/' stays part of the user name and the domain is left empty.
  set_text(rec->u.req.nome, text_of(sess.nome, sizeof sess.nome - 1));
  set_text(rec->u.req.senha, text_of(sess.senha, sizeof sess.senha - 1));
  switch (sess.tipo_auth) {
    case FWP_TIPO_SECUREID_NEW_PIN:
      // The client puts the exchange identifier after the PIN text.
      rec->op = FWVERIFY_OP_NEW_PIN;
      // Bytes are copied because offset 18 of a character array need not be aligned for a 32-bit
      // read. `senha` was taken as text up to its first zero byte, so this value has to be fetched
      // separately.
      std::memcpy(&rec->u.req.id_pin, sess.senha + 18, sizeof rec->u.req.id_pin);
      break;
    case FWP_TIPO_SECUREID_NEXT:
      rec->op = FWVERIFY_OP_NEXT_CODE;
      break;
    default:
      rec->op = FWVERIFY_OP_AUTH;
      break;
  }
  switch (valida_auth(env, rec, req->src_addr.sin_addr.s_addr, resp->dados, &resp->id_pin, ev)) {
    case FWP_VA_FAILURE:
      return FWP_AUTH_INTERNAL;
    case FWP_VA_REFUSED:
      return FWP_AUTH_REFUSED;
    default:
      // Tested before the status, so for a new PIN every answer that is neither a failure nor a
      // refusal reports the PIN as set.
      if (sess.tipo_auth == FWP_TIPO_SECUREID_NEW_PIN) return FWP_AUTH_SECUREID_PIN_SET;
      break;
  }
  if (rec->status == FWVERIFY_ST_NEXT_CODE) return FWP_AUTH_SECUREID_NEXT;
  if (rec->status == FWVERIFY_ST_NEW_PIN) return FWP_AUTH_SECUREID_NEW_PIN;
  return FWP_AUTH_OK;
}

int autenticacao_invalida(const fwpersonad_auth_env&, fwpersonad_req_sess*, fwpersonad_resp_v2*, card_resp_auth*,
                          proxy_auth_com*, const BLOWFISH_KEY*, int, bool*, bool*, FwpEvento* ev) {
  *ev = FwpEvento{};
  return FWP_AUTH_INVALID_METHOD;
}

fwpersonad_auth_fnc recupera_auth_fnc(vku8 tipo_auth) {
  // The position is the method number, so the order must follow FwpAuthMethod: 4 gives
  // autenticacao_cartao and 6 gives autenticacao_skey again. As the index is unsigned, the upper
  // bound is the only check needed.
  static const fwpersonad_auth_fnc autenticacoes[] = {
      autenticacao_skey,   autenticacao_secureid,      autenticacao_secureid, autenticacao_secureid,
      autenticacao_cartao, autenticacao_proposta_skey, autenticacao_skey,
  };
  return tipo_auth < std::size(autenticacoes) ? autenticacoes[tipo_auth] : autenticacao_invalida;
}

namespace {

// The zeroed record leaves the password, flags and `cache` at 0; just the operation, the user, the
// domain and the address are filled.
int envia_aviso(vku32 ip, const char* user, const char* domain, FwpEvento* ev) {
  *ev = FwpEvento{};
  proxy_auth_com rec{};
  rec.op = FWVERIFY_OP_EXPIRE;
  fwverify_set_text(rec.u.req.nome, sizeof rec.u.req.nome, user);
  fwverify_set_text(rec.u.req.auth, sizeof rec.u.req.auth, domain);
  set_text(rec.u.req.ip_src, dotted(ip));
  // Sent while the session table is held: a daemon that stopped accepting
  // costs a short wait, never a stalled table.
  const int r = fwverify_notice(&rec, FWP_VERIFYD_NOTICE_MS);
  evento_de_conexao(r, ev);
  return r < 0 ? -1 : 0;
}

}  // namespace

int notifica_expiracao_verifyd(vku32 ip, const char* user, const char* domain, FwpEvento* ev) {
  return envia_aviso(ip, user, domain, ev);
}

// htonl puts the loopback address in the network order that dotted expects.
int expira_tudo_verifyd(FwpEvento* ev) { return envia_aviso(htonl(INADDR_LOOPBACK), "", "", ev); }
