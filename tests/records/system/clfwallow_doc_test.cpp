// The quota usage list and the quota reset request: items round-trip, the
// list is read as far as its items go, and missing values are 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/clfwallow.h"
#include "sysdoc_support.h"

namespace {

// Checks two quota documents, a list of usage items and a single reset request, by packing values
// at the limits of their types and reading them back. The list reader allocates an array and
// reports how many items it found, while the reset reader fills three variables of the caller.
// Both are lenient about missing values and strict about broken XML and null outputs, and the
// hand-written bodies show where that border runs.
TEST(QuotaItemsDoc, RoundTripAndEmptyList) {
  // 18000000000000000000 does not fit a signed 64-bit number, 4294967295 is the largest unsigned
  // 32-bit value, and -1 needs a signed member.
  clfwallow_list_item items[2] = {{18000000000000000000ULL, 7, 4294967295u, -1, 3}, {1, 2, 3, 4, 5}};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_quota_list_items(&text, &len, items, 2), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  clfwallow_list_item* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_quota_list_items(doc.c_str(), doc_len(doc), &back, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::memcmp(back, items, sizeof items), 0);
  std::free(back);
  // An empty list still gives a full document with a count of 0, and its array may be null.
  ASSERT_EQ(empacota_quota_list_items(&text, &len, nullptr, 0), 0);
  doc = take_text(text, len);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<n_items>0</n_items>"), std::string::npos);
  EXPECT_EQ(empacota_quota_list_items(nullptr, &len, items, 2), -3);
  EXPECT_EQ(empacota_quota_list_items(&text, &len, nullptr, 2), -3);
}

TEST(QuotaItemsDoc, ReaderCases) {
  const std::string item =
      "<item><quota>9</quota><user>1</user><kbytes>2</kbytes><seconds>3</seconds>"
      "<flags>4</flags></item>";
  const std::string no_seconds = "<item><quota>8</quota><flags>x</flags></item>";
  // The count is only an upper limit: 3 announced with 2 present gives 2, and 2147483647 with one
  // item gives 1, so it cannot be trusted as an array size. A missing, unreadable or negative
  // count gives 0 items, even when items follow.
  struct Case {
    const char* what;
    std::string body;
    int n;
  } cases[] = {
      {"three announced, two present", "<n_items>3</n_items>" + item + no_seconds, 2},
      {"no count", item + item, 0},
      {"unreadable count", "<n_items>many</n_items>" + item, 0},
      {"negative count", "<n_items>-4</n_items>" + item, 0},
      {"count 2147483647", "<n_items>2147483647</n_items>" + item, 1},
  };
  for (const Case& c : cases) {
    std::string doc = "<data><quota_list_items>" + c.body + "</quota_list_items></data>";
    clfwallow_list_item* p = reinterpret_cast<clfwallow_list_item*>(1);
    int n = -1;
    EXPECT_EQ(desempacota_quota_list_items(doc.c_str(), doc_len(doc), &p, &n), 0) << c.what;
    EXPECT_EQ(n, c.n) << c.what;
    // The pointer is null exactly when the count is 0, which the starting value 1 would otherwise
    // hide.
    EXPECT_EQ(p != nullptr, c.n > 0) << c.what;
    if (c.n == 2) {
      EXPECT_EQ(p[1].quota, 8u);
      // The second item has no seconds and unreadable flags, and both are read as 0.
      EXPECT_EQ(p[1].seconds, 0);
      EXPECT_EQ(p[1].flags, 0u);
    }
    std::free(p);
  }
  clfwallow_list_item* p = nullptr;
  int n = 0;
  EXPECT_EQ(desempacota_quota_list_items("<data>", 6, &p, &n), -2);
}

TEST(QuotaResetDoc, ValuesAndDefaults) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_quota_reset_pars(&text, &len, 18446744073709551615ULL, 4294967295u, 6), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  vku64 q = 0;
  vku32 u = 0, w = 0;
  ASSERT_EQ(desempacota_quota_reset_pars(doc.c_str(), doc_len(doc), &q, &u, &w), 0);
  EXPECT_EQ(q, 18446744073709551615ULL);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(w, 6u);
  const std::string only_quota = "<data><quota_reset_pars><quota>5</quota><user>x</user></quota_reset_pars></data>";
  // The variables still hold the values of the first read, so the zeros below prove that the
  // reader overwrites them for a missing or unreadable element.
  ASSERT_EQ(desempacota_quota_reset_pars(only_quota.c_str(), doc_len(only_quota), &q, &u, &w), 0);
  EXPECT_EQ(q, 5u);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(desempacota_quota_reset_pars("<data>", 6, &q, &u, &w), -2);
  EXPECT_EQ(desempacota_quota_reset_pars(doc.c_str(), doc_len(doc), nullptr, &u, &w), -3);
  EXPECT_EQ(empacota_quota_reset_pars(&text, nullptr, 1, 2, 3), -3);
}

}  // namespace
