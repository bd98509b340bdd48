// The cipher tables regenerated from their definitions: pi's hexadecimal
// fraction for Blowfish, GF(2^8) inversion and the affine map for AES.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/crypto/cipher_tables.h"

using vkcipher::kAes;
using vkcipher::kAesSbox;

namespace {

// Fixed-point numbers: limb 0 is the integer part, then 32-bit fraction words.
using Fixed = std::vector<uint32_t>;

void div_small(Fixed& a, uint32_t d, size_t from) {
  uint64_t rem = 0;
  for (size_t i = from; i < a.size(); ++i) {
    uint64_t cur = (rem << 32) | a[i];
    a[i] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
}

void add_sub(Fixed& acc, const Fixed& b, bool subtract) {
  uint64_t carry = 0;
  for (size_t i = acc.size(); i-- > 0;) {
    if (subtract) {
      uint64_t need = uint64_t{b[i]} + carry;
      carry = acc[i] < need ? 1 : 0;
      acc[i] = static_cast<uint32_t>(uint64_t{acc[i]} + (carry << 32) - need);
    } else {
      uint64_t s = uint64_t{acc[i]} + b[i] + carry;
      acc[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
  }
}

void mul_small(Fixed& a, uint32_t m) {
  uint64_t carry = 0;
  for (size_t i = a.size(); i-- > 0;) {
    uint64_t p = uint64_t{a[i]} * m + carry;
    a[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
}

// arctan(1/x) = sum over k of (-1)^k / ((2k+1) x^(2k+1)).
Fixed arctan_inverse(uint32_t x, size_t limbs) {
  Fixed power(limbs, 0), sum(limbs, 0), term(limbs);
  power[0] = 1;
  div_small(power, x, 0);
  size_t lead = 0;
  for (uint32_t k = 0;; ++k) {
    while (lead < limbs && power[lead] == 0) ++lead;
    if (lead == limbs) break;
    term = power;
    div_small(term, 2 * k + 1, lead);
    add_sub(sum, term, k % 2 == 1);
    div_small(power, x * x, lead);
  }
  return sum;
}

// Machin: pi = 16 arctan(1/5) - 4 arctan(1/239).
std::vector<uint32_t> pi_fraction_words(size_t count) {
  size_t limbs = 1 + count + 4;  // four guard words absorb the truncation errors
  Fixed a = arctan_inverse(5, limbs), b = arctan_inverse(239, limbs);
  mul_small(a, 16);
  mul_small(b, 4);
  add_sub(a, b, true);
  EXPECT_EQ(a[0], 3u);
  return std::vector<uint32_t>(a.begin() + 1, a.begin() + 1 + static_cast<long>(count));
}

uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

uint8_t gf_inverse(uint8_t a) {  // a^254; 0 maps to 0
  uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = gf_mul(r, a);
  return a == 0 ? 0 : r;
}

uint8_t rotl8(uint8_t b, int n) { return static_cast<uint8_t>((b << n) | (b >> (8 - n))); }

uint32_t column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  return uint32_t{r0} | uint32_t{r1} << 8 | uint32_t{r2} << 16 | uint32_t{r3} << 24;
}

}  // namespace

TEST(CipherTables, BlowfishTablesArePiDigits) {
  std::vector<uint32_t> pi = pi_fraction_words(18 + 4 * 256);
  for (int i = 0; i < 18; ++i) ASSERT_EQ(vkcipher::kBlowfishInitP[i], pi[i]) << "P[" << i << "]";
  for (int box = 0; box < 4; ++box)
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(vkcipher::kBlowfishInitS[box][i], pi[18 + 256 * box + i]) << "S" << box + 1 << "[" << i << "]";
}

TEST(CipherTables, AesSboxIsInverseThenAffineMap) {
  for (int x = 0; x < 256; ++x) {
    uint8_t b = gf_inverse(static_cast<uint8_t>(x));
    uint8_t s = b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
    ASSERT_EQ(kAesSbox[x], s) << x;
    ASSERT_EQ(kAes.inv_sbox[s], x);
  }
}

// Row r of the round tables is the S-box value times column r of MixColumns
// (InvMixColumns for decryption), rows counted from the low byte.
TEST(CipherTables, AesRoundTablesFollowFromTheSbox) {
  const uint8_t mix[4] = {2, 1, 1, 3}, inv_mix[4] = {14, 9, 13, 11};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kAesSbox[x], v = kAes.inv_sbox[x];
    for (int r = 0; r < 4; ++r) {
      uint8_t e[4], d[4];
      for (int row = 0; row < 4; ++row) {
        e[row] = gf_mul(s, mix[(row - r + 4) % 4]);
        d[row] = gf_mul(v, inv_mix[(row - r + 4) % 4]);
      }
      ASSERT_EQ(kAes.te[r][x], column(e[0], e[1], e[2], e[3])) << r << " " << x;
      ASSERT_EQ(kAes.td[r][x], column(d[0], d[1], d[2], d[3])) << r << " " << x;
      ASSERT_EQ(kAes.te4[r][x], uint32_t{s} << (8 * r));
      ASSERT_EQ(kAes.td4[r][x], uint32_t{v} << (8 * r));
    }
  }
}
