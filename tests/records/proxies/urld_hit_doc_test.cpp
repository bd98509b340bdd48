// The URL analyzer's hits document: categories as one element per number in
// the set, the reader's defaults and its counts that stop at the hits and
// categories present.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy_doc_check.h"
#include "records/proxies/urld_hit_doc.h"

namespace {

// Holds the result of one reading. The constructor keeps the return code for the test to judge
// instead of asserting it, and the array is a single block that one free releases. Copying is
// deleted because two owners would free it twice.
struct Hits {
  fwsitefilterd_saved_hit* hits = nullptr;
  int n = 0;
  int rc = 0;
  explicit Hits(const std::string& doc) {
    // The size comes from the string, so a NUL inside the text doesn't shorten what the reader is
    // given.
    rc = desempacota_www_sess(doc.c_str(), static_cast<int>(doc.size()), &hits, &n);
  }
  ~Hits() { std::free(hits); }
  Hits(const Hits&) = delete;
  Hits& operator=(const Hits&) = delete;
};

std::string pack_hits(const fwsitefilterd_saved_hit* hits, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_www_sess(&text, &len, hits, n), 0);
  return take_doc(text, len);
}

// Valid for k from 1 to 256: category k is bit k-1, so 33 gives word 1, bit 0, and 256 gives word
// 7, bit 31. A k of 0 would shift by a negative amount.
void set_cat(cat256_t* c, int k) { c->bits[(k - 1) / 32] |= 1u << ((k - 1) % 32); }

TEST(UrldHitsDoc, CategoriesAndFieldsRoundTrip) {
  fwsitefilterd_saved_hit in[2] = {};
  // Set to a nonzero value only to show that the writer leaves it out: the document has no serial
  // element and the reader gives 0.
  in[0].serial = 77;
  in[0].timestamp = -5;
  in[0].host = 0xC0A80001u;
  // Above the largest signed 32-bit value, so reading it as signed would show.
  in[0].user = 4000000000u;
  in[0].profile = 3;
  in[0].n_prof_rule = -1;
  in[0].accepted = 0;
  in[0].categorized = -1;
  // Contains &, < and >, which have to be escaped in the document and restored on reading.
  std::strcpy(in[0].url, "http://example.com/a?b=c&d=<e>");
  for (int k : {1, 33, 256}) set_cat(&in[0].cats, k);
  in[1].accepted = 1;
  std::memset(in[1].url, 'u', sizeof in[1].url);  // no terminator: written cut to 127
  std::string first = pack_hits(in, 2);
  expect_valid_doc(first);
  EXPECT_EQ(xpath(first, "name(/data/urld_hits/*[1])"), "n_hits");
  const std::string h1 = "/data/urld_hits/hit[1]";
  EXPECT_EQ(xpath(first, "concat(" + h1 + "/cat[1]/id,','," + h1 + "/cat[2]/id,','," + h1 + "/cat[3]/id)"), "1,33,256");
  EXPECT_EQ(xpath(first, "string(" + h1 + "/n_cats)"), "3");
  EXPECT_EQ(xpath(first, "name(" + h1 + "/*[last()])"), "n_cats");
  EXPECT_EQ(xpath(first, "count(//serial)"), "0");
  EXPECT_EQ(xpath(first, "string-length(/data/urld_hits/hit[2]/url)"), "127");

  Hits a(first);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(a.n, 2);
  const fwsitefilterd_saved_hit& h = a.hits[0];
  EXPECT_EQ(h.serial, 0u);
  // Category 1 is bit 0 of word 0, 33 is bit 0 of word 1, and 256 is bit 31 of word 7.
  const vku32 want[8] = {1u, 1u, 0, 0, 0, 0, 0, 0x80000000u};
  EXPECT_EQ(std::memcmp(h.cats.bits, want, sizeof want), 0);
  EXPECT_EQ(h.timestamp, -5);
  EXPECT_EQ(h.user, 4000000000u);
  EXPECT_EQ(h.n_prof_rule, -1);
  EXPECT_EQ(h.accepted, 0);
  EXPECT_EQ(h.categorized, -1);
  EXPECT_STREQ(h.url, in[0].url);
  EXPECT_EQ(pack_hits(a.hits, a.n), first);
}

// A null array is accepted with a count of 0, and reading the document back gives success with no
// array.
TEST(UrldHitsDoc, ZeroHitsStillHaveADocument) {
  std::string doc = pack_hits(nullptr, 0);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/urld_hits/n_hits)"), "0");
  Hits h(doc);
  EXPECT_EQ(h.rc, 0);
  EXPECT_EQ(h.hits, nullptr);
  EXPECT_EQ(h.n, 0);
}

TEST(UrldHitsDoc, ReaderDefaultsCountsAndRefusals) {
  auto doc = [](const std::string& count, const std::string& hits) {
    return "<data><urld_hits>" + count + hits + "</urld_hits></data>";
  };
  auto hit = [](const std::string& body) { return "<hit>" + body + "</hit>"; };
  {
    // The hit carries neither accepted nor url, so the values checked below, 1 and an empty
    // string, are the reader's defaults.
    Hits h(doc("<n_hits>1</n_hits>", hit("<cat><id>0</id></cat><cat><id>300</id></cat><cat><id>2</id></cat>"
                                         "<cat/><n_cats>4</n_cats>")));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(h.n, 1);
    EXPECT_EQ(h.hits[0].accepted, 1);
    // Category 2 is bit 1, hence the value 2.
    EXPECT_EQ(h.hits[0].cats.bits[0], 2u);  // only 2: 0, 300 and a missing id set nothing
    for (int w = 1; w < 8; w++) EXPECT_EQ(h.hits[0].cats.bits[w], 0u);
    EXPECT_STREQ(h.hits[0].url, "");
  }
  // With a count of 0 or more, n is the smaller of n_hits and the hits present: 3 over two hits
  // gives 2, and 1 over two gives 1. A missing n_hits counts as 0 and still succeeds, while a
  // negative one or unreadable text returns -2.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
  } cases[] = {
      {"n_hits 3 with two hits", doc("<n_hits>3</n_hits>", hit("") + hit("")), 0, 2},
      {"n_hits 2000000000 over one hit", doc("<n_hits>2000000000</n_hits>", hit("")), 0, 1},
      {"n_hits below the hits", doc("<n_hits>1</n_hits>", hit("") + hit("")), 0, 1},
      {"no n_hits", doc("", hit("")), 0, 0},
      {"n_hits 0", doc("<n_hits>0</n_hits>", hit("")), 0, 0},
      {"negative n_hits", doc("<n_hits>-1</n_hits>", hit("")), -2, 0},
      {"not XML", "<data><urld_hits>", -2, 0},
      {"text starting with NUL", std::string("\0<data/>", 8), -2, 0},
  };
  for (const Case& c : cases) {
    Hits h(c.doc);
    EXPECT_EQ(h.rc, c.rc) << c.what;
    EXPECT_EQ(h.n, c.n) << c.what;
    // The array is null exactly when n is 0, in the successful cases as well as in the refused
    // ones.
    EXPECT_EQ(h.hits == nullptr, c.n == 0) << c.what;
  }
  // The array is sized by the hits present, not by the count announced.
  Hits huge(doc("<n_hits>2000000000</n_hits>", hit("<url>a</url>")));
  ASSERT_EQ(huge.n, 1);
  EXPECT_LT(malloc_usable_size(huge.hits), 4096u);
  EXPECT_STREQ(huge.hits[0].url, "a");

  // More categories announced than present end at those present.
  Hits many(doc("<n_hits>1</n_hits>", hit("<cat><id>5</id></cat><n_cats>2147483647</n_cats>")));
  ASSERT_EQ(many.n, 1);
  EXPECT_EQ(many.hits[0].cats.bits[0], 1u << 4);

  // Both outputs start with values that are not empty, so the checks show that the reader resets
  // them even when it refuses its arguments. That refusal is -3, apart from the -2 for bad text.
  fwsitefilterd_saved_hit* out = reinterpret_cast<fwsitefilterd_saved_hit*>(1);
  int n = 5;
  EXPECT_EQ(desempacota_www_sess(nullptr, 10, &out, &n), -3);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(desempacota_www_sess("<data/>", 0, &out, &n), -3);
  EXPECT_EQ(desempacota_www_sess("<data/>", 7, nullptr, &n), -3);
  EXPECT_EQ(empacota_www_sess(nullptr, &n, nullptr, 0), -3);
}

}  // namespace
