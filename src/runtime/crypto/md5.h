// MD5 (RFC 1321) over a caller-owned context: init, any number of updates,
// one final.  Nothing is allocated and nothing is keyed inside; keyed uses are
// built by the callers around these calls.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

struct MD5_CTX {
  vku32 state[4];   // chaining words A, B, C, D
  vku32 count[2];   // bits hashed so far, modulo 2^64, low word first
  vku8 buffer[64];  // pending input: the first (count / 8) mod 64 bytes
};
static_assert(sizeof(MD5_CTX) == 88);
static_assert(offsetof(MD5_CTX, count) == 16 && offsetof(MD5_CTX, buffer) == 24);

constexpr size_t MD5_DIGEST_LEN = 16;

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* input, vku32 length);
// Writes the 16-byte digest and sets every byte of the context to zero.
void MD5Final(vku8 digest[MD5_DIGEST_LEN], MD5_CTX* ctx);
