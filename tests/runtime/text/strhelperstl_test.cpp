/*
 * Checks splitting text into lists and converting between numbers and text. The parsers never
 * report an error: they skip leading blanks, stop at the first unusable character, give 0 when
 * there are no digits, and clamp values out of range.
 */
#include "runtime/text/strhelperstl.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>

using L = std::list<std::string>;

TEST(StrHelperStl, Split) {
  // Empty pieces are dropped wherever they occur, so the number of fields can't be told from the
  // result.
  EXPECT_EQ(StrHelperStl::strsplit(",", "a,,b,"), (L{"a", "b"}));
  EXPECT_EQ(StrHelperStl::strsplit("/", "/a//b/"), (L{"a", "b"}));
  EXPECT_EQ(StrHelperStl::strsplit(",", ""), L{});
  EXPECT_EQ(StrHelperStl::strsplit(",", "abc"), L{"abc"});
  // The separator matches as a whole, so the single colon in "b:c" stays.
  EXPECT_EQ(StrHelperStl::strsplit("::", "a::b:c::"), (L{"a", "b:c"}));
  EXPECT_EQ(StrHelperStl::strsplit("", "abc"), L{"abc"});
}

TEST(StrHelperStl, NumbersToText) {
  EXPECT_EQ(StrHelperStl::num2str(-42), "-42");
  EXPECT_EQ(StrHelperStl::num2str(4294967295u), "4294967295");
  EXPECT_EQ(StrHelperStl::num2str(LONG_MIN), "-9223372036854775808");
  EXPECT_EQ(StrHelperStl::num2str(static_cast<vku64>(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(StrHelperStl::num2str(static_cast<vki64>(-1)), "-1");
}

TEST(StrHelperStl, TextToNumbers) {
  EXPECT_EQ(StrHelperStl::str2int(" 42x"), 42);
  EXPECT_EQ(StrHelperStl::str2int("abc"), 0);
  EXPECT_EQ(StrHelperStl::str2int(""), 0);
  EXPECT_EQ(StrHelperStl::str2int("-"), 0);
  EXPECT_EQ(StrHelperStl::str2int("+17"), 17);
  EXPECT_EQ(StrHelperStl::str2int("99999999999"), INT_MAX);
  EXPECT_EQ(StrHelperStl::str2int("-99999999999"), INT_MIN);
  EXPECT_EQ(StrHelperStl::str2int("-2147483648"), INT_MIN);
  // A negative number wraps in the unsigned parser: -5 becomes 4294967296 - 5 = 4294967291.
  EXPECT_EQ(StrHelperStl::str2uint("-1"), 4294967295u);
  EXPECT_EQ(StrHelperStl::str2uint("-5"), 4294967291u);
  // Clamped to the maximum; cutting off the high bits would give 70000 - 65536 = 4464.
  EXPECT_EQ(StrHelperStl::str2ushort("70000"), 65535);
  EXPECT_EQ(StrHelperStl::str2ushort("-1"), 65535);
  EXPECT_EQ(StrHelperStl::str2short("-40000"), SHRT_MIN);
  EXPECT_EQ(StrHelperStl::str2long("123456789012"), 123456789012L);
  EXPECT_EQ(StrHelperStl::str2ulong("99999999999999999999999"), ULONG_MAX);
  EXPECT_EQ(StrHelperStl::str2vki64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrHelperStl::str2vku64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(StrHelperStl::str2vku64("18446744073709551616"), UINT64_MAX);
  // Takes the first character that isn't blank and doesn't parse a number.
  EXPECT_EQ(StrHelperStl::str2char("65"), '6');
  EXPECT_EQ(StrHelperStl::str2char("  \tx"), 'x');
  EXPECT_EQ(StrHelperStl::str2char(""), 0);
  EXPECT_EQ(StrHelperStl::str2uchar("\xe9"), 0xE9);
}

TEST(StrHelperStl, IgnoresTheProcessLocale) {
  // Whatever locale the process has, digits and signs mean the same.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because the next setlocale call may overwrite the string it returned. The copy restores
  // the locale at the end, so later tests aren't affected.
  std::string saved = old != nullptr ? old : "C";
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(StrHelperStl::num2str(1234567), "1234567");
  EXPECT_EQ(StrHelperStl::str2int("1234567"), 1234567);
  std::setlocale(LC_ALL, saved.c_str());
}
