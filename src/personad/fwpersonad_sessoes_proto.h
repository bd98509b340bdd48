// The records of the UDP session protocol that the session table and the
// request queues carry: the secret block of a session request, the client's
// security information, the smart-card part and the port binding.  Their
// layout is the wire's, so every size and offset is fixed.
#pragma once

#include <cstddef>

#include "runtime/sys/vkplatform.h"
#include "runtime/types/vktypes.h"

constexpr size_t FWPERSONAD_HEADER_SIZE = 24;  // every datagram starts with it
constexpr size_t FWPERSONAD_SEC_ITEMS = 50;
constexpr size_t FWPERSONAD_SIG_SIZE = 256;
constexpr size_t FWPERSONAD_CERT_SIZE = 3072;

// The secret part of every session request, one RSA block on the wire.
typedef struct fwpersonad_req_ {
  vku32 ip_src;  // zero: the datagram's source; else relayed for this address
  vku8 chave[16];
  vku8 md5[16];
  vku8 iv[4];
  char nome[63];
  char senha[23];
  vku8 tipo_auth;
  vku8 padding;
} fwpersonad_req;
static_assert(sizeof(fwpersonad_req) == 128);
static_assert(offsetof(fwpersonad_req, chave) == 4 && offsetof(fwpersonad_req, md5) == 20);
static_assert(offsetof(fwpersonad_req, iv) == 36 && offsetof(fwpersonad_req, nome) == 40);
static_assert(offsetof(fwpersonad_req, senha) == 103 && offsetof(fwpersonad_req, tipo_auth) == 126);

typedef struct fwpersonad_sec_item_ {
  vku32 id;
  vku32 state;
} fwpersonad_sec_item;
static_assert(sizeof(fwpersonad_sec_item) == 8);

// The client's security information (encrypted as a whole on the wire).
typedef struct fwpersonad_user_sec_ {
  vku32 n_itens;
  fwpersonad_sec_item itens[FWPERSONAD_SEC_ITEMS];
  char plat_str_info[100];
  VkPlatform plat;
} fwpersonad_user_sec;
static_assert(sizeof(fwpersonad_user_sec) == 520);
static_assert(offsetof(fwpersonad_user_sec, itens) == 4 && offsetof(fwpersonad_user_sec, plat_str_info) == 404);
static_assert(offsetof(fwpersonad_user_sec, plat) == 504);

// The smart-card part of a card request: the signature over the challenge
// and the user's certificate.
typedef struct fwpersonad_card_data_ {
  vku16 sig_len;
  vku16 cert_len;
  vku8 signature[FWPERSONAD_SIG_SIZE];
  vku8 cert_x509[FWPERSONAD_CERT_SIZE];
} fwpersonad_card_data;
static_assert(sizeof(fwpersonad_card_data) == 3332);
static_assert(offsetof(fwpersonad_card_data, signature) == 4 && offsetof(fwpersonad_card_data, cert_x509) == 260);

// Binds a TCP (protocol 6) or UDP (anything else) source port of a
// multi-user address to one user's session.
typedef struct fwpersonad_port_ctl_ {
  vku32 ip_src;
  vku32 seq;
  vku32 user_num;
  vku16 port;  // network order, kept as received
  vku8 protocol;
  vku8 reserved;
  vku8 hash[16];
} fwpersonad_port_ctl;
static_assert(sizeof(fwpersonad_port_ctl) == 32);
static_assert(offsetof(fwpersonad_port_ctl, port) == 12 && offsetof(fwpersonad_port_ctl, protocol) == 14);
static_assert(offsetof(fwpersonad_port_ctl, hash) == 16);

// Offsets of the session requests' payloads after the header.
constexpr size_t FWPERSONAD_REQ_V2_SEC = 128;   // fwpersonad_req_v2: the security information
constexpr size_t FWPERSONAD_REQ_V2_MANY = 648;  // its 32-bit multi-user choice
constexpr size_t FWPERSONAD_REQ_V2_SIZE = 656;
constexpr size_t FWPERSONAD_REQ_CARD_DATA = 128;  // fwpersonad_req_card: the card part after the request
constexpr size_t FWPERSONAD_REQ_CARD_SIZE = 3460;
constexpr size_t FWPERSONAD_REQ_CARD_V2_DATA = 656;  // fwpersonad_req_card_v2: the card part after the v2 request
constexpr size_t FWPERSONAD_REQ_CARD_V2_SIZE = 3992;
