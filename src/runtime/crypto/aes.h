// AES (FIPS-197) on single 16-byte blocks, with 128-, 192- and 256-bit keys.
// Chaining modes are built by the callers.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// The directions a key is set up for; they accumulate over calls on one
// context.
enum class aes_key : vku8 { enc = 1, _dec = 2, both = 3 };

// A caller-owned context; start it zeroed (or set a key with `both`).
struct aes {
  vku32 Nkey;       // key length in 32-bit words: 4, 6 or 8
  vku32 Nrnd;       // rounds: 10, 12 or 14
  vku32 e_key[64];  // encryption round keys, 4 * (Nrnd + 1) used
  vku32 d_key[64];  // round keys of the equivalent inverse cipher
  vku8 mode;        // bit 0: encryption schedule ready; bit 1: decryption schedule ready
};
static_assert(offsetof(aes, e_key) == 8 && offsetof(aes, d_key) == 264 && offsetof(aes, mode) == 520);
static_assert(sizeof(aes) == 524);

// 1, or 0 for a length other than 16, 24 or 32 (the context is then left as
// it was).
vki16 aes_set_key(const vku8* key, int length, aes_key direction, aes* ctx);
// 1, or 0 (nothing written) when the context has no schedule for that
// direction.  `in` and `out` may be the same block.
vki16 aes_encrypt(const vku8 in[16], vku8 out[16], const aes* ctx);
vki16 aes_decrypt(const vku8 in[16], vku8 out[16], const aes* ctx);
