// SHA-1 (FIPS 180-1) over a caller-owned context: init, any number of
// updates, one final.  Nothing is allocated.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

struct SHA1_CTX {
  vku32 data[16];    // the block being filled; made big-endian in place before each transform
  vku32 countLo;     // bits hashed so far, low word
  vku32 countHi;     // bits hashed so far, high word
  vku32 digest[5];   // the chaining words
  vki32 Endianness;  // 0: the host is little-endian and blocks are byte-swapped; 1: no swap
};
static_assert(sizeof(SHA1_CTX) == 96);
static_assert(offsetof(SHA1_CTX, countLo) == 64 && offsetof(SHA1_CTX, digest) == 72 &&
              offsetof(SHA1_CTX, Endianness) == 92);

constexpr size_t SHA1_DIGEST_LEN = 20;

void SHA1Init(SHA1_CTX* ctx);
void SHA1Update(SHA1_CTX* ctx, const void* buffer, vku32 count);
// Writes the 20-byte digest and sets every byte of the context to zero.
void SHA1Final(vku8 output[SHA1_DIGEST_LEN], SHA1_CTX* ctx);
