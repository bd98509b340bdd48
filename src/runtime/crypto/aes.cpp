/*
 * Encrypts and decrypts single 16-byte AES blocks through lookup tables, so that a column of a
 * round costs four table reads and a few XORs. aes_set_key has to run first: it expands the key
 * into e_key, derives d_key from that when decryption is wanted, and records the usable directions
 * in mode. aes_encrypt and aes_decrypt then only read the context and return 0 when their bit of
 * mode is missing.
 */
#include "runtime/crypto/aes.h"

#include <bit>

#include "runtime/crypto/cipher_tables.h"
#include "runtime/types/vkbyteorder.h"

namespace {

using vkcipher::kAes;
using vkcipher::kAesSbox;

inline vku8 byte(vku32 w, int n) { return static_cast<vku8>(w >> (8 * n)); }

inline vku32 sub_word(vku32 w) {
  return vku32{kAesSbox[byte(w, 0)]} | (vku32{kAesSbox[byte(w, 1)]} << 8) | (vku32{kAesSbox[byte(w, 2)]} << 16) |
         (vku32{kAesSbox[byte(w, 3)]} << 24);
}

// InvMixColumns of one column: the decryption tables hold InvS(x) times the
// inverse matrix, so feeding them S(x) leaves the bare matrix product.
inline vku32 inv_mix_column(vku32 w) {
  return kAes.td[0][kAesSbox[byte(w, 0)]] ^ kAes.td[1][kAesSbox[byte(w, 1)]] ^ kAes.td[2][kAesSbox[byte(w, 2)]] ^
         kAes.td[3][kAesSbox[byte(w, 3)]];
}

// Key, input and output are taken as words whose first byte is least
// significant, so that the bytes keep the order of FIPS-197.
void expand_encryption_key(const vku8* key, vku32 nk, vku32 rounds, vku32* w) {
  for (vku32 i = 0; i < nk; ++i) w[i] = vk_load_le32(key + 4 * i);
  vku8 rcon = 1;
  // A 32-byte key has nk = 8 and 14 rounds, which makes 4 * 15 = 60 words, the longest schedule
  // and still within the 64 that e_key holds.
  for (vku32 i = nk; i < 4 * (rounds + 1); ++i) {
    vku32 t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(std::rotr(t, 8)) ^ rcon;  // RotWord moves byte 0 to the top
      // Doubling in GF(2^8): the cast drops the bit shifted out and 0x1b makes up for it, so 0x80
      // is followed by 0x1b and then 0x36.
      rcon = static_cast<vku8>((rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0));
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys get this extra substitution, halfway through each group of eight words
      // (i = 12, 20 and so on).
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
}

// The first and last round keys are copied unchanged because no column mix stands next to them.
// The inner ones are passed through InvMixColumns, since the td tables mix the columns before the
// key is added. d_key stays in encryption order, so aes_decrypt walks it backwards.
void build_decryption_key(aes* ctx) {
  vku32 last = 4 * ctx->Nrnd;
  for (vku32 i = 0; i < 4; ++i) {
    ctx->d_key[i] = ctx->e_key[i];
    ctx->d_key[last + i] = ctx->e_key[last + i];
  }
  for (vku32 i = 4; i < last; ++i) ctx->d_key[i] = inv_mix_column(ctx->e_key[i]);
}

#define AES_ENC_COL(s0, s1, s2, s3, k) \
  (kAes.te[0][byte(s0, 0)] ^ kAes.te[1][byte(s1, 1)] ^ kAes.te[2][byte(s2, 2)] ^ kAes.te[3][byte(s3, 3)] ^ (k))
// The last round of AES has no column mix, hence the separate te4 tables.
#define AES_ENC_LAST(s0, s1, s2, s3, k) \
  (kAes.te4[0][byte(s0, 0)] ^ kAes.te4[1][byte(s1, 1)] ^ kAes.te4[2][byte(s2, 2)] ^ kAes.te4[3][byte(s3, 3)] ^ (k))
#define AES_DEC_COL(s0, s1, s2, s3, k) \
  (kAes.td[0][byte(s0, 0)] ^ kAes.td[1][byte(s1, 1)] ^ kAes.td[2][byte(s2, 2)] ^ kAes.td[3][byte(s3, 3)] ^ (k))
#define AES_DEC_LAST(s0, s1, s2, s3, k) \
  (kAes.td4[0][byte(s0, 0)] ^ kAes.td4[1][byte(s1, 1)] ^ kAes.td4[2][byte(s2, 2)] ^ kAes.td4[3][byte(s3, 3)] ^ (k))

}  // namespace

vki16 aes_set_key(const vku8* key, int length, aes_key direction, aes* ctx) {
  if (length != 16 && length != 24 && length != 32) return 0;
  // The bits accumulate, so a context once set up for decryption has d_key rebuilt with every new
  // key, and the two schedules always belong to the same key.
  ctx->mode = static_cast<vku8>(ctx->mode | (static_cast<vku8>(direction) & 3));
  ctx->Nkey = static_cast<vku32>(length) / 4;
  // Nkey of 4, 6 or 8 gives 10, 12 or 14 rounds.
  ctx->Nrnd = (ctx->Nkey > 4 ? ctx->Nkey : 4) + 6;
  expand_encryption_key(key, ctx->Nkey, ctx->Nrnd, ctx->e_key);
  if (ctx->mode != 1) build_decryption_key(ctx);
  return 1;
}

// ShiftRows takes row r of each output column from the column r places on.
vki16 aes_encrypt(const vku8 in[16], vku8 out[16], const aes* ctx) {
  if ((ctx->mode & 1) == 0) return 0;
  const vku32* k = ctx->e_key;
  vku32 s0 = vk_load_le32(in) ^ k[0], s1 = vk_load_le32(in + 4) ^ k[1], s2 = vk_load_le32(in + 8) ^ k[2],
        s3 = vk_load_le32(in + 12) ^ k[3];
  for (vku32 r = 1; r < ctx->Nrnd; ++r) {
    k += 4;
    // Each new column needs bytes of all four old ones, so the results wait in t0 to t3 until the
    // whole round is computed.
    vku32 t0 = AES_ENC_COL(s0, s1, s2, s3, k[0]);
    vku32 t1 = AES_ENC_COL(s1, s2, s3, s0, k[1]);
    vku32 t2 = AES_ENC_COL(s2, s3, s0, s1, k[2]);
    vku32 t3 = AES_ENC_COL(s3, s0, s1, s2, k[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  k += 4;
  vk_store_le32(out, AES_ENC_LAST(s0, s1, s2, s3, k[0]));
  vk_store_le32(out + 4, AES_ENC_LAST(s1, s2, s3, s0, k[1]));
  vk_store_le32(out + 8, AES_ENC_LAST(s2, s3, s0, s1, k[2]));
  vk_store_le32(out + 12, AES_ENC_LAST(s3, s0, s1, s2, k[3]));
  return 1;
}

// InvShiftRows takes row r of each output column from the column r places back.
vki16 aes_decrypt(const vku8 in[16], vku8 out[16], const aes* ctx) {
  if ((ctx->mode & 2) == 0) return 0;
  // Starts at the last round key and steps down to d_key[0], which the final round uses.
  const vku32* k = ctx->d_key + 4 * ctx->Nrnd;
  vku32 s0 = vk_load_le32(in) ^ k[0], s1 = vk_load_le32(in + 4) ^ k[1], s2 = vk_load_le32(in + 8) ^ k[2],
        s3 = vk_load_le32(in + 12) ^ k[3];
  for (vku32 r = 1; r < ctx->Nrnd; ++r) {
    k -= 4;
    vku32 t0 = AES_DEC_COL(s0, s3, s2, s1, k[0]);
    vku32 t1 = AES_DEC_COL(s1, s0, s3, s2, k[1]);
    vku32 t2 = AES_DEC_COL(s2, s1, s0, s3, k[2]);
    vku32 t3 = AES_DEC_COL(s3, s2, s1, s0, k[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  k -= 4;
  vk_store_le32(out, AES_DEC_LAST(s0, s3, s2, s1, k[0]));
  vk_store_le32(out + 4, AES_DEC_LAST(s1, s0, s3, s2, k[1]));
  vk_store_le32(out + 8, AES_DEC_LAST(s2, s1, s0, s3, k[2]));
  vk_store_le32(out + 12, AES_DEC_LAST(s3, s2, s1, s0, k[3]));
  return 1;
}
