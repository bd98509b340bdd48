/*
 * Runs Blowfish on pairs of 32-bit halves, with byte order handled only where blocks are loaded
 * and stored. A schedule must be filled by blowfish_set_key first, which itself runs the
 * encryption rounds over the tables it is building. Single-block and CBC calls then share the same
 * two round functions and only read the schedule, so all chaining state lives in the caller's IV
 * and in locals.
 */
#include "runtime/crypto/fwbfish.h"

#include <cstring>

#include "runtime/crypto/cipher_tables.h"
#include "runtime/crypto/wipe.h"
#include "runtime/types/vkbyteorder.h"

namespace {

// The additions wrap modulo 2^32 and alternate with the XOR; regrouping them would change every
// ciphertext.
#define BF_F(k, x) \
  ((((k)->S1[(x) >> 24] + (k)->S2[((x) >> 16) & 0xff]) ^ (k)->S3[((x) >> 8) & 0xff]) + (k)->S4[(x)&0xff])
// Updates one half from the other; swapping the argument names from round to round replaces moving
// the halves.
#define BF_ROUND(k, a, b, n) (a) ^= BF_F(k, b) ^ (k)->P[n]

// The 16 rounds written out; on return the halves hold the swapped result.
inline void encrypt_halves(const BLOWFISH_KEY* k, vku32& left, vku32& right) {
  vku32 l = left ^ k->P[0], r = right;
  BF_ROUND(k, r, l, 1);
  BF_ROUND(k, l, r, 2);
  BF_ROUND(k, r, l, 3);
  BF_ROUND(k, l, r, 4);
  BF_ROUND(k, r, l, 5);
  BF_ROUND(k, l, r, 6);
  BF_ROUND(k, r, l, 7);
  BF_ROUND(k, l, r, 8);
  BF_ROUND(k, r, l, 9);
  BF_ROUND(k, l, r, 10);
  BF_ROUND(k, r, l, 11);
  BF_ROUND(k, l, r, 12);
  BF_ROUND(k, r, l, 13);
  BF_ROUND(k, l, r, 14);
  BF_ROUND(k, r, l, 15);
  BF_ROUND(k, l, r, 16);
  // The halves leave crossed, so decryption can start by removing P[17] from the left one.
  left = r ^ k->P[17];
  right = l;
}

// The same network with the subkeys taken from 17 down to 0: each XOR cancels its counterpart, so
// no inverse of BF_F is needed.
inline void decrypt_halves(const BLOWFISH_KEY* k, vku32& left, vku32& right) {
  vku32 l = left ^ k->P[17], r = right;
  BF_ROUND(k, r, l, 16);
  BF_ROUND(k, l, r, 15);
  BF_ROUND(k, r, l, 14);
  BF_ROUND(k, l, r, 13);
  BF_ROUND(k, r, l, 12);
  BF_ROUND(k, l, r, 11);
  BF_ROUND(k, r, l, 10);
  BF_ROUND(k, l, r, 9);
  BF_ROUND(k, r, l, 8);
  BF_ROUND(k, l, r, 7);
  BF_ROUND(k, r, l, 6);
  BF_ROUND(k, l, r, 5);
  BF_ROUND(k, r, l, 4);
  BF_ROUND(k, l, r, 3);
  BF_ROUND(k, r, l, 2);
  BF_ROUND(k, l, r, 1);
  left = r ^ k->P[0];
  right = l;
}

#undef BF_ROUND
#undef BF_F

// Refills `box` (n words) two at a time from the running block.
void initSBox(BLOWFISH_KEY* key, vku32* box, int n, vku32 block[2]) {
  // `box` lies inside `key`, so each encryption already uses the words replaced before it; n must
  // be even.
  for (int i = 0; i < n; i += 2) {
    encrypt_halves(key, block[0], block[1]);
    box[i] = block[0];
    box[i + 1] = block[1];
  }
}

}  // namespace

void blowfish_set_key(BLOWFISH_KEY* key, const void* data, int length) {
  std::memcpy(key->P, vkcipher::kBlowfishInitP, sizeof key->P);
  std::memcpy(key->S1, vkcipher::kBlowfishInitS[0], sizeof key->S1);
  std::memcpy(key->S2, vkcipher::kBlowfishInitS[1], sizeof key->S2);
  std::memcpy(key->S3, vkcipher::kBlowfishInitS[2], sizeof key->S3);
  std::memcpy(key->S4, vkcipher::kBlowfishInitS[3], sizeof key->S4);
  if (length > 0) {
    const auto* bytes = static_cast<const vku8*>(data);
    int pos = 0;
    for (vku32& p : key->P) {
      vku32 word = 0;
      for (int j = 0; j < 4; ++j) {
        word = (word << 8) | bytes[pos];
        // Wraps inside a word too: a 3-byte key gives b0 b1 b2 b0, then b1 b2 b0 b1.
        if (++pos == length) pos = 0;
      }
      p ^= word;
    }
  }
  // This block runs on through all five calls, so their order is part of the result.
  vku32 block[2] = {0, 0};
  initSBox(key, key->P, 18, block);
  initSBox(key, key->S1, 256, block);
  initSBox(key, key->S2, 256, block);
  initSBox(key, key->S3, 256, block);
  initSBox(key, key->S4, 256, block);
  vk_wipe(block, sizeof block);
}

void blowfish_encrypt(const BLOWFISH_KEY* key, vku8 block[8]) {
  vku32 l = vk_load_be32(block), r = vk_load_be32(block + 4);
  encrypt_halves(key, l, r);
  vk_store_be32(block, l);
  vk_store_be32(block + 4, r);
}

void blowfish_decrypt(const BLOWFISH_KEY* key, vku8 block[8]) {
  vku32 l = vk_load_be32(block), r = vk_load_be32(block + 4);
  decrypt_halves(key, l, r);
  vk_store_be32(block, l);
  vk_store_be32(block + 4, r);
}

// The chaining values are kept in locals rather than in a block buffer; they
// are ciphertext, public by nature, so there is no chaining buffer to clear.
void blowfish_cbc_encrypt(const BLOWFISH_KEY* key, void* buffer, int length, const vku8 iv[8]) {
  if (length < BLOWFISH_BLOCK) return;
  auto* p = static_cast<vku8*>(buffer);
  vku32 cl = vk_load_be32(iv), cr = vk_load_be32(iv + 4);
  for (int n = length / BLOWFISH_BLOCK; n > 0; --n, p += BLOWFISH_BLOCK) {
    cl ^= vk_load_be32(p);
    cr ^= vk_load_be32(p + 4);
    // The halves now hold ciphertext, which the next pass uses as its chaining value.
    encrypt_halves(key, cl, cr);
    vk_store_be32(p, cl);
    vk_store_be32(p + 4, cr);
  }
}

void blowfish_cbc_decrypt(const BLOWFISH_KEY* key, void* buffer, int length, const vku8 iv[8]) {
  if (length < BLOWFISH_BLOCK) return;
  auto* p = static_cast<vku8*>(buffer);
  vku32 cl = vk_load_be32(iv), cr = vk_load_be32(iv + 4);
  for (int n = length / BLOWFISH_BLOCK; n > 0; --n, p += BLOWFISH_BLOCK) {
    // Keeps the ciphertext before the in-place store overwrites it, since the next block needs it.
    vku32 sl = vk_load_be32(p), sr = vk_load_be32(p + 4);
    vku32 l = sl, r = sr;
    decrypt_halves(key, l, r);
    vk_store_be32(p, l ^ cl);
    vk_store_be32(p + 4, r ^ cr);
    cl = sl;
    cr = sr;
  }
}
