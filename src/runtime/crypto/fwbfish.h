// Blowfish (Schneier; 16 rounds, 64-bit blocks) with a CBC mode.  Blocks are
// read and written as two 32-bit halves, most significant byte first.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// A caller-owned key schedule.
struct BLOWFISH_KEY {
  vku32 P[18];  // subkeys
  vku32 S1[256];
  vku32 S2[256];
  vku32 S3[256];
  vku32 S4[256];
};
static_assert(sizeof(BLOWFISH_KEY) == 4168);
static_assert(offsetof(BLOWFISH_KEY, S1) == 72 && offsetof(BLOWFISH_KEY, S4) == 72 + 3 * 1024);

constexpr int BLOWFISH_BLOCK = 8;

// Expands `key` into the schedule.  The key is read cyclically over the 18
// subkeys, so bytes past the 72nd are never used.  A length of 0 or less
// mixes in no key bytes at all (the bare expansion of the initial tables).
void blowfish_set_key(BLOWFISH_KEY* key, const void* data, int length);

// One 8-byte block in place.
void blowfish_encrypt(const BLOWFISH_KEY* key, vku8 block[8]);
void blowfish_decrypt(const BLOWFISH_KEY* key, vku8 block[8]);

// CBC over the whole 8-byte blocks of `buffer`, in place.  A trailing partial
// block is left as it is; the caller's IV is only read.  To continue a stream
// the caller passes the last ciphertext block as the next IV.  A length of 0
// or less does nothing.
void blowfish_cbc_encrypt(const BLOWFISH_KEY* key, void* buffer, int length, const vku8 iv[8]);
void blowfish_cbc_decrypt(const BLOWFISH_KEY* key, void* buffer, int length, const vku8 iv[8]);
