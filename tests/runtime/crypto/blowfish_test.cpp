// Blowfish: published vectors, CBC against the openssl program, and the
// rules for partial blocks and the caller's IV.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"
#include "runtime/crypto/fwbfish.h"
#include "support/testroot.h"

using namespace cryptotest;

namespace {

// Checks single blocks against known ciphertexts and CBC runs against the openssl program, with
// fixed random seeds so that a failure can be repeated. Each single-block encryption is also
// decrypted again on the spot, so the vector tests cover both directions. The cipher works in
// place, which is why the tests copy a buffer before each call whenever they still need the
// original. The last test pins down what happens to a partial block, to the IV and to a stream cut
// into pieces.
Bytes ecb_encrypt(const Bytes& key, const Bytes& block) {
  BLOWFISH_KEY k;
  blowfish_set_key(&k, key.data(), static_cast<int>(key.size()));
  Bytes b = block;
  blowfish_encrypt(&k, b.data());
  Bytes back = b;
  blowfish_decrypt(&k, back.data());
  EXPECT_EQ(back, block);
  return b;
}

std::string openssl_bf_cbc(bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  // OpenSSL 3 keeps Blowfish in its legacy provider, and naming a provider stops the default one
  // from loading by itself, so both are named. Without -nopad openssl would add a padding block
  // when encrypting and expect one when decrypting; with it the data must be a multiple of 8
  // bytes.
  std::vector<std::string> argv = {"openssl", "enc",    "-bf-cbc", "-provider", "legacy", "-provider",
                                   "default", "-nopad", "-K",      hex(key),    "-iv",    hex(iv)};
  if (decrypt) argv.push_back("-d");
  // The data passes through standard input and output. The result is returned as hex so that a
  // mismatch can be read in the test log.
  std::string out, in = as_string(data);
  EXPECT_EQ(run_tool(argv, &out, &in), 0);
  return hex(as_bytes(out));
}

}  // namespace

// Eric Young's variable-key set: one plaintext under prefixes of one key,
// 1 to 24 bytes long.
TEST(Blowfish, VariableKeyVectors) {
  const Bytes key = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677");
  const char* expected[24] = {"f9ad597c49db005e", "e91d21c1d961a6d6", "e9c2b70a1bc65cf3", "be1e639408640f05",
                              "b39e44481bdb1e6e", "9457aa83b1928c0d", "8bb77032f960629d", "e87a244e2cc85e82",
                              "15750e7a4f4ec577", "122ba70b3ab64ae0", "3a833c9affc537f6", "9409da87a90f6bf2",
                              "884f80625060b8b4", "1f85031c19e11968", "79d9373a714ca34f", "93142887ee3be15c",
                              "03429e838ce2d14b", "a4299e27469ff67b", "afd5aed1c1bc96a8", "10851c0e3858da9f",
                              "e6f51ed79b9db21f", "64a6e14afd36b46f", "80c7d7d45a5479ad", "05044b62fa52d080"};
  // Row n - 1 belongs to the key made of the first n bytes, so the table needs as many entries as
  // the key has bytes.
  for (size_t n = 1; n <= key.size(); ++n)
    EXPECT_EQ(hex(ecb_encrypt(Bytes(key.begin(), key.begin() + static_cast<long>(n)), unhex("fedcba9876543210"))),
              expected[n - 1])
        << n << "-byte key";
}

TEST(Blowfish, EcbVectorsAndLongKeys) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(ecb_encrypt(unhex(c.key), unhex(c.plain))), c.cipher) << c.key;

  // Bytes beyond the 72nd are never read; a 1-byte key is that byte repeated.
  std::mt19937 rng(72);
  Bytes key72 = random_bytes(rng, 72), key100 = key72;
  // The first 72 bytes stay equal and only the tail differs. Blowfish mixes the key into 18 words
  // of 4 bytes, which is 72 bytes.
  key100.resize(100, 0x5a);
  Bytes block = random_bytes(rng, 8);
  EXPECT_EQ(ecb_encrypt(key72, block), ecb_encrypt(key100, block));
  EXPECT_EQ(ecb_encrypt(Bytes{0x42}, block), ecb_encrypt(Bytes(8, 0x42), block));
}

// The classic CBC vector, then random keys, IVs and data against openssl in
// both directions.
TEST(Blowfish, CbcMatchesOpenssl) {
  BLOWFISH_KEY k;
  Bytes key = unhex("0123456789abcdeff0e1d2c3b4a59687"), iv = unhex("fedcba9876543210");
  // The text is 28 characters long, and 4 zero bytes fill it up to 32, four whole blocks. They are
  // appended as a counted string because a literal would end at the first zero.
  Bytes data = as_bytes(std::string("7654321 Now is the time for ") + std::string(4, '\0'));
  blowfish_set_key(&k, key.data(), 16);
  blowfish_cbc_encrypt(&k, data.data(), 32, iv.data());
  EXPECT_EQ(hex(data), "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");

  std::mt19937 rng(1022);
  // Covers a single block with no chaining, the first chained block, and longer runs up to 8000
  // bytes.
  for (size_t blocks : {1, 2, 16, 1000}) {
    key = random_bytes(rng, 16);
    iv = random_bytes(rng, 8);
    Bytes plain = random_bytes(rng, 8 * blocks);
    blowfish_set_key(&k, key.data(), 16);
    Bytes enc = plain;
    blowfish_cbc_encrypt(&k, enc.data(), static_cast<int>(enc.size()), iv.data());
    EXPECT_EQ(hex(enc), openssl_bf_cbc(false, key, iv, plain)) << blocks;
    // Feeds our ciphertext to openssl, so the two are compared in the decrypting direction as
    // well.
    EXPECT_EQ(hex(plain), openssl_bf_cbc(true, key, iv, enc)) << blocks;
    Bytes dec = enc;
    // Passing the same iv again works only because encryption left it unchanged.
    blowfish_cbc_decrypt(&k, dec.data(), static_cast<int>(dec.size()), iv.data());
    EXPECT_EQ(dec, plain);
  }
}

// A trailing partial block stays as it was, the IV is only read, and a
// stream continues when the caller passes the last ciphertext block as IV.
TEST(Blowfish, CbcPartialBlocksAndIv) {
  std::mt19937 rng(8);
  BLOWFISH_KEY k;
  // The 20 bytes are two whole blocks and a partial one of 4 bytes.
  Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 8), plain = random_bytes(rng, 20);
  blowfish_set_key(&k, key.data(), 16);
  // Random bytes serve as input for decryption too, since any 8 bytes are a valid ciphertext block
  // without padding.
  for (bool encrypt : {true, false}) {
    Bytes buf = plain, iv_copy = iv;
    if (encrypt)
      blowfish_cbc_encrypt(&k, buf.data(), 20, iv_copy.data());
    else
      blowfish_cbc_decrypt(&k, buf.data(), 20, iv_copy.data());
    EXPECT_NE(Bytes(buf.begin(), buf.begin() + 8), Bytes(plain.begin(), plain.begin() + 8));
    EXPECT_NE(Bytes(buf.begin() + 8, buf.begin() + 16), Bytes(plain.begin() + 8, plain.begin() + 16));
    EXPECT_EQ(Bytes(buf.begin() + 16, buf.end()), Bytes(plain.begin() + 16, plain.end()));
    // The whole blocks are what openssl makes of them alone.
    EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 16)),
              openssl_bf_cbc(!encrypt, key, iv, Bytes(plain.begin(), plain.begin() + 16)));
    EXPECT_EQ(iv_copy, iv);
    // Less than one block, nothing, and a negative length: in each case the buffer must stay as it
    // was.
    for (int n : {7, 0, -8}) {
      Bytes small = plain;
      if (encrypt)
        blowfish_cbc_encrypt(&k, small.data(), n, iv.data());
      else
        blowfish_cbc_decrypt(&k, small.data(), n, iv.data());
      EXPECT_EQ(small, plain) << n;
    }
  }

  Bytes whole = random_bytes(rng, 32), first = whole;
  blowfish_cbc_encrypt(&k, whole.data(), 32, iv.data());
  // Only the first 16 bytes are encrypted here, so the second half of first is still plaintext
  // when it is copied out below.
  blowfish_cbc_encrypt(&k, first.data(), 16, iv.data());
  Bytes second(first.begin() + 16, first.end());
  // Offset 8 is the second ciphertext block, the last one produced so far and therefore the IV
  // that CBC needs for the next block.
  blowfish_cbc_encrypt(&k, second.data(), 16, first.data() + 8);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 16), Bytes(first.begin(), first.begin() + 16));
  EXPECT_EQ(Bytes(whole.begin() + 16, whole.end()), second);
}
