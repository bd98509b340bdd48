// The authentication methods of session requests and the exchanges behind
// them: passwords, SecurID codes and S/Key answers are checked by the
// authentication daemon fwverifyd (one 2048-byte record over socket.auth),
// an S/Key challenge is fetched from it, and smart cards are checked by
// fwtokend (fwpersonad_card.h).  Also the notices that tell fwverifyd to
// forget the answers it cached.
//
// The methods run on the request workers, several at once, each exchange on
// a socket of its own.  They raise no event themselves: at most one event
// results from a method, and it is handed back in `ev` for the caller to
// raise.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_req_threads.h"
#include "personad/fwpersonad_udp.h"
#include "runtime/crypto/fwbfish.h"
#include "store/auth/fwverify.h"

struct fwpersonad_challenges;
struct card_resp_auth_;
typedef struct card_resp_auth_ card_resp_auth;

// Results of a method: they become the reply's `sessao_ok`.
enum FwpAuthResult {
  FWP_AUTH_OK = 0,
  FWP_AUTH_REFUSED = 1,
  FWP_AUTH_INVALID_METHOD = 2,
  FWP_AUTH_INTERNAL = 3,
  FWP_AUTH_SECUREID_NEXT = 4,     // fwverifyd answered status 5
  FWP_AUTH_SECUREID_NEW_PIN = 5,  // fwverifyd answered status 4: new-PIN data in `dados`
  FWP_AUTH_SECUREID_PIN_SET = 6,  // a new PIN (method 2) was not refused
  FWP_AUTH_SKEY_CHALLENGE = 7,
};

// Methods by `tipo_auth`.
enum FwpAuthMethod : vku8 {
  FWP_TIPO_PASSWORD = 0,
  FWP_TIPO_SECUREID = 1,
  FWP_TIPO_SECUREID_NEW_PIN = 2,
  FWP_TIPO_SECUREID_NEXT = 3,
  FWP_TIPO_CARD = 4,
  FWP_TIPO_SKEY_CHALLENGE = 5,
  FWP_TIPO_SKEY_HEX = 6,
};

// Seconds one exchange with fwverifyd waits for the answer.
constexpr int FWP_VERIFYD_WAIT = 60;
// The longest wait, in milliseconds, of each step of an expiry notice.
constexpr int FWP_VERIFYD_NOTICE_MS = 100;

// One authenticator host of the global authentication settings: a host
// that relays its users' session requests.
typedef struct fwpersonad_auth_ {
  vku32 ip[3];  // network order; 0 unused
  char name[37];
  char password[32];
} fwpersonad_auth;

// The table of authenticator hosts, rebuilt by the settings reload under the
// write side of `rwlock_auths` while the workers read it under the read side.
struct fwpersonad_auth_hosts {
  fwpersonad_auth_hosts();
  ~fwpersonad_auth_hosts();
  fwpersonad_auth_hosts(const fwpersonad_auth_hosts&) = delete;
  fwpersonad_auth_hosts& operator=(const fwpersonad_auth_hosts&) = delete;

  pthread_rwlock_t rwlock_auths;
  std::vector<fwpersonad_auth> hosts;
};

// What the methods share with the rest of the daemon.
struct fwpersonad_auth_env {
  fwpersonad_auth_hosts* auths = nullptr;       // the relaying hosts
  std::mutex* mutex_random = nullptr;           // around every use of the random generator
  fwpersonad_challenges* challenges = nullptr;  // the smart-card challenges
  // Readable once the daemon stops (when 0 or more): ends every connection
  // and wait toward fwverifyd and fwtokend at once.
  int stop_fd = -1;
};

// Every method is called the same way: the request (its `sess` block
// decrypted), the reply, the smart-card answer, the fwverifyd record, the
// request's Blowfish key, the index of the relaying host (when `ip_src` is
// set), the SecurID and S/Key-challenge flags out, and the event out (cleared
// on entry).  The result is a FwpAuthResult.
typedef int (*fwpersonad_auth_fnc)(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                                   card_resp_auth* card, proxy_auth_com* rec, const BLOWFISH_KEY* key, int idx_auth,
                                   bool* secureid, bool* skey_chall, FwpEvento* ev);

// Password (method 0) and S/Key answer in hexadecimal (method 6).
int autenticacao_skey(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                      card_resp_auth* card, proxy_auth_com* rec, const BLOWFISH_KEY* key, int idx_auth, bool* secureid,
                      bool* skey_chall, FwpEvento* ev);
// S/Key challenge request (method 5): sets the S/Key flag and `sessao_ok`
// (7 with the challenge text in `dados`, 3 or 1) and returns non-zero, so the
// caller answers with reply type 12 and records no failed login.
int autenticacao_proposta_skey(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                               card_resp_auth* card, proxy_auth_com* rec, const BLOWFISH_KEY* key, int idx_auth,
                               bool* secureid, bool* skey_chall, FwpEvento* ev);
// SecurID code (1), new PIN (2) and next code (3).
int autenticacao_secureid(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                          card_resp_auth* card, proxy_auth_com* rec, const BLOWFISH_KEY* key, int idx_auth,
                          bool* secureid, bool* skey_chall, FwpEvento* ev);
// Any other number: 2.
int autenticacao_invalida(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                          card_resp_auth* card, proxy_auth_com* rec, const BLOWFISH_KEY* key, int idx_auth,
                          bool* secureid, bool* skey_chall, FwpEvento* ev);

// The method of a `tipo_auth` (read as an unsigned byte; above 6: invalid).
fwpersonad_auth_fnc recupera_auth_fnc(vku8 tipo_auth);

// Splits the request's `nome` at its first '/' into `u.req.nome` and
// `u.req.auth` (63 characters each; `nome` keeps the user part) and sets
// `flags` to 4.  True when a domain was given.
bool autenticacao_comum_skey(fwpersonad_req* sess, proxy_auth_com* rec);

// Results of valida_auth.
enum FwpValidaAuth {
  FWP_VA_FAILURE = -1,  // the service failed (an event says how)
  FWP_VA_OK = 0,
  FWP_VA_REFUSED = 1,
  FWP_VA_NEXT_CODE = 2,  // status 5
  FWP_VA_NEW_PIN = 3,    // status 4
};

// One exchange with fwverifyd for a client at `ip_cli` (network order): sends
// `rec` (its `ip_src` and `cache` filled here) and reads the answer into it,
// waiting at most 60 seconds.  After a whole answer four random bytes go to
// `*id_pin` (when given); on status 4 the new-PIN data go to the 32 bytes of
// `dados` (when given: alpha, user_def, min, max, then the server's PIN text)
// and the answer's exchange identifier to `*id_pin`.  The texts of the answer part that the status and operation use
// are terminated inside their fields.  A FwpValidaAuth.
int valida_auth(const fwpersonad_auth_env& env, proxy_auth_com* rec, vku32 ip_cli, vku8* dados, vku32* id_pin,
                FwpEvento* ev);

// Forces the texts of the answer part that the status and the operation
// sent (`op_sent`) say is read to end inside their fields: fwverifyd's
// answer is outside input.
void termina_resposta(proxy_auth_com* a, vku8 op_sent);

// Connects to socket.auth and sends `rec`, waiting at most 60 seconds while
// fwverifyd's listen queue is full: the open socket, or -1 with the event of
// the failure in `ev`.
int cria_socket_e_envia_mensagem_para_verifyd(const fwpersonad_auth_env& env, const proxy_auth_com* rec, FwpEvento* ev);

// Tells fwverifyd to forget its cached answers for `user` of `domain` at
// `ip` (network order): operation 13, sent and closed without an answer,
// within FWP_VERIFYD_NOTICE_MS per step.  0, or -1 with the connection
// event in `ev`.
int notifica_expiracao_verifyd(vku32 ip, const char* user, const char* domain, FwpEvento* ev);
// The same for every cached answer (no user, no domain, 127.0.0.1).
int expira_tudo_verifyd(FwpEvento* ev);

// Draws `n` random bytes under the daemon's random mutex: false when the
// generator has no entropy (nothing written).
bool fwpersonad_gera_random(const fwpersonad_auth_env& env, void* dst, int n);

// "Origem: <address>", the second text of most events.
std::string fwpersonad_origem(vku32 ip);
