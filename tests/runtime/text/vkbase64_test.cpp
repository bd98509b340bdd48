/*
 * Checks the Base64 encoder and decoder against the coreutils tool in both directions, then pins
 * the edge cases by hand. Both come in a form that allocates its result, which the caller frees,
 * and one that writes into the caller's buffer. They return 1 for success and 0 for failure, and
 * empty input counts as success.
 */
#include "runtime/text/vkbase64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/testroot.h"

namespace {

// Takes over the allocated text and frees it. A null result, which empty input gives, becomes an
// empty string.
std::string encode(const std::string& bytes) {
  char* text = nullptr;
  EXPECT_EQ(VkBase64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &text), 1);
  std::string s = text != nullptr ? text : "";
  std::free(text);
  return s;
}

}  // namespace

TEST(VkBase64, AgreesWithCoreutilsForEveryLengthUpTo300) {
  std::mt19937 rng(1234);
  // One coreutils call per direction: all inputs are joined and split by line.
  std::string joined_bytes, our_texts;
  std::vector<std::string> inputs;
  // Covers the empty input and all three remainders modulo 3, and so each kind of padding, many
  // times over. The seed is fixed, so a failure can be repeated.
  for (size_t len = 0; len <= 300; ++len) {
    std::string b(len, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    inputs.push_back(b);
  }
  for (const auto& b : inputs) {
    std::string mine = encode(b);
    std::string theirs;
    // Without -w0 the tool breaks its output into lines of 76 characters, and longer inputs
    // wouldn't compare equal.
    ASSERT_EQ(run_tool({"base64", "-w0"}, &theirs, &b), 0);
    ASSERT_EQ(mine, theirs) << "length " << b.size();

    std::string decoded;
    ASSERT_EQ(run_tool({"base64", "-d"}, &decoded, &mine), 0);
    ASSERT_EQ(decoded, b);

    unsigned char* out = nullptr;
    size_t n = 99;
    ASSERT_EQ(VkBase64Decode(theirs.c_str(), &out, &n), 1);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out), n), b);
    std::free(out);
  }
}

TEST(VkBase64, EncodeEdgeCases) {
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode("a"), "YQ==");
  // Preset to a value that isn't null, so the checks below show that the encoder really stores
  // null for empty input. Null data counts as empty whatever its length; only a missing output
  // pointer fails.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(VkBase64Encode(reinterpret_cast<const unsigned char*>("x"), 0, &text), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(VkBase64Encode(nullptr, 5, &text), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(VkBase64Encode(reinterpret_cast<const unsigned char*>("x"), 1, nullptr), 0);
}

struct DecodeCase {
  const char* text;
  int result;
  std::string bytes;
};

TEST(VkBase64, DecodeRules) {
  const DecodeCase cases[] = {
      {"YQ==", 1, "a"},
      {"YQ", 1, "a"},               // padding is optional
      {"Y", 1, ""},                 // a lone character yields nothing
      {"YQ=garbage", 1, "a"},       // everything after the first "=" is ignored
      {"YWJj", 1, "abc"},
      {"YWI", 1, "ab"},
      {"=YWJj", 1, ""},
      {"", 1, ""},
      {"Y Q==", 0, ""},             // blanks are not in the alphabet
      {"YQ\n==", 0, ""},
      {"YW-j", 0, ""},              // URL-safe alphabet is not accepted
      {"YW_j", 0, ""},
      {"YWJj\xff", 0, ""},
  };
  for (const auto& c : cases) {
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    size_t n = 77;
    EXPECT_EQ(VkBase64Decode(c.text, &out, &n), c.result) << c.text;
    if (c.result == 1 && !c.bytes.empty()) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
    } else {
      // Holds for failures as well as for empty results: the preset 77 must be overwritten, so a
      // caller never sees a stale length.
      EXPECT_EQ(n, 0u) << c.text;
    }
    if (c.result == 0) {
      EXPECT_EQ(out, nullptr) << c.text;
    }
    // Reached for each case, so the decoder must have replaced the preset 1 with null or a heap
    // block; freeing the preset would crash.
    std::free(out);
  }
  unsigned char* out;
  size_t n;
  EXPECT_EQ(VkBase64Decode(nullptr, &out, &n), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(VkBase64Decode("YQ==", nullptr, &n), 0);
  EXPECT_EQ(VkBase64Decode("YQ==", &out, nullptr), 0);
}

TEST(VkBase64, DecodeIntoABufferNeverWritesPastIt) {
  struct Case {
    const char* text;
    size_t room;
    int result;
    size_t length;
  } cases[] = {
      {"YWJj", 3, 1, 3}, {"YWJj", 2, 0, 0}, {"YWJjZA==", 4, 1, 4}, {"YWJjZA==", 3, 0, 0},
      {"YWJjZGU", 5, 1, 5}, {"YWJjZGU", 4, 0, 0}, {"", 0, 1, 0}, {"Y!", 8, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> buf(c.room);  // exact size: ASan sees any overrun
    size_t n = 99;
    // "YWJjZA==" decodes to 4 bytes: room for 4 succeeds, while room for 3 fails with length 0 and
    // doesn't report a shortened result.
    EXPECT_EQ(VkBase64DecodeTo(c.text, buf.data(), buf.size(), &n), c.result) << c.text << " in " << c.room;
    EXPECT_EQ(n, c.length) << c.text;
  }
  // Four bytes make two groups of four characters, and the array must also hold the terminator,
  // which the returned 8 leaves out.
  char text[VkBase64EncodedSize(4)];
  EXPECT_EQ(VkBase64EncodeTo(reinterpret_cast<const unsigned char*>("abcd"), 4, text), 8u);
  EXPECT_STREQ(text, "YWJjZA==");
}
