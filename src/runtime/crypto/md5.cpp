#include "runtime/crypto/md5.h"

#include <bit>
#include <cstring>

#include "runtime/crypto/wipe.h"
#include "runtime/types/vkbyteorder.h"

namespace {

// The four auxiliary functions; F and G are written so that their two halves
// can be added instead of ORed, which lets the compiler overlap them.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_STEP_F(a, b, c, d, x, s, ac) a = std::rotl(a + MD5_F(b, c, d) + (x) + (ac), s) + b
#define MD5_STEP_G(a, b, c, d, x, s, ac) a = std::rotl(a + ((d) & (b)) + ((~(d)) & (c)) + (x) + (ac), s) + b
#define MD5_STEP_H(a, b, c, d, x, s, ac) a = std::rotl(a + ((b) ^ (c) ^ (d)) + (x) + (ac), s) + b
#define MD5_STEP_I(a, b, c, d, x, s, ac) a = std::rotl(a + ((c) ^ ((b) | ~(d))) + (x) + (ac), s) + b

// The compression function of RFC 1321: all 64 steps written out.
void MD5Transform(vku32 state[4], const vku8 block[64]) {
  vku32 a = state[0], b = state[1], c = state[2], d = state[3];
  vku32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = vk_load_le32(block + 4 * i);

  MD5_STEP_F(a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP_F(c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP_F(b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP_F(a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP_F(d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP_F(c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP_F(b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP_F(a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP_F(d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP_F(b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP_F(a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP_F(d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP_F(c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP_F(b, c, d, a, x[15], 22, 0x49b40821);

  MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  MD5_STEP_H(a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP_H(d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP_H(b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP_H(a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP_H(d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP_H(b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665);

  MD5_STEP_I(a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP_I(d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP_I(c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP_I(b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP_I(a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP_I(c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP_I(b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP_I(c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP_I(a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP_I(d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP_I(b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_F
#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

}  // namespace

void MD5Init(MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* ctx, const void* input, vku32 length) {
  if (length == 0) return;
  const auto* in = static_cast<const vku8*>(input);
  vku32 index = (ctx->count[0] >> 3) & 0x3F;
  ctx->count[0] += length << 3;
  if (ctx->count[0] < (length << 3)) ctx->count[1]++;
  ctx->count[1] += length >> 29;

  vku32 part = 64 - index;
  vku32 i = 0;
  if (length >= part) {
    std::memcpy(ctx->buffer + index, in, part);
    MD5Transform(ctx->state, ctx->buffer);
    for (i = part; i + 63 < length; i += 64) MD5Transform(ctx->state, in + i);
    index = 0;
  }
  if (length > i) std::memcpy(ctx->buffer + index, in + i, length - i);
}

void MD5Final(vku8 digest[MD5_DIGEST_LEN], MD5_CTX* ctx) {
  static const vku8 kPadding[64] = {0x80};
  vku8 bits[8];
  vk_store_le32(bits, ctx->count[0]);
  vk_store_le32(bits + 4, ctx->count[1]);
  vku32 index = (ctx->count[0] >> 3) & 0x3f;
  MD5Update(ctx, kPadding, index < 56 ? 56 - index : 120 - index);
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) vk_store_le32(digest + 4 * i, ctx->state[i]);
  vk_wipe(ctx, sizeof *ctx);
}
