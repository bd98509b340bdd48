// Records of the configuration-protocol packet layer.
#pragma once

#include <cstddef>

#include "runtime/crypto/fwbfish.h"
#include "runtime/types/vktypes.h"

// Packet header, 40 bytes on the wire; numbers in network byte order.
typedef struct hDados_ {
  vku32 nr;        // sequence number
  vki32 tag;       // operation tag, carried unchanged
  vki32 tag_st;    // status of the tag, carried unchanged
  vku8 md5[16];    // keyed MD5 digest of the packet
  vku32 t_pack;    // 40 plus the body length
  vki32 t_pad;     // padding bytes at the end of the body, 0 to 7
  vki32 compress;  // 0, or the payload length before compression
} hDados;
static_assert(sizeof(hDados) == 40);
static_assert(offsetof(hDados, tag) == 4 && offsetof(hDados, tag_st) == 8 && offsetof(hDados, md5) == 12);
static_assert(offsetof(hDados, t_pack) == 28 && offsetof(hDados, t_pad) == 32 && offsetof(hDados, compress) == 36);

// The 16-byte MAC key (and session key).
typedef struct Chave_ {
  vku32 p[4];
} Chave;
static_assert(sizeof(Chave) == 16);

// A prepared Blowfish key schedule (18 subkeys and four S-boxes), the
// runtime's own.
typedef BLOWFISH_KEY Chave_crypt;
static_assert(sizeof(Chave_crypt) == 4168);
