// A session request from a workstation client, from the queued datagram to
// the encrypted answer: the RSA block opened, the request's own digest
// checked (keyed with an authenticator host's password when that host
// relayed it), the user authenticated by the method the request names, the
// profile found and its client-security rules applied, the session made in
// the table, the address logged in at the kernel, the login replicated to
// the cluster as state 1, the login event raised and the reply sent.
//
// Runs on the request workers, several at once.  Lock order, as every path
// of the daemon: the session table's `rwlock` (write) before `rwlock_acls`
// and `rwlock_req_type` (read); the profile is checked under `rwlock_acls`
// alone first, and that lock let go before the table's is taken.
#pragma once

#include <openssl/bn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "personad/fwpersonad_card.h"
#include "personad/fwpersonad_daemon.h"
#include "records/profiles/acl.h"
#include "runtime/crypto/md5.h"
#include "store/auth/fwverify.h"

// A login as the other cluster members get it (state 1): the session's
// address, the firewall address, the multi-user flag, then the whole session
// record with its two port-list links zero.
typedef struct fwpersonad_st_login_ {
  vku32 ip;
  vku32 ip_dst;
  vku16 many;
  vku8 gap[6];
  fwpersonad_sessao sessao;
} fwpersonad_st_login;
static_assert(sizeof(fwpersonad_st_login) == 2032 && offsetof(fwpersonad_st_login, sessao) == 16);

constexpr vki32 FWP_ST_LOGIN = 1;

enum {
  FWP_EV_KERNEL_LOGIN = 124,
  FWP_EV_SLOT_REFUSED = 141,
  FWP_EV_OLD_CLIENT = 347,
};

// Results of calcula_valida_md5 besides a host's index (or 0).
enum { FWP_MD5_UNKNOWN_RELAY = -1, FWP_MD5_MISMATCH = -2 };

// The request's own digest: keeps the received `md5`, zeroes the field and
// digests the 128 bytes (between the relaying host's password twice when
// `ip_src` is set), storing the result in `md5`.  0 (not relayed) or the
// host's index when it matches; on success the whole reply is zeroed and
// its `md5_md5` and `padding` filled.  FWP_MD5_UNKNOWN_RELAY,
// FWP_MD5_MISMATCH.
int calcula_valida_md5(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp);

// Under the host table's read lock: the first host that lists the
// datagram's source address feeds its password, the 128 request bytes and
// its password again to `ctx`.  The host's index, or -1.
int procura_autenticador_ativo(const fwpersonad_auth_env& env, MD5_CTX* ctx, const fwpersonad_req_sess* req);

// Whether a smart-card login can be checked: certificate authorities are
// configured and the method is 4.
bool checa_autentica_cartao(int n_cas, vku8 tipo_auth);

// The profile of that exact name (case counts) in the list, or null; the
// caller holds `rwlock_acls`.
const acl_def* pesquisa_acl(const acl_def* acls, const char* name);

// `src` (at most `src_cap` bytes, and at most N - 1) into `dst`, terminated
// and zero to its end.
template <size_t N>
void fwpersonad_copy_text(char (&dst)[N], const char* src, size_t src_cap) {
  const size_t n = strnlen(src, std::min(src_cap, N - 1));
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}

// Copies at most `size` - 1 characters and a terminator, each letter lowered
// unless `case_sensitive`.
void converte_case_sensitive(char* dst, size_t size, const char* src, int case_sensitive);

// The certificate's name for a smart-card session, else the first name of
// the session's group list.
const char* get_session_group(const fwpersonad_sessao* s);

// `name`, then `delim` and `auth` when `auth` is given and not empty; with
// `local_test` the local user base's marker is written "local".  Always
// terminated inside `size`.
void concatena_nome_e_dominio(char* buf, size_t size, const char* name, const char* auth, const char* delim,
                              bool local_test);

// The two texts of the login event: the origin, group and profile text, and
// the user with the domain.
void gera_mensagem_conexao_estabelecida(char* t1, size_t n1, char* t2, size_t n2, const fwpersonad_sessao* s, vku32 ip);

// The session slot of this login in `table`, cleared and filled with the
// profile `perfil` of serial `prof_serial`; the caller holds the session
// table's write lock.  Null with the table's code in
// `*err`.  When the slot held an earlier session (of another user of a
// single-user address) a copy of it goes to `*earlier` (when given) and `*replaced` is
// set; otherwise `*replaced` is false.
fwpersonad_sessao* cria_nova_sessao_req(FwpConfig* c, FwpSessTable* table, const fwpersonad_req_sess* req,
                                        const fwpersonad_resp_v2* resp, const card_resp_auth* card,
                                        const proxy_auth_com* rec, const char* perfil, vku32 prof_serial, int* err,
                                        fwpersonad_sessao* earlier, bool* replaced);

// Protects the first L bytes of the reply under the request's key (`key`,
// its schedule when the caller made it, else scheduled here) and IV and
// sends them from the firewall address the client used: envia_resposta's
// result.
int envia_resp_req_sess(const FwpReplyPath& path, const fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                        vku8 reply_type, const BLOWFISH_KEY* key = nullptr);

// One queued request to the end; the answer (or none) is sent here.
void valida_req_sess(FwpDaemon* d, fwpersonad_req_sess* req, BN_CTX* ctx);

// The workers' handler: `arg` is the daemon.
void fwpersonad_req_sess_handler(fwpersonad_req_sess* req, BN_CTX* ctx, void* arg);

// What the authentication methods share with the daemon.
fwpersonad_auth_env fwpersonad_daemon_auth_env(FwpDaemon* d);
