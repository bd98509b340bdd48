/*
 * Computes SHA-1 digests piece by piece. SHA1Update gathers input in the context's data array and
 * runs transform_block whenever 64 bytes are present; SHA1Final pads the rest, appends the bit
 * count and writes the chaining words big-endian. The fill level is derived from countLo, so the
 * count and the buffered bytes must stay in step. SHA1Init has to come first, and again after
 * SHA1Final, which wipes the context.
 */
#include "runtime/crypto/fwsha.h"

#include <bit>
#include <cstring>

#include "runtime/crypto/wipe.h"
#include "runtime/types/vkbyteorder.h"

namespace {

constexpr vku32 K1 = 0x5a827999, K2 = 0x6ed9eba1, K3 = 0x8f1bbcdc, K4 = 0xca62c1d6;

// The message schedule is kept as a rolling window of 16 words.
#define SHA_W(i) (w[(i)&15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
#define SHA_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA_F2(x, y, z) ((x) ^ (y) ^ (z))
#define SHA_F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Updates only e and b; callers permute the argument names instead of moving the five values. The
// word argument is expanded once, which matters because SHA_W writes to w.
#define SHA_R(a, b, c, d, e, f, k, word)            \
  do {                                              \
    e += std::rotl(a, 5) + f(b, c, d) + (k) + word; \
    b = std::rotl(b, 30);                           \
  } while (0)
#define SHA_R0(a, b, c, d, e, i) SHA_R(a, b, c, d, e, SHA_F1, K1, w[i])
#define SHA_R1(a, b, c, d, e, i) SHA_R(a, b, c, d, e, SHA_F1, K1, SHA_W(i))
#define SHA_R2(a, b, c, d, e, i) SHA_R(a, b, c, d, e, SHA_F2, K2, SHA_W(i))
#define SHA_R3(a, b, c, d, e, i) SHA_R(a, b, c, d, e, SHA_F3, K3, SHA_W(i))
#define SHA_R4(a, b, c, d, e, i) SHA_R(a, b, c, d, e, SHA_F2, K4, SHA_W(i))
// Five rounds rotate the roles of the five words back to where they began.
#define SHA_FIVE(R, i)       \
  R(a, b, c, d, e, (i));     \
  R(e, a, b, c, d, (i) + 1); \
  R(d, e, a, b, c, (i) + 2); \
  R(c, d, e, a, b, (i) + 3); \
  R(b, c, d, e, a, (i) + 4)

// The compression function of FIPS 180-1 over 16 big-endian words, written
// out round by round.
void SHSTransform(vku32 digest[5], const vku32 data[16]) {
  vku32 w[16];
  std::memcpy(w, data, sizeof w);
  vku32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
  SHA_FIVE(SHA_R0, 0);
  SHA_FIVE(SHA_R0, 5);
  SHA_FIVE(SHA_R0, 10);
  // Round 15 is the last to take an input word directly; rounds 16 to 19 keep the same function
  // and constant but use scheduled words.
  SHA_R0(a, b, c, d, e, 15);
  SHA_R1(e, a, b, c, d, 16);
  SHA_R1(d, e, a, b, c, 17);
  SHA_R1(c, d, e, a, b, 18);
  SHA_R1(b, c, d, e, a, 19);
  SHA_FIVE(SHA_R2, 20);
  SHA_FIVE(SHA_R2, 25);
  SHA_FIVE(SHA_R2, 30);
  SHA_FIVE(SHA_R2, 35);
  SHA_FIVE(SHA_R3, 40);
  SHA_FIVE(SHA_R3, 45);
  SHA_FIVE(SHA_R3, 50);
  SHA_FIVE(SHA_R3, 55);
  SHA_FIVE(SHA_R4, 60);
  SHA_FIVE(SHA_R4, 65);
  SHA_FIVE(SHA_R4, 70);
  SHA_FIVE(SHA_R4, 75);
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
  vk_wipe(w, sizeof w);
}

#undef SHA_W
#undef SHA_F1
#undef SHA_F2
#undef SHA_F3
#undef SHA_R
#undef SHA_R0
#undef SHA_R1
#undef SHA_R2
#undef SHA_R3
#undef SHA_R4
#undef SHA_FIVE

void convert_words(vku32* words, int n, vki32 endianness) {
  if (endianness != 0) return;
  for (int i = 0; i < n; ++i) words[i] = __builtin_bswap32(words[i]);
}

void transform_block(SHA1_CTX* ctx) {
  convert_words(ctx->data, 16, ctx->Endianness);
  SHSTransform(ctx->digest, ctx->data);
}

}  // namespace

void SHA1Init(SHA1_CTX* ctx) {
  ctx->digest[0] = 0x67452301;
  ctx->digest[1] = 0xefcdab89;
  ctx->digest[2] = 0x98badcfe;
  ctx->digest[3] = 0x10325476;
  ctx->digest[4] = 0xc3d2e1f0;
  ctx->countLo = ctx->countHi = 0;
  // Words are byte-swapped before each transform exactly when the host is
  // little-endian, which the field records as 0.
  ctx->Endianness = std::endian::native == std::endian::little ? 0 : 1;
}

void SHA1Update(SHA1_CTX* ctx, const void* buffer, vku32 count) {
  if (count == 0) return;
  const auto* in = static_cast<const vku8*>(buffer);
  // Bits to bytes modulo 64: after 70 bytes countLo is 560, 560 >> 3 is 70, and 70 & 0x3f leaves 6
  // pending bytes.
  vku32 used = (ctx->countLo >> 3) & 0x3f;
  // The shift drops the top three bits of count, which count >> 29 adds to countHi below; a sum
  // smaller than the old low word has wrapped and carries one.
  vku32 lo = ctx->countLo + (count << 3);
  if (lo < ctx->countLo) ctx->countHi++;
  ctx->countLo = lo;
  ctx->countHi += count >> 29;

  auto* block = reinterpret_cast<vku8*>(ctx->data);
  if (used != 0) {
    vku32 take = 64 - used;
    if (count < take) {
      std::memcpy(block + used, in, count);
      return;
    }
    std::memcpy(block + used, in, take);
    transform_block(ctx);
    in += take;
    count -= take;
  }
  for (; count >= 64; in += 64, count -= 64) {
    std::memcpy(block, in, 64);
    transform_block(ctx);
  }
  if (count > 0) std::memcpy(block, in, count);
}

void SHA1Final(vku8 output[SHA1_DIGEST_LEN], SHA1_CTX* ctx) {
  vku32 used = (ctx->countLo >> 3) & 0x3f;
  auto* block = reinterpret_cast<vku8*>(ctx->data);
  block[used++] = 0x80;
  // The length needs eight bytes. After 55 pending message bytes used is 56 and one block
  // suffices; after 56 it is 57, so the last seven bytes are zeroed and a second block carries the
  // length.
  if (64 - used >= 8) {
    std::memset(block + used, 0, 56 - used);
  } else {
    std::memset(block + used, 0, 64 - used);
    transform_block(ctx);
    std::memset(block, 0, 56);
  }
  // Only the 14 words of message and padding are swapped. The length words are already host
  // integers, so transform_block, which converts all 16, would not fit here.
  convert_words(ctx->data, 14, ctx->Endianness);
  ctx->data[14] = ctx->countHi;
  ctx->data[15] = ctx->countLo;
  SHSTransform(ctx->digest, ctx->data);
  for (int i = 0; i < 5; ++i) vk_store_be32(output + 4 * i, ctx->digest[i]);
  vk_wipe(ctx, sizeof *ctx);
}
