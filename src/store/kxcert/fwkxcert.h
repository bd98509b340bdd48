// The key-exchange daemon fwkxd's local certificate: the firewall's
// negotiation record (its key-exchange certificate, a fresh Diffie-Hellman
// public value and an RSA signature over both), kept with the six key
// numbers in cert_bn.fw, and the raw loopback datagram that hands a
// negotiation record to the kernel module.
//
// fwkxd fixes every byte here: integers of the records in network order, big
// numbers as 128-byte little-endian integers, the 1024-bit group with
// generator 2, MD5 digests signed with raw (unpadded) RSA.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "runtime/types/vktypes.h"

constexpr size_t FW_KX_BN_LEN = 128;  // a big number inside a record
constexpr int FW_KX_MAX_REDES = 15;

struct cert_certificacao_ {
  vku16 versao;
  vku16 entidade;
  char n_redes;
  char nome[81];
  vku8 pad[2];
  vku32 ips[FW_KX_MAX_REDES];
  vku32 masks[FW_KX_MAX_REDES];
  vki32 emissao;
  vki32 expiracao;
  vku8 rsa_publica[FW_KX_BN_LEN];
  vku8 modulo_rsa[FW_KX_BN_LEN];
  vku8 md5[FW_KX_BN_LEN];  // the CA's signature
};
using cert_certificacao = cert_certificacao_;
static_assert(sizeof(cert_certificacao) == 600);
static_assert(offsetof(cert_certificacao, nome) == 5 && offsetof(cert_certificacao, ips) == 88);
static_assert(offsetof(cert_certificacao, masks) == 148 && offsetof(cert_certificacao, emissao) == 208);
static_assert(offsetof(cert_certificacao, rsa_publica) == 216 && offsetof(cert_certificacao, modulo_rsa) == 344);
static_assert(offsetof(cert_certificacao, md5) == 472);

struct cert_negociacao_ {
  cert_certificacao cert;
  vku32 a_kij;
  vku32 a_crypt;
  vku16 a_auth;
  vku8 dh_publica[FW_KX_BN_LEN];
  vku8 md5[FW_KX_BN_LEN];  // the firewall's signature
  vku8 pad[2];
};
using cert_negociacao = cert_negociacao_;
static_assert(sizeof(cert_negociacao) == 868);
static_assert(offsetof(cert_negociacao, a_kij) == 600 && offsetof(cert_negociacao, a_crypt) == 604);
static_assert(offsetof(cert_negociacao, a_auth) == 608 && offsetof(cert_negociacao, dh_publica) == 610);
static_assert(offsetof(cert_negociacao, md5) == 738);

struct header_vekmar_cdp {
  vku8 versao;
  vku8 tipo_req;
  vku8 md5[10];
  vku32 ip_dst;
};
static_assert(sizeof(header_vekmar_cdp) == 16);
static_assert(offsetof(header_vekmar_cdp, md5) == 2 && offsetof(header_vekmar_cdp, ip_dst) == 12);

// The six numbers kept beside the record, owned by whoever filled them.
struct key_pairs {
  BIGNUM* rsa_publica;
  BIGNUM* rsa_privada;
  BIGNUM* modulo_rsa;
  BIGNUM* dh_publica;
  BIGNUM* dh_privada;
  BIGNUM* p;
};
constexpr int FW_KX_NUMBERS = 6;

// Clears and frees every number and sets the slots to null.
void fw_key_pairs_free(key_pairs* keys);

// The Diffie-Hellman modulus, most significant byte first (128 bytes).
extern const vku8 fw_kx_dh_modulo[FW_KX_BN_LEN];
constexpr unsigned FW_KX_DH_GERADOR = 2;

// Size of cert_bn.fw before the numbers: time of writing and the record.
constexpr size_t FW_CERT_BN_HEAD = 4 + sizeof(cert_negociacao);

// /vekmar/config/firewall/cert_bn.fw under the root.
std::string fw_cert_bn_path();

// Builds the negotiation record from `cert` and the private exponent
// `rsa_privada` (little-endian), replaces cert_bn.fw (mode 0600, through a
// temporary file), reports CONFL_CERT_LOCAL under `lockNum` and sends SIGHUP
// to fwkxd.  0; 1 the record or file could not be made (cert_bn.fw as it
// was); 2 the change could not be reported (file written, nobody signalled).
int fw_grava_cert(const cert_certificacao* cert, const vku8 rsa_privada[FW_KX_BN_LEN], vku32 lockNum);

// Reads cert_bn.fw: the record, the time of writing and, when `keys` is not
// null, the six numbers (cleared first; the caller frees them, also the ones
// read before a failure).  0; 2 absent or empty; 1 unreadable, shorter than
// the record, or a number that cannot be read.
int fw_recebe_cert_local(cert_negociacao* cert_neg, vki32* timestamp, key_pairs* keys);
// The same over an open stream of the file's bytes (fuzzing, fixtures).
int fw_recebe_cert_local_from(FILE* arq, cert_negociacao* cert_neg, vki32* timestamp, key_pairs* keys);

// One number: 32-bit little-endian length and the bytes, most significant
// first.  0, or 1 when a write fails or the number has no bytes (zero).
int fw_grava_bignum(FILE* arq, const BIGNUM* n);
// Null when the length cannot be read, is not 1 to 128, or the bytes are short.
BIGNUM* fw_le_bignum(FILE* arq);

// Sends the record to the kernel module as one 912-byte raw datagram to
// 127.0.0.1 with its own IPv4 and UDP headers.  0 once handed to the system
// (whether or not the send succeeded); 1 no raw socket or header option.
int fw_envia_cert(const cert_negociacao* cert_neg);
// Builds that datagram (the 20-byte IPv4 header first) into `out`.
constexpr size_t FW_KX_DATAGRAM_LEN = 912;
void fw_monta_cert_datagram(const cert_negociacao* cert_neg, vku8 out[FW_KX_DATAGRAM_LEN]);
