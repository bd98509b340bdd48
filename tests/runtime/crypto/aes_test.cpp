// AES: the FIPS-197 appendix C vectors and how directions accumulate.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"
#include "runtime/crypto/aes.h"

using namespace cryptotest;

namespace {

// Encrypts one fixed block under keys of three lengths, compares with the published ciphertexts
// and decrypts back, also with input and output in the same buffer. A second test follows one
// context as key directions are added and checks that a direction without a key is refused and
// leaves the output alone.
const Bytes kPlain = unhex("00112233445566778899aabbccddeeff");

// Counts up from zero as the published keys do: 00 01 02 and so on, up to 0f for 16 bytes.
Bytes key_of(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

}  // namespace

TEST(Aes, Fips197AppendixC) {
  struct Case {
    size_t key_len;
    const char* cipher;
  };
  const Case cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                        {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_len);
    aes ctx{};
    Bytes key = key_of(c.key_len);
    ASSERT_EQ(aes_set_key(key.data(), static_cast<int>(key.size()), aes_key::both, &ctx), 1);
    // The round count follows from the key length: 16 / 4 + 6 = 10, then 12 and 14.
    EXPECT_EQ(ctx.Nrnd, c.key_len / 4 + 6);
    Bytes out(16), back(16);
    ASSERT_EQ(aes_encrypt(kPlain.data(), out.data(), &ctx), 1);
    EXPECT_EQ(hex(out), c.cipher);
    ASSERT_EQ(aes_decrypt(out.data(), back.data(), &ctx), 1);
    EXPECT_EQ(back, kPlain);

    Bytes in_place = kPlain;  // the whole block is read before any byte is written
    aes_encrypt(in_place.data(), in_place.data(), &ctx);
    EXPECT_EQ(in_place, out);
    aes_decrypt(in_place.data(), in_place.data(), &ctx);
    EXPECT_EQ(in_place, kPlain);
  }
}

TEST(Aes, DirectionsAccumulate) {
  aes ctx{};
  Bytes key16 = key_of(16), key32 = key_of(32), out(16, 0xee), untouched(16, 0xee);

  // A length of 20 bytes is refused and must not mark any direction as ready.
  EXPECT_EQ(aes_set_key(key16.data(), 20, aes_key::enc, &ctx), 0);
  EXPECT_EQ(ctx.mode, 0);

  ASSERT_EQ(aes_set_key(key16.data(), 16, aes_key::enc, &ctx), 1);
  EXPECT_EQ(ctx.mode, 1);
  EXPECT_EQ(aes_decrypt(kPlain.data(), out.data(), &ctx), 0);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(aes_encrypt(kPlain.data(), out.data(), &ctx), 1);
  EXPECT_EQ(hex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");

  // A second key for decryption replaces the key in both directions.
  ASSERT_EQ(aes_set_key(key32.data(), 32, aes_key::_dec, &ctx), 1);
  // Each direction has its own bit in mode: 1 for encryption and 2 for decryption, which add up to
  // 3.
  EXPECT_EQ(ctx.mode, 3);
  ASSERT_EQ(aes_encrypt(kPlain.data(), out.data(), &ctx), 1);
  EXPECT_EQ(hex(out), "8ea2b7ca516745bfeafc49904b496089");
  Bytes back(16);
  ASSERT_EQ(aes_decrypt(out.data(), back.data(), &ctx), 1);
  EXPECT_EQ(back, kPlain);

  aes fresh{};
  Bytes none(16, 0x11), none_copy = none;
  EXPECT_EQ(aes_encrypt(kPlain.data(), none.data(), &fresh), 0);
  EXPECT_EQ(none, none_copy);
}
