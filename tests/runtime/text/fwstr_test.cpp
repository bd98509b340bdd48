/*
 * Checks the C-string helpers: comparison and search without regard to case, case mapping, a
 * packed list of strings, and the natural order of interface names. Some helpers fold only ASCII
 * letters and others the accented Latin-1 letters too, and the tests pin which does which.
 */
#include "runtime/text/fwstr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

TEST(FwStr, CaseInsensitiveComparison) {
  EXPECT_EQ(stricmp("Admin", "ADMIN"), 0);
  // Folded, "a" sorts before "b"; as written, 'a' is 97 and 'B' is 66, so the result is positive.
  EXPECT_GT(stricmp("a", "B"), 0);  // the bytes as written decide the sign
  EXPECT_NE(stricmp("abc", "abd"), 0);
  EXPECT_NE(stricmp("ab", "abc"), 0);
  EXPECT_EQ(strnicmp("HELLOx", "helloY", 5), 0);
  EXPECT_NE(strnicmp("HELLOx", "helloY", 6), 0);
  EXPECT_EQ(strnicmp("ab", "AB", 10), 0);
  EXPECT_EQ(strextcmp("a\xE7\xE3o", "A\xC7\xC3O"), 0);  // "ação" in Latin-1
  EXPECT_NE(stricmp("a\xE7\xE3o", "A\xC7\xC3O"), 0);
}

TEST(FwStr, ExtToUpper) {
  EXPECT_EQ(exttoupper(0xE9), 0xC9);
  // Bytes without a capital in Latin-1 stay as they are. Taking off 0x20 as for E9 would turn the
  // division sign F7 into the multiplication sign D7.
  EXPECT_EQ(exttoupper(0xF7), 0xF7);
  EXPECT_EQ(exttoupper(0xFF), 0xFF);
  EXPECT_EQ(exttoupper(0xDF), 0xDF);
  EXPECT_EQ(exttoupper('q'), 'Q');
  EXPECT_EQ(exttoupper('{'), '{');
  EXPECT_EQ(exttoupper(0xFE), 0xDE);
}

TEST(FwStr, CaseConversion) {
  char s[] = "MiXeD \xC9";
  strlwr(s);
  EXPECT_STREQ(s, "mixed \xC9");
  char up[16];
  EXPECT_EQ(strtoupper("eth0.1", up), 6u);
  EXPECT_STREQ(up, "ETH0.1");
}

TEST(FwStr, Search) {
  const char* t = "Hello World";
  EXPECT_EQ(stristr(t, "WORLD"), t + 6);
  EXPECT_EQ(stristr(t, ""), t);
  EXPECT_EQ(stristr(t, "planet"), nullptr);
  // The limit counts starting positions: the match begins at index 6, so 6 misses it and 7 finds
  // it, although the word runs on to index 10.
  EXPECT_EQ(strnistr(t, "WORLD", 6), nullptr);
  EXPECT_EQ(strnistr(t, "WORLD", 7), t + 6);
  EXPECT_EQ(stristr("abc", "abcd"), nullptr);
}

TEST(FwStr, MultiStringList) {
  char* list = nullptr;
  int size = 0;
  ASSERT_EQ(insertString(&list, &size, "a"), 0);
  ASSERT_EQ(insertString(&list, &size, "bc"), 0);
  // Two bytes for "a", three for "bc", each with its terminator, and one more zero that ends the
  // list. Removing the last string frees the list and resets it to null and 0.
  ASSERT_EQ(size, 6);
  EXPECT_EQ(std::string(list, 6), std::string("a\0bc\0\0", 6));
  EXPECT_EQ(find_str_in_array(list, "bc"), 1);
  EXPECT_EQ(find_str_in_array(list, "b"), 0);
  ASSERT_EQ(removeString(&list, &size, list), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::string(list, 4), std::string("bc\0\0", 4));
  ASSERT_EQ(removeString(&list, &size, list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(find_str_in_array(nullptr, "a"), 0);
}

TEST(FwStr, NumberInName) {
  EXPECT_EQ(numeroString("abc"), -1);
  EXPECT_EQ(numeroString("users_12"), 12);
  // The hyphen is a separator, not a sign, and only the first run of digits counts.
  EXPECT_EQ(numeroString("x-5"), 5);
  EXPECT_EQ(numeroString("a007b9"), 7);
}

TEST(FwStr, InterfaceNamesSortNaturally) {
  // Numbers compare by value, so .5 comes before .10, and an alias with a colon comes before a
  // VLAN with a dot, the reverse of their byte order.
  const std::vector<std::string> ordered = {
      "eth1",     "eth1:1", "eth1:2", "eth1.5", "eth1.5:1", "eth1.5:2", "eth1.10",
      "eth1.100", "eth2",   "eth10",  "lo",     "ppp0",     "ppp1",     "ppp12",
  };
  std::vector<std::string> shuffled = ordered;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end(),
              [](const std::string& a, const std::string& b) { return strnatcmp_itf(a.c_str(), b.c_str()) < 0; });
    ASSERT_EQ(shuffled, ordered);
  }
}

TEST(FwStr, InterfaceNamePairs) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"eth1", "eth1:1", -1},  {"eth1:1", "eth1.5", -1}, {"eth1.5", "eth1.10", -1}, {"eth2", "eth10", -1},
      {"eth1.5", "eth1.5", 0}, {"eth1:1", "eth1:1", 0},  {"eth1", "eth1.5:1", -1},  {"eth1x", "eth1y", 0},
      {"eth", "eth0", -1},     {"", "", 0},              {"eth1.", "eth1.5", -1},
  };
  // Each pair is also tried swapped, as std::sort needs a consistent order. A result of 0 doesn't
  // mean equal text: eth1x and eth1y tie.
  for (const auto& c : cases) {
    EXPECT_EQ(strnatcmp_itf(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(strnatcmp_itf(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}
