// Smart-card logins: the list of 32-byte challenges handed to clients that
// ask for one (request type 9), and the exchange with the smart-card daemon
// fwtokend, which checks the card's signature of the challenge and the
// user's certificate.
//
// A challenge lives 120 seconds from its creation and may serve several
// logins of its address in that time.  The list is shared by the main loop
// (challenge answers) and the request workers (logins) under its own mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "personad/fwpersonad_auth.h"
#include "personad/fwpersonad_envia.h"
#include "records/system/x509_group.h"

constexpr const char* FWTOKEND_SOCK_PATH = "/vekmar/bin/firewall/run/socket.card";
constexpr int FWP_CHALLENGE_LEN = 32;
constexpr int FWP_CHALLENGE_LIFE = 120;  // seconds
constexpr int FWP_TOKEND_WAIT = 120;     // seconds one wait for fwtokend's answer lasts
// The most challenges kept at once: requests for challenges are unsigned
// datagrams, so without a bound a flood of forged sources would fill memory
// within the 120 seconds.  The oldest entry makes room.
constexpr size_t FWP_CHALLENGE_MAX = 8192;

// The request to fwtokend (host order; the bytes past the lengths are zero).
typedef struct card_req_auth_ {
  vku8 challenge[FWP_CHALLENGE_LEN];
  vku8 signature[FWPERSONAD_MAX_SIG];  // decrypted
  vku8 cert_x509[FWPERSONAD_MAX_CERT];
  vku16 sig_len;
  vku16 cert_len;
} card_req_auth;
static_assert(sizeof(card_req_auth) == 3364 && offsetof(card_req_auth, signature) == 32 &&
              offsetof(card_req_auth, cert_x509) == 288 && offsetof(card_req_auth, sig_len) == 3360 &&
              offsetof(card_req_auth, cert_len) == 3362);

// fwtokend's answer.
enum FwtokendResult : vki32 {
  FWTOKEND_OK = 0,
  FWTOKEND_BAD_CERT = 1,  // "Certificado X509 invalido"
};
typedef struct card_resp_auth_ {
  vki32 result;
  fw_x509_group user;  // the certificate's subject
  char nome_ca[37];    // the certificate authority's name
  char profile[64];    // the access profile
} card_resp_auth;
static_assert(sizeof(card_resp_auth) == 560 && offsetof(card_resp_auth, user) == 4 &&
              offsetof(card_resp_auth, nome_ca) == 458 && offsetof(card_resp_auth, profile) == 495);

// Takes fwtokend's answer from `len` received bytes into `out` (cleared on
// entry) and terminates every text of it inside its field: 0, or -1 when the
// bytes are not exactly one answer.
int fwtokend_parse_answer(const void* buf, size_t len, card_resp_auth* out);

// One challenge of the list.
struct fwpersonad_challenge {
  vku32 ip;  // network order
  vku8 challenge[FWP_CHALLENGE_LEN];
  time_t timestamp;  // creation, on the clock of vkclock.h
};

// The list, oldest first.
struct fwpersonad_challenges {
  std::mutex mutex_challenge;  // guards `list`
  std::deque<fwpersonad_challenge> list;
};

// Under the list's mutex: drops the entries older than 120 seconds, then
// copies the address's entry into `out`; when it has none and `create` is
// set, makes one (32 random bytes drawn under `mutex_random`), keeping at
// most FWP_CHALLENGE_MAX.  True with `out` filled; false (out cleared) when
// there is none, or none could be made (then `ev` says why).
bool gera_challenge(const fwpersonad_auth_env& env, bool create, vku32 ip, fwpersonad_challenge* out, FwpEvento* ev);

// Answers a challenge request (type 9): reply type 10 with the address's 32
// bytes, to `cli` from `ip_fw`, with the request's version.  When no entry
// could be made, 32 fresh random bytes go out unkept.  envia_resposta's
// result, or FWP_SEND_FAILED when no bytes could be drawn at all.
int envia_challenge(const fwpersonad_auth_env& env, const FwpReplyPath& path, vku8 versao, const sockaddr_in* cli,
                    vku32 ip_fw, FwpEvento* ev);

// One exchange with fwtokend: sends the challenge, the first `sig_len` bytes
// of the decrypted `signature` and the first `cert_len` bytes of `cert` (the
// lengths checked by the caller), and reads the 560-byte answer into `ans`.
// -1 the service failed (event 102 "Smart Card"), 0 accepted, 1 refused.
int valida_challenge(const fwpersonad_auth_env& env, const fwpersonad_challenge& chall, const vku8* signature,
                     vku16 sig_len, const vku8* cert, vku16 cert_len, vku32 ip_cli, card_resp_auth* ans, FwpEvento* ev);

// Smart-card login (method 4): the card part's lengths, the address's
// challenge, the signature decrypted with the request's key, fwtokend's
// verdict; on acceptance the request's `nome` becomes the certificate's user
// name.
int autenticacao_cartao(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2* resp,
                        card_resp_auth* card, proxy_auth_com* rec, const BLOWFISH_KEY* key, int idx_auth,
                        bool* secureid, bool* skey_chall, FwpEvento* ev);
