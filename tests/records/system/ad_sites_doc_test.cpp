// The advertisement-site patterns document.
#include "records/system/ad_sites.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sysdoc_support.h"

namespace {

// Packs a list of site patterns, reads it back and packs it again, then feeds the reader documents
// whose count and sites disagree. The reader builds an array of separately allocated strings, so
// release frees each string before the array. Return codes are checked together with the outputs,
// which must be null and 0 whenever no list results.
void release(char** sites, int n) {
  for (int i = 0; i < n; i++) std::free(sites[i]);
  std::free(sites);
}

TEST(AdSitesDoc, RoundTrip) {
  // Covers a wildcard, characters that need escaping, and an empty pattern, which must come back
  // as "" and not as null.
  char a[] = "ads.*", b[] = "*/banner&<x>", c[] = "";
  char* list[] = {a, b, c};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_ad_sites(list, 3, &text, &len), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  // The count has to stand before the first site.
  EXPECT_LT(doc.find("<n_site>3</n_site>"), doc.find("<site>ads.*</site>")) << doc;
  char** back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_ad_sites(doc.c_str(), doc_len(doc), &back, &n), 0);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(back[i], nullptr) << "an empty pattern is an empty text";
    EXPECT_STREQ(back[i], list[i]);
  }
  ASSERT_EQ(empacota_ad_sites(back, n, &text, &len), 0);
  EXPECT_EQ(take_text(text, len), doc);
  release(back, n);
}

TEST(AdSitesDoc, ReaderAndPackerEdgeCases) {
  // The count is binding: 2 announced with one site present gives -8, not a shorter list. Count 0
  // and empty input are valid empty lists.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
  } cases[] = {
      {"fewer sites than counted", "<data><ad_sites><n_site>2</n_site><site>a</site></ad_sites></data>", -8, 0},
      {"no count", "<data><ad_sites><site>a</site></ad_sites></data>", -5, 0},
      {"a negative count", "<data><ad_sites><n_site>-1</n_site><site>a</site></ad_sites></data>", -2, 0},
      {"a huge count", "<data><ad_sites><n_site>2000000000</n_site><site>a</site></ad_sites></data>", -8, 0},
      {"count 0", "<data><ad_sites><n_site>0</n_site></ad_sites></data>", 0, 0},
      {"empty input", "", 0, 0},
      {"a site beyond Latin-1",
       "<data><ad_sites><n_site>2</n_site><site>a</site><site>&#x263A;</site></ad_sites></data>", -10, 0},
  };
  for (const Case& c : cases) {
    // Non-empty starting values show that the reader clears both outputs on every path.
    char** sites = reinterpret_cast<char**>(1);
    int n = -1;
    EXPECT_EQ(desempacota_ad_sites(c.doc.c_str(), doc_len(c.doc), &sites, &n), c.rc) << c.what;
    EXPECT_EQ(sites, nullptr) << c.what;
    EXPECT_EQ(n, 0) << c.what;
  }
  int n = 0;
  EXPECT_EQ(desempacota_ad_sites("<data/>", 7, nullptr, &n), -3);

  char a[] = "a";
  // The same array serves three counts: 2 reaches the null entry and is refused, 1 stops before
  // it, so that only the null text argument is at fault, and 0 looks at no entry.
  char* with_null[] = {a, nullptr};
  char* first_null[] = {nullptr};
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(empacota_ad_sites(with_null, 2, &text, &len), -3);
  EXPECT_EQ(empacota_ad_sites(first_null, 1, &text, &len), -3);
  // The list itself may not be null, even with count 0.
  EXPECT_EQ(empacota_ad_sites(nullptr, 0, &text, &len), -3);
  EXPECT_EQ(empacota_ad_sites(with_null, 1, nullptr, &len), -3);
  ASSERT_EQ(empacota_ad_sites(with_null, 0, &text, &len), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
}

}  // namespace
