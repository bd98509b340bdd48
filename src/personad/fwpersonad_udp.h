// The session protocol of workstation clients on UDP port 1022: the bytes of
// every datagram in both directions, the table that gives each request type
// its exact length and handler, the keyless header digest, and the
// protection of the session reply.
//
// Multi-byte numbers travel in network order unless a field says otherwise;
// the records below hold them as they travel.  Gaps are zero in what the
// daemon builds and ignored in what it receives.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "runtime/crypto/fwbfish.h"
#include "runtime/crypto/md5.h"
#include "runtime/sys/vkplatform.h"
#include "runtime/types/vktypes.h"

constexpr vku16 FWPERSONAD_PORT = 1022;

// ---- Records ------------------------------------------------------------------------

// Starts every datagram.  `md5` is MD5 of these 24 bytes with `md5` zero,
// followed by the payload: it detects damage, it proves nothing.
typedef struct fwpersonad_header_ {
  vku8 versao;    // client protocol version (2 or more: current client)
  vku8 tipo_req;  // request or reply type
  vku8 unused[2];
  vku32 ip_dst;  // requests: the firewall address the client sent to; replies: 0
  vku8 md5[MD5_DIGEST_LEN];
} fwpersonad_header;
static_assert(sizeof(fwpersonad_header) == 24 && offsetof(fwpersonad_header, ip_dst) == 4 &&
              offsetof(fwpersonad_header, md5) == 8);

// The secret part of a session request, one RSA block on the wire.
typedef struct fwpersonad_req_ {
  vku32 ip_src;    // 0: the datagram's source; else the address an authenticator host asks for
  vku8 chave[16];  // the client's Blowfish key for the reply; the session's shared secret
  vku8 md5[16];    // the record's own digest (checked by the worker)
  vku8 iv[4];      // first half of the reply's IV; the complements make the second
  char nome[63];   // user, optionally "/domain"
  char senha[23];  // password, SecurID code or S/Key answer
  vku8 tipo_auth;  // authentication method
  vku8 padding;    // the block's most significant byte: 0 keeps the number below n
} fwpersonad_req;
static_assert(sizeof(fwpersonad_req) == 128 && offsetof(fwpersonad_req, chave) == 4 &&
              offsetof(fwpersonad_req, md5) == 20 && offsetof(fwpersonad_req, iv) == 36 &&
              offsetof(fwpersonad_req, nome) == 40 && offsetof(fwpersonad_req, senha) == 103 &&
              offsetof(fwpersonad_req, tipo_auth) == 126);

constexpr int FWPERSONAD_MAX_SEC_ITENS = 50;

typedef struct fwpersonad_sec_item_ {
  vku32 id;
  vku32 state;
} fwpersonad_sec_item;
static_assert(sizeof(fwpersonad_sec_item) == 8);

// The client's security information (Blowfish-CBC under `chave`, zero IV).
typedef struct fwpersonad_user_sec_ {
  vku32 n_itens;  // only the first two bytes count: a 16-bit number, network order
  fwpersonad_sec_item itens[FWPERSONAD_MAX_SEC_ITENS];
  char plat_str_info[100];
  VkPlatform plat;  // each field in network order
} fwpersonad_user_sec;
static_assert(sizeof(fwpersonad_user_sec) == 520 && offsetof(fwpersonad_user_sec, itens) == 4 &&
              offsetof(fwpersonad_user_sec, plat_str_info) == 404 && offsetof(fwpersonad_user_sec, plat) == 504);

typedef struct fwpersonad_req_v2_ {
  fwpersonad_req req;
  fwpersonad_user_sec sec;
  vku32 many;  // non-zero: a multi-user address (network order on the wire)
  vku8 padding[4];
} fwpersonad_req_v2;
static_assert(sizeof(fwpersonad_req_v2) == 656 && offsetof(fwpersonad_req_v2, sec) == 128 &&
              offsetof(fwpersonad_req_v2, many) == 648);

constexpr int FWPERSONAD_MAX_SIG = 256;
constexpr int FWPERSONAD_MAX_CERT = 3072;

typedef struct fwpersonad_card_data_ {
  vku16 sig_len;                       // network order
  vku16 cert_len;                      // network order
  vku8 signature[FWPERSONAD_MAX_SIG];  // Blowfish-CBC under `chave`, zero IV
  vku8 cert_x509[FWPERSONAD_MAX_CERT];
} fwpersonad_card_data;
static_assert(sizeof(fwpersonad_card_data) == 3332 && offsetof(fwpersonad_card_data, signature) == 4 &&
              offsetof(fwpersonad_card_data, cert_x509) == 260);

typedef struct fwpersonad_req_card_ {
  fwpersonad_req req;
  fwpersonad_card_data card;
} fwpersonad_req_card;
static_assert(sizeof(fwpersonad_req_card) == 3460 && offsetof(fwpersonad_req_card, card) == 128 &&
              offsetof(fwpersonad_req_card, card.cert_x509) == 388);

typedef struct fwpersonad_req_card_v2_ {
  fwpersonad_req_v2 req;
  fwpersonad_card_data card;
  vku8 padding[4];
} fwpersonad_req_card_v2;
static_assert(sizeof(fwpersonad_req_card_v2) == 3992 && offsetof(fwpersonad_req_card_v2, card) == 656);

// Keep-alive and logout of a single-user address, and their reply.
typedef struct fwpersonad_ctl_ {
  vku32 ip_src;  // 0: the datagram's source
  vku32 seq;
  vku16 status;  // reply: 0 accepted, 1 no session
  vku8 hash[16];
} fwpersonad_ctl;
static_assert(sizeof(fwpersonad_ctl) == 28 && offsetof(fwpersonad_ctl, status) == 8 &&
              offsetof(fwpersonad_ctl, hash) == 10);

// The same for one user of a multi-user address.
typedef struct fwpersonad_ctl_ex_ {
  vku32 ip_src;
  vku32 seq;
  vku32 user_num;
  vku16 status;
  vku8 hash[16];
} fwpersonad_ctl_ex;
static_assert(sizeof(fwpersonad_ctl_ex) == 32 && offsetof(fwpersonad_ctl_ex, status) == 12 &&
              offsetof(fwpersonad_ctl_ex, hash) == 14);

typedef struct fwpersonad_port_ctl_ {
  vku32 ip_src;
  vku32 seq;
  vku32 user_num;
  vku16 port;     // network order, passed on unchanged
  vku8 protocol;  // 6 TCP, otherwise UDP
  vku8 reserved;
  vku8 hash[16];
} fwpersonad_port_ctl;
static_assert(sizeof(fwpersonad_port_ctl) == 32 && offsetof(fwpersonad_port_ctl, port) == 12 &&
              offsetof(fwpersonad_port_ctl, protocol) == 14 && offsetof(fwpersonad_port_ctl, hash) == 16);

typedef struct fwpersonad_card_ {
  vku8 challenge[32];
} fwpersonad_card;
static_assert(sizeof(fwpersonad_card) == 32);

constexpr size_t FWPERSONAD_RSA_BYTES = 128;

// The daemon's public key, numbers as 128-byte little-endian integers.
typedef struct fwpersonad_cert_ {
  vku8 rsa_publica[FWPERSONAD_RSA_BYTES];  // e (65537)
  vku8 modulo_rsa[FWPERSONAD_RSA_BYTES];   // n
  vku8 md5[MD5_DIGEST_LEN];                // of the 272 bytes with this field zero
} fwpersonad_cert;
static_assert(sizeof(fwpersonad_cert) == 272 && offsetof(fwpersonad_cert, modulo_rsa) == 128 &&
              offsetof(fwpersonad_cert, md5) == 256);

// The session reply; only its first L bytes are digested, encrypted and sent.
typedef struct fwpersonad_resp_v2_ {
  vku16 time_ping;  // keep-alive interval in seconds, network order
  vku8 md5_md5[16];
  vku8 sessao_ok;
  vku8 md5[16];
  vku8 padding;  // one random byte
  vku32 id_pin;
  vku8 dados[32];
  char nome[63];
  vku8 gap1;
  vku32 user_num;
  vku8 reserved[5];
  vku8 gap2;
  vku16 reason;
  vku16 rule_number;
  vku8 gap3[2];
  fwpersonad_sec_item itens[FWPERSONAD_MAX_SEC_ITENS];
  vku32 n_itens;
} fwpersonad_resp_v2;
static_assert(sizeof(fwpersonad_resp_v2) == 556 && offsetof(fwpersonad_resp_v2, md5_md5) == 2 &&
              offsetof(fwpersonad_resp_v2, sessao_ok) == 18 && offsetof(fwpersonad_resp_v2, md5) == 19 &&
              offsetof(fwpersonad_resp_v2, padding) == 35 && offsetof(fwpersonad_resp_v2, id_pin) == 36 &&
              offsetof(fwpersonad_resp_v2, dados) == 40 && offsetof(fwpersonad_resp_v2, nome) == 72 &&
              offsetof(fwpersonad_resp_v2, user_num) == 136 && offsetof(fwpersonad_resp_v2, reserved) == 140 &&
              offsetof(fwpersonad_resp_v2, reason) == 146 && offsetof(fwpersonad_resp_v2, rule_number) == 148 &&
              offsetof(fwpersonad_resp_v2, itens) == 152 && offsetof(fwpersonad_resp_v2, n_itens) == 552);

// Appended to a reply relayed through the encryption daemon.
typedef struct fwcipherd_udp_com_ {
  sockaddr_in src;  // family 2 (host order), port 1022, the firewall address
  sockaddr_in dst;  // the client as the datagram came from it
} fwcipherd_udp_com;
static_assert(sizeof(fwcipherd_udp_com) == 32 && offsetof(fwcipherd_udp_com, dst) == 16);

// ---- Types --------------------------------------------------------------------------

enum FwpRequestType : vku8 {
  FWP_REQ_INVALID = 0,
  FWP_REQ_PUB = 1,
  FWP_REQ_SESS = 3,
  FWP_REQ_PING = 5,
  FWP_REQ_LOGOUT = 6,
  FWP_REQ_CHALL_CARD = 9,
  FWP_REQ_CARD_SESS = 11,
  FWP_REQ_MANY_SESS = 13,
  FWP_REQ_MANY_CARD_SESS = 14,
  FWP_REQ_MANY_PING = 15,
  FWP_REQ_MANY_LOGOUT = 16,
  FWP_REQ_BIND_PORT = 18,
  FWP_REQ_SESS_V2 = 20,
  FWP_REQ_CARD_SESS_V2 = 21,
};

enum FwpReplyType : vku8 {
  FWP_RESP_PUB = 2,
  FWP_RESP_SESS = 4,
  FWP_RESP_CTL = 7,
  FWP_RESP_SESS_SECUREID = 8,
  FWP_RESP_CHALL_CARD = 10,
  FWP_RESP_SKEY = 12,
  FWP_RESP_MANY_CTL = 17,
  FWP_RESP_ENDED = 19,
};

// The handler a request type goes to.
enum FwpCommand : vku8 {
  FWP_CMD_INVALID,       // invalid_command: no digest check, the invalid-request event, no reply
  FWP_CMD_REQ_PUB,       // req_pub_command
  FWP_CMD_REQ_SESS,      // req_sess_command (types 3, 13)
  FWP_CMD_REQ_SESS_V2,   // req_sess_v2_command
  FWP_CMD_CARD_SESS,     // card_sess_command (types 11, 14)
  FWP_CMD_CARD_SESS_V2,  // card_sess_v2_command
  FWP_CMD_PING,          // ping_command (types 5, 6)
  FWP_CMD_MANY_PING,     // many_ping_command (types 15, 16)
  FWP_CMD_CHALL_CARD,    // chall_card_command
  FWP_CMD_BIND_PORT,     // bind_port_command
};

typedef struct handler_task_t_ {
  vku32 expected_read;  // the whole datagram, header included
  FwpCommand task;
} handler_task_t;

constexpr int FWP_N_COMMANDS = 22;
extern const handler_task_t commands[FWP_N_COMMANDS];

// The entry of a type byte: types of 22 or more count as type 0.
const handler_task_t& fwpersonad_command(vku8 tipo_req);

// The largest datagram any request type reads.
constexpr size_t FWP_MAX_REQUEST = sizeof(fwpersonad_header) + sizeof(fwpersonad_req_card_v2);
static_assert(FWP_MAX_REQUEST == 4016);

// ---- Reading a request ---------------------------------------------------------------

// One request as the daemon takes it: the header and the payload that its
// type reads, nothing more.
struct fwpersonad_request {
  fwpersonad_header hdr;
  vku8 tipo;  // the type as the table counts it (0 for 22 or more)
  FwpCommand cmd;
  size_t payload_len;
  vku8 payload[FWP_MAX_REQUEST - sizeof(fwpersonad_header)];
};

enum FwpReadResult {
  FWP_READ_OK = 0,
  FWP_READ_SHORT = -1,    // under 24 bytes or under its type's length: dropped, no event
  FWP_READ_INVALID = -2,  // type 0, unused or unknown: the caller raises the invalid-request event (140)
  FWP_READ_BAD_MD5 = -3,  // digest mismatch: dropped silently
};

// Takes `len` received bytes as one request, cut to its type's length, its
// digest checked (except for the invalid types).  `out` is cleared first; on
// FWP_READ_INVALID it holds the header, for the event's text.
int fwpersonad_read_request(const void* dgram, size_t len, fwpersonad_request* out);

// 0 when the header's digest matches the header (digest field zero) and the
// `len` payload bytes; a mismatch or a missing header gives -1.
int valida_md5(const fwpersonad_header* hdr, const void* payload, size_t len);
// Fills the header's digest over itself and the payload.
void fwpersonad_sign_header(fwpersonad_header* hdr, const void* payload, size_t len);

// The payload of a read request as its record: 0, or -1 (out cleared) when
// the request's type does not carry that record.
int fwpersonad_get_req(const fwpersonad_request& rq, fwpersonad_req* out);            // 3, 13
int fwpersonad_get_req_card(const fwpersonad_request& rq, fwpersonad_req_card* out);  // 11, 14
int fwpersonad_get_ctl(const fwpersonad_request& rq, fwpersonad_ctl* out);            // 5, 6
int fwpersonad_get_ctl_ex(const fwpersonad_request& rq, fwpersonad_ctl_ex* out);      // 15, 16
int fwpersonad_get_port_ctl(const fwpersonad_request& rq, fwpersonad_port_ctl* out);  // 18
// Version-2 records: `many` is turned into host order.
int fwpersonad_get_req_v2(const fwpersonad_request& rq, fwpersonad_req_v2* out);            // 20
int fwpersonad_get_req_card_v2(const fwpersonad_request& rq, fwpersonad_req_card_v2* out);  // 21

// ---- Reading the decrypted parts ------------------------------------------------------

// A decrypted session block: the user name and the secret are cut to their
// fields (their last bytes forced to zero).  0, or -1 (out cleared) when
// fewer than 128 bytes are given.
int fwpersonad_read_req(const void* block, size_t len, fwpersonad_req* out);

// The client's security information once decrypted, with its numbers in host
// order: `n` items (the 16-bit count), the platform text terminated.
struct fwpersonad_sec_info {
  int n;
  fwpersonad_sec_item itens[FWPERSONAD_MAX_SEC_ITENS];
  char plat_str_info[100];
  VkPlatform plat;
};
// A count above the 50 items the record holds reads as 50.  0, or -1 (out
// cleared) when fewer than 520 bytes are given.
int fwpersonad_read_user_sec(const void* data, size_t len, fwpersonad_sec_info* out);

// A smart-card part's two lengths in host order: 0 when the signature length
// is a multiple of 8 and at most 256 and the certificate length at most
// 3072, else -1 (both out set to 0).
int fwpersonad_card_lengths(const fwpersonad_card_data& card, vku16* sig_len, vku16* cert_len);

// ---- The session reply -----------------------------------------------------------------

// How much of the 556-byte reply a request gets: `digest_len` (L) bytes
// digested and encrypted, `wire_len` sent.  556 for a version 2 or later
// client; 148 for an older one on a multi-user address; 40 otherwise, sent as
// 72 (the challenge data in the clear after it) with reply type 8.
struct FwpRespLen {
  size_t digest_len;
  size_t wire_len;
};
FwpRespLen fwpersonad_resp_len(vku8 versao, bool many, vku8 reply_type);

// Digests the first `digest_len` bytes of `resp` (its `md5` zero) into `md5`,
// then encrypts their whole 8-byte blocks with Blowfish-CBC under the 16-byte
// `chave`, the IV being `iv` followed by its four bytes complemented.
// `digest_len` above 556 is cut to 556.
void fwpersonad_protege_resp(fwpersonad_resp_v2* resp, size_t digest_len, const vku8 chave[16], const vku8 iv[4]);
// The same under a key already scheduled from the 16 bytes: a login schedules
// its key once for the request's own checks and its answer.
void fwpersonad_protege_resp(fwpersonad_resp_v2* resp, size_t digest_len, const BLOWFISH_KEY& key, const vku8 iv[4]);

// The public-key record's digest (over the record with `md5` zero).
void fwpersonad_sign_cert(fwpersonad_cert* cert);
bool fwpersonad_cert_md5_ok(const fwpersonad_cert& cert);
