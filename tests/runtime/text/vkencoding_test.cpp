/*
 * Checks the UTF-8 validator and the Latin-1 to UTF-8 conversion built around it. The validator's
 * verdict on a table of sequences is compared with a fixed state and with the iconv tool. The
 * converter returns its argument when nothing needs converting or the result doesn't fit, and
 * otherwise a buffer that belongs to the calling thread.
 */
#include "runtime/text/vkencoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "support/testroot.h"

namespace {

struct Utf8Case {
  const char* name;
  // Carries its own length, because one case has a zero byte in the middle that must not end the
  // input.
  std::string bytes;
  int state;  // 0 valid, 1 invalid, -1 incomplete (2..8)
  // glibc's iconv still decodes the pre-RFC 3629 forms beyond U+10FFFF;
  // RFC 3629 (and we) reject them.
  bool iconv_accepts_beyond_unicode = false;
};

const Utf8Case kUtf8Cases[] = {
    {"ascii", "hello", 0},
    {"empty", "", 0},
    {"embedded zero", std::string("a\0b", 3), 0},
    {"2-byte e-acute", "\xC3\xA9", 0},
    {"3-byte euro", "\xE2\x82\xAC", 0},
    {"4-byte emoji", "\xF0\x9F\x98\x80", 0},
    {"last code point", "\xF4\x8F\xBF\xBF", 0},
    {"first 3-byte", "\xE0\xA0\x80", 0},
    {"before surrogates", "\xED\x9F\xBF", 0},
    {"after surrogates", "\xEE\x80\x80", 0},
    {"stray continuation", "\x80", 1},
    {"overlong 2-byte C0", "\xC0\xAF", 1},
    {"overlong 2-byte C1", "\xC1\xBF", 1},
    {"overlong 3-byte", "\xE0\x80\xAF", 1},
    {"overlong 4-byte", "\xF0\x80\x80\xAF", 1},
    {"surrogate high", "\xED\xA0\x80", 1},
    {"surrogate low", "\xED\xBF\xBF", 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 1, true},
    {"lead F5", "\xF5\x80\x80\x80", 1, true},
    {"lead FF", "\xFF", 1},
    {"latin-1 e-acute then text", "caf\xE9 ok", 1},
    {"two leads", "\xC3\xC3\xA9", 1},
    {"truncated 2-byte", "\xC3", -1},
    {"truncated 3-byte", "\xE2\x82", -1},
    {"truncated 4-byte", "\xF0\x9F\x98", -1},
    {"lone E9", "\xE9", -1},
    {"truncated after E0", "\xE0", -1},
};

}  // namespace

TEST(VkEncoding, ValidatorAgreesWithIconv) {
  for (const auto& c : kUtf8Cases) {
    int got = vk_encd_validate_utf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    // The exact state depends on which bytes are still due, so only the range is checked for
    // sequences that are cut short.
    if (c.state == -1) {
      EXPECT_GE(got, 2) << c.name;
      EXPECT_LE(got, 8) << c.name;
    } else {
      EXPECT_EQ(got, c.state) << c.name;
    }
    std::string out;
    int rc = run_tool({"iconv", "-f", "UTF-8", "-t", "UTF-8"}, &out, &c.bytes);
    // iconv fails on cut-off input as well as on invalid input, so both must match a nonzero
    // state. The flagged cases are the exception, where iconv succeeds and the validator must not.
    EXPECT_EQ(rc == 0, got == 0 || c.iconv_accepts_beyond_unicode) << c.name << ": iconv says " << rc;
  }
}

TEST(VkEncoding, ConvertToUtf8) {
  const char* utf8 = "caf\xC3\xA9";
  EXPECT_EQ(vk_encd_convert_to_utf8(utf8), utf8);  // the same pointer

  // The final E9 could begin a three-byte sequence, so the validator calls it incomplete, not
  // invalid; the text is converted all the same.
  const char* latin1 = "caf\xE9";
  const char* conv = vk_encd_convert_to_utf8(latin1);
  EXPECT_NE(conv, latin1);
  EXPECT_STREQ(conv, "caf\xC3\xA9");

  // 600 x e-acute needs 1201 bytes in UTF-8: more than the buffer, so unchanged.
  std::string big(600, '\xE9');
  EXPECT_EQ(vk_encd_convert_to_utf8(big.c_str()), big.c_str());
  // 511 x e-acute needs 1023 bytes: it just fits.
  std::string fits(511, '\xE9');
  const char* r = vk_encd_convert_to_utf8(fits.c_str());
  ASSERT_NE(r, fits.c_str());
  EXPECT_EQ(std::strlen(r), 1022u);
}

TEST(VkEncoding, EachThreadHasItsOwnBuffer) {
  // Keeps the pointer and not a copy: with a shared buffer the other thread's conversion would
  // turn C3 A0 into C3 BC under it. That thread copies its own result, as its buffer ends with it.
  const char* mine = vk_encd_convert_to_utf8("\xE0");
  std::string other_result;
  std::thread t([&] { other_result = vk_encd_convert_to_utf8("\xFC"); });
  t.join();
  EXPECT_STREQ(mine, "\xC3\xA0");
  EXPECT_EQ(other_result, "\xC3\xBC");
}

TEST(VkEncoding, TranslateAdvancesBothPositions) {
  char in[] = "\xE9t\xE9";
  char out[16];
  char* ip = in;
  char* op = out;
  ASSERT_EQ(vk_encd_trnslt_latin1_to_utf8(&ip, &op, sizeof out), VK_ENCD_OK);
  EXPECT_EQ(ip, in + 4);  // past the terminator
  // Two bytes for each accented letter, one for "t" and one for the terminator: 2 + 1 + 2 + 1 = 6.
  EXPECT_EQ(op, out + 6);
  EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
  // The first call moved both pointers, so they are set back. Room for 3 bytes is short of the 6
  // needed, and the call fails.
  ip = in;
  op = out;
  EXPECT_EQ(vk_encd_trnslt_latin1_to_utf8(&ip, &op, 3), VK_ENCD_CONVERT_FAILED);
}
