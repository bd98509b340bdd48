// MD5 and SHA-1: published vectors, and agreement with md5sum / sha1sum on
// random messages fed in random pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_test_util.h"
#include "runtime/crypto/fwsha.h"
#include "runtime/crypto/md5.h"
#include "support/testroot.h"

using namespace cryptotest;

namespace {

// Digest of `msg` fed in pieces whose lengths come from `rng` (whole message
// in one call when rng is null).
template <class Ctx, size_t N>
std::string digest(const Bytes& msg, std::mt19937* rng, void (*init)(Ctx*), void (*update)(Ctx*, const void*, vku32),
                   void (*final)(vku8*, Ctx*)) {
  Ctx ctx;
  init(&ctx);
  size_t off = 0;
  while (off < msg.size()) {
    size_t piece = msg.size() - off;
    // The draw modulo 150 gives 0 to 149 bytes, so a piece can be empty or span more than two
    // 64-byte blocks, and the minimum stops it at the end of the message. An empty piece leaves
    // off unchanged and the loop simply draws again. An empty message gets no update call, so
    // final follows init directly.
    if (rng != nullptr) piece = std::min<size_t>(piece, (*rng)() % 150);
    update(&ctx, msg.data() + off, static_cast<vku32>(piece));
    off += piece;
  }
  vku8 out[N];
  final(out, &ctx);
  return hex(out, N);
}

std::string md5_hex(const Bytes& msg, std::mt19937* rng = nullptr) {
  return digest<MD5_CTX, MD5_DIGEST_LEN>(msg, rng, MD5Init, MD5Update, MD5Final);
}
std::string sha1_hex(const Bytes& msg, std::mt19937* rng = nullptr) {
  return digest<SHA1_CTX, SHA1_DIGEST_LEN>(msg, rng, SHA1Init, SHA1Update, SHA1Final);
}

// The message goes in as input text because no file name is passed. The tool prints the digest,
// spaces and a file mark, so the cut at the first space leaves the hex digits; without a space,
// find gives npos and the whole output is returned.
std::string tool_digest(const char* tool, const Bytes& msg) {
  std::string out, in = as_string(msg);
  EXPECT_EQ(run_tool({tool}, &out, &in), 0);
  return out.substr(0, out.find(' '));
}

template <class Ctx>
bool all_zero(const Ctx& ctx) {
  // Reads the raw object bytes, so padding and buffered message bytes count as well as the named
  // fields.
  const auto* p = reinterpret_cast<const unsigned char*>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

TEST(Hash, PublishedVectors) {
  struct Case {
    std::string msg, md5, sha1;
  };
  // The last two messages sit on block limits. The 56-byte one leaves no room for the 0x80 byte
  // and 8-byte length in its block, so padding spills into a second; 1000000 bytes are exactly
  // 15625 blocks, so padding fills a block of its own.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure on the million-byte message stays readable.
    SCOPED_TRACE(c.msg.substr(0, 40));
    EXPECT_EQ(md5_hex(as_bytes(c.msg)), c.md5);
    EXPECT_EQ(sha1_hex(as_bytes(c.msg)), c.sha1);
  }
}

// Lengths around the padding boundaries, then random ones, each fed in random
// pieces (zero-length pieces included) and checked against the system tools.
TEST(Hash, MatchesSystemToolsOnRandomPieces) {
  std::mt19937 rng(20261217);
  // With 55 bytes, 55 + 1 + 8 = 64 just fills one block, while 56 needs a second; 119 and 120
  // repeat that one block later.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
  for (int i = 0; i < 8; ++i) lengths.push_back(rng() % 20000);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    Bytes msg = random_bytes(rng, n);
    // Both calls draw from the same generator, so the two hashes see different splits of one
    // message.
    std::string md5 = md5_hex(msg, &rng);
    std::string sha1 = sha1_hex(msg, &rng);
    EXPECT_EQ(md5, md5_hex(msg));
    EXPECT_EQ(sha1, sha1_hex(msg));
    EXPECT_EQ(md5, tool_digest("md5sum", msg));
    EXPECT_EQ(sha1, tool_digest("sha1sum", msg));
  }
}

TEST(Hash, FinalWipesTheContextAndEmptyUpdatesChangeNothing) {
  MD5_CTX m, m_before;
  MD5Init(&m);
  MD5Update(&m, "abc", 3);
  // Taken with three bytes buffered, so the empty update is tested on a context that holds data.
  m_before = m;
  MD5Update(&m, nullptr, 0);
  EXPECT_EQ(std::memcmp(&m, &m_before, sizeof m), 0);
  vku8 out[MD5_DIGEST_LEN];
  MD5Final(out, &m);
  EXPECT_TRUE(all_zero(m));
  EXPECT_EQ(hex(out, sizeof out), "900150983cd24fb0d6963f7d28e17f72");

  SHA1_CTX s, s_before;
  SHA1Init(&s);
  EXPECT_EQ(s.Endianness, 0);  // every supported host is little-endian
  SHA1Update(&s, "abc", 3);
  s_before = s;
  SHA1Update(&s, nullptr, 0);
  EXPECT_EQ(std::memcmp(&s, &s_before, sizeof s), 0);
  vku8 out1[SHA1_DIGEST_LEN];
  SHA1Final(out1, &s);
  EXPECT_TRUE(all_zero(s));
  EXPECT_EQ(hex(out1, sizeof out1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The bit count is kept modulo 2^64 across the low word's carry.
TEST(Hash, BitCountCarriesIntoTheHighWord) {
  MD5_CTX m;
  MD5Init(&m);
  // The count is in bits: one more byte adds 8, and 0xfffffff8 + 8 wraps the low word to 0 and
  // carries 1.
  m.count[0] = 0xfffffff8;
  MD5Update(&m, "x", 1);
  EXPECT_EQ(m.count[0], 0u);
  EXPECT_EQ(m.count[1], 1u);
  SHA1_CTX s;
  SHA1Init(&s);
  s.countLo = 0xfffffff8;
  SHA1Update(&s, "x", 1);
  EXPECT_EQ(s.countLo, 0u);
  EXPECT_EQ(s.countHi, 1u);
}
