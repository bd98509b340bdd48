// The table-driven record engine and the typed list document, checked on the
// documents they write (xmllint, pure ASCII) and on hand-written documents.
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/recfield.h"
#include "records/engine/typedlist.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

void expect_valid_ascii(const std::string& doc) {
  for (unsigned char c : doc) ASSERT_LT(c, 0x80) << doc;
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

// ---- typed list ----

TEST(TypedList, NamesAAndBGiveSizeFiveAndTheirBase64) {
  char* list = make_list({"a", "b"});
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_list(&text, &len, 7, list), 0);
  std::string doc = take(text, len);
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\"?>\n<data><list><tipo>7</tipo><list_array>YQBiAAA=</list_array>"
            "<list_size>5</list_size></list></data>\n");
  EXPECT_EQ(static_cast<int>(doc.size()), len);
  expect_valid_ascii(doc);

  vki8 tipo = 0;
  char* back = nullptr;
  ASSERT_EQ(desempacota_list(doc.data(), len, &tipo, &back), 0);
  EXPECT_EQ(tipo, 7);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ent_list_size(back), 5);
  EXPECT_EQ(std::memcmp(back, "a\0b\0", 5), 0);
  rec_free(back);
  rec_free(list);
}

TEST(TypedList, NullListStillGivesADocumentAndReadsBackNull) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_list(&text, &len, -128, nullptr), 0);
  std::string doc = take(text, len);
  EXPECT_EQ(doc, "<?xml version=\"1.0\"?>\n<data><list><tipo>-128</tipo><list_size>0</list_size></list></data>\n");
  expect_valid_ascii(doc);
  vki8 tipo = 0;
  char* back = reinterpret_cast<char*>(1);
  ASSERT_EQ(desempacota_list(doc.data(), len, &tipo, &back), 0);
  EXPECT_EQ(tipo, -128);
  EXPECT_EQ(back, nullptr);
}

TEST(TypedList, ReaderRefusalsAndEmptyInput) {
  vki8 tipo = 5;
  char* list = nullptr;
  EXPECT_EQ(desempacota_list("x", 1, nullptr, &list), -3);
  EXPECT_EQ(desempacota_list("x", 1, &tipo, nullptr), -3);
  EXPECT_EQ(desempacota_list(nullptr, 0, &tipo, &list), 0);
  EXPECT_EQ(tipo, 0);
  EXPECT_EQ(desempacota_list("", 1, &tipo, &list), 0);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_list(nullptr, &len, 0, nullptr), -3);
  EXPECT_EQ(empacota_list(&text, nullptr, 0, nullptr), -3);

  struct Case {
    const char* doc;
    int rc;
  } cases[] = {
      {"<data><list><tipo>1</tipo><list_array>YQA=</list_array></list></data>", -5},  // no list_size
      {"<data><list><list_size>0</list_size></list></data>", -5},                     // no tipo
      {"<data><list><tipo>1</tipo><list_size>3</list_size></list></data>", -5},       // size without data
      {"<data><list><tipo>1</tipo><list_array>**</list_array><list_size>3</list_size></list></data>", -2},
      {"<data><list><tipo>abc</tipo><list_size>0</list_size></list></data>", -2},
      {"<data><list>", -2},
  };
  for (const Case& c : cases) {
    list = reinterpret_cast<char*>(1);
    EXPECT_EQ(desempacota_list(c.doc, static_cast<int>(std::strlen(c.doc)), &tipo, &list), c.rc) << c.doc;
    EXPECT_EQ(list, nullptr) << c.doc;
  }
}

TEST(TypedList, ListFromADocumentAlwaysEndsWithItsEmptyName) {
  // Three bytes and no terminator at all, and a size far beyond the data.
  const char* docs[] = {
      "<data><list><tipo>300</tipo><list_array>YWJj</list_array><list_size>3</list_size></list></data>",
      "<data><list><tipo>300</tipo><list_array>YWJj</list_array><list_size>2000000000</list_size></list></data>",
  };
  for (const char* d : docs) {
    vki8 tipo = 0;
    char* list = nullptr;
    ASSERT_EQ(desempacota_list(d, static_cast<int>(std::strlen(d)), &tipo, &list), 0);
    EXPECT_EQ(tipo, 44);  // 300 kept to the member's width
    EXPECT_STREQ(list, "abc");
    EXPECT_EQ(ent_list_size(list), 5);
    rec_free(list);
  }
}

// ---- a record with every kind of element ----

struct sub_rec {
  vku16 code;
  char label[12];
};

struct test_rec {
  char name[16];
  vki8 sbyte;
  vku8 ubyte;
  vku16 port;
  vki32 num;
  vku32 flags;
  vki64 big;
  vku64 serial;
  double ratio;
  vku8 week[7][24];
  char* ents;
  char* pool;
  vku8* cert;
  vki32 certlen;
  vku16 n_subs;
  sub_rec* subs;
  vku32 grp_a;
  char grp_b[8];
  test_rec* next;
};

constexpr RecField kSubFields[] = {
    RF_NUM(sub_rec, code, "code", RF_REQ, 0),
    RF_TEXT(sub_rec, label, "label", 0),
};
constexpr RecTable kSubTable = REC_TABLE(sub_rec, kSubFields);
const RecDocSpec kSubDoc{.collection = "subs", .item = "sub", .count_name = "n_sub", .rows = &kSubTable};

constexpr RecListSpec kEnts{"ents_size", RL_NULL_AS_ONE | RL_DATA_ALWAYS};
constexpr RecListSpec kPool{nullptr, RL_SIZE_OPTIONAL};
constexpr RecBytesSpec kCert = REC_BYTES_SPEC(test_rec, certlen, "certlen");
const RecEmbedSpec kSubs = REC_EMBED_SPEC(kSubDoc, test_rec, n_subs, RE_COUNT_FROM_DOC, 0);

const RecField kFields[] = {
    RF_TEXT(test_rec, name, "name", RF_REQ),      RF_NUM(test_rec, sbyte, "sbyte", 0, -1),
    RF_NUM(test_rec, ubyte, "ubyte", 0, 255),     RF_NUM(test_rec, port, "port", 0, 1812),
    RF_NUM(test_rec, num, "num", RF_REQ, 0),      RF_NUM(test_rec, flags, "flags", 0, 0),
    RF_NUM(test_rec, big, "big", 0, 0),           RF_NUM(test_rec, serial, "serial", 0, 0),
    RF_NUM(test_rec, ratio, "ratio", 0, 0),       RF_BLOCK(test_rec, week, "days", 0, 1),
    RF_ENTLIST(test_rec, ents, "ents", 0, kEnts), RF_ENTLIST(test_rec, pool, "pool", 0, kPool),
    RF_BYTES(test_rec, cert, "cert", 0, kCert),   RF_NUM(test_rec, certlen, "certlen", 0, 0),
    RF_NUM(test_rec, n_subs, "n_subs", 0, 0),     RF_EMBED(test_rec, subs, "subs", 0, kSubs),
    RF_NUM(test_rec, grp_a, "grp/a", 0, 9),       RF_TEXT(test_rec, grp_b, "grp/b", 0),
};
const RecTable kTable = REC_TABLE(test_rec, kFields);

const RecDocSpec kArray{.collection = "tests", .item = "test", .count_name = "n_test", .rows = &kTable};
const RecDocSpec kList{.collection = "tests",
                       .item = "test",
                       .count_name = "n_test",
                       .count_first = false,
                       .rows = &kTable,
                       .link_off = offsetof(test_rec, next)};

// Records are released through their table, whatever built them.
void release_test_recs(void* recs, int count, bool list) { rec_release(list ? &kList : &kArray, recs, count); }

void fill(test_rec* r, int i) {
  // i stays small; bounding it lets the compiler see the name fits its field.
  std::snprintf(r->name, sizeof(r->name), "r%d \xE9<&>", i % 100);
  r->sbyte = -5;
  r->ubyte = 200;
  r->port = 8080;
  r->num = -123456;
  r->flags = 0xFFFFFFFFu;
  r->big = -9000000000LL;
  r->serial = 18000000000000000000ULL;
  r->ratio = 2.5;
  std::memset(r->week, i + 1, sizeof(r->week));
  r->ents = i == 1 ? nullptr : make_list({"lan", "dmz"});
  r->pool = make_list({"pool"});
  r->certlen = 5;
  r->cert = make_buf(5);
  r->n_subs = 2;
  r->subs = static_cast<sub_rec*>(rec_calloc(2, sizeof(sub_rec)));
  r->subs[0].code = 7;
  std::strcpy(r->subs[1].label, "second");
  r->grp_a = 77;
  std::strcpy(r->grp_b, "b");
}

void expect_same(const test_rec& a, const test_rec& b) {
  EXPECT_STREQ(a.name, b.name);
  EXPECT_EQ(a.sbyte, b.sbyte);
  EXPECT_EQ(a.ubyte, b.ubyte);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.num, b.num);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.big, b.big);
  EXPECT_EQ(a.serial, b.serial);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(std::memcmp(a.week, b.week, sizeof(a.week)), 0);
  EXPECT_EQ(ent_list_size(b.ents), a.ents != nullptr ? ent_list_size(a.ents) : 1);  // NULL written as size 1
  EXPECT_EQ(ent_list_size(b.pool), ent_list_size(a.pool));
  ASSERT_EQ(b.certlen, a.certlen);
  EXPECT_EQ(std::memcmp(b.cert, a.cert, static_cast<size_t>(a.certlen)), 0);
  ASSERT_EQ(b.n_subs, a.n_subs);
  for (int i = 0; i < a.n_subs; i++) {
    EXPECT_EQ(b.subs[i].code, a.subs[i].code);
    EXPECT_STREQ(b.subs[i].label, a.subs[i].label);
  }
  EXPECT_EQ(b.grp_a, a.grp_a);
  EXPECT_STREQ(b.grp_b, a.grp_b);
}

test_rec* make_array(int n) {
  auto* a = static_cast<test_rec*>(rec_calloc(static_cast<size_t>(n), sizeof(test_rec)));
  for (int i = 0; i < n; i++) fill(&a[i], i);
  return a;
}

TEST(RecEngine, ArrayRoundTripWritesAValidAsciiDocument) {
  test_rec* in = make_array(3);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&kArray, &text, &len, in, 3, nullptr), 0);
  std::string doc = take(text, len);
  expect_valid_ascii(doc);
  EXPECT_NE(doc.find("<data><tests><n_test>3</n_test><test><name>r0 &#xE9;&lt;&amp;&gt;</name>"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<ratio>2.50000000</ratio>"), std::string::npos);
  EXPECT_NE(doc.find("<ents_size>1</ents_size><ents/>"), std::string::npos);  // the NULL list of item 1
  EXPECT_NE(doc.find("<grp><a>77</a><b>b</b></grp>"), std::string::npos);
  EXPECT_NE(doc.find("<n_subs>2</n_subs><subs><xml_version>1.0</xml_version><xml_data><data><subs><n_sub>2"),
            std::string::npos);

  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(rec_unpack(&kArray, doc.data(), len, &out, &n, nullptr), 0);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; i++) expect_same(in[i], static_cast<test_rec*>(out)[i]);
  release_test_recs(out, n, false);
  release_test_recs(in, 3, false);
}

TEST(RecEngine, LinkedListKeepsDocumentOrderAndCountsAfterTheItems) {
  test_rec* head = nullptr;
  for (int i = 2; i >= 0; i--) {
    test_rec* r = new_rec<test_rec>();
    fill(r, i);
    r->next = head;
    head = r;
  }
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&kList, &text, &len, head, 0, nullptr), 0);
  std::string doc = take(text, len);
  expect_valid_ascii(doc);
  EXPECT_NE(doc.find("</test><n_test>3</n_test></tests>"), std::string::npos);
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(rec_unpack(&kList, doc.data(), len, &out, &n, nullptr), 0);
  EXPECT_EQ(n, 3);
  int i = 0;
  for (test_rec *a = head, *b = static_cast<test_rec*>(out); a != nullptr; a = a->next, b = b->next, i++) {
    ASSERT_NE(b, nullptr);
    expect_same(*a, *b);
  }
  EXPECT_EQ(i, 3);
  release_test_recs(out, 0, true);
  release_test_recs(head, 0, true);
}

TEST(RecEngine, DefaultsForMissingOptionalElementsAndWidthOfNumbers) {
  const char* doc =
      "<data><tests><n_test>1</n_test><test><name>n</name><num>7</num><ubyte>300</ubyte><flags>-1</flags>"
      "<port></port><days>AQID</days></test></tests></data>";
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(rec_unpack(&kArray, doc, static_cast<int>(std::strlen(doc)), &out, &n, nullptr), 0);
  ASSERT_EQ(n, 1);
  auto* r = static_cast<test_rec*>(out);
  EXPECT_EQ(r->sbyte, -1);           // default
  EXPECT_EQ(r->ubyte, 44);           // 300 kept to 8 bits
  EXPECT_EQ(r->flags, 4294967295u);  // -1 into an unsigned 32-bit member
  EXPECT_EQ(r->port, 0);             // present but empty: stays zero
  EXPECT_EQ(r->grp_a, 9u);
  EXPECT_EQ(r->week[0][0], 1);
  EXPECT_EQ(r->week[0][2], 3);
  EXPECT_EQ(r->week[0][3], 0);  // short data: the rest is zero
  EXPECT_EQ(r->ents, nullptr);  // no size: no list
  EXPECT_EQ(r->pool, nullptr);
  EXPECT_EQ(r->cert, nullptr);
  EXPECT_EQ(r->subs, nullptr);
  EXPECT_EQ(r->n_subs, 0);
  release_test_recs(out, n, false);

  const char* no_days = "<data><tests><n_test>1</n_test><test><name>n</name><num>7</num></test></tests></data>";
  ASSERT_EQ(rec_unpack(&kArray, no_days, static_cast<int>(std::strlen(no_days)), &out, &n, nullptr), 0);
  r = static_cast<test_rec*>(out);
  for (auto& day : r->week)
    for (vku8 h : day) EXPECT_EQ(h, 1);
  release_test_recs(out, n, false);
}

TEST(RecEngine, BadDocumentsFailWithNothingLeftToTheCaller) {
  struct Case {
    const char* doc;
    int rc;
  } cases[] = {
      {"<data><tests><n_test>3</n_test><test><name>a</name><num>1</num></test>"
       "<test><name>b</name><num>1</num></test></tests></data>",
       -8},                                                                             // fewer items than the count
      {"<data><tests><n_test>-1</n_test></tests></data>", -2},                          // negative count
      {"<data><tests><n_test>abc</n_test></tests></data>", -2},                         // count not a number
      {"<data><tests></tests></data>", -5},                                             // no count
      {"<data><tests><n_test>1</n_test><test><num>1</num></test></tests></data>", -6},  // required text missing
      {"<data><tests><n_test>1</n_test><test><name>a</name><num>x</num></test></tests></data>", -2},
      {"<data><tests><n_test>1</n_test><test><name>a</name><num>1</num><certlen>9</certlen>"
       "<cert>AQID</cert></test></tests></data>",
       -2},  // a byte count beyond the data present
      {"<data><tests><n_test>1</n_test><test><name>a</name><num>1</num><subs><xml_version>1.0</xml_version>"
       "<xml_data><data><subs><n_sub>1</n_sub><sub/></subs></data></xml_data></subs></test></tests></data>",
       -6},  // an embedded document that does not unpack
      {"<data><tests><n_test>1</n_test><test><name>a</name><num>1</num><n_subs>1</n_subs></test></tests></data>",
       -5},  // a count whose embedded document is missing
      {"<data><tests><n_test>1</n_test>", -2},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    int n = 9;
    EXPECT_EQ(rec_unpack(&kArray, c.doc, static_cast<int>(std::strlen(c.doc)), &out, &n, nullptr), c.rc) << c.doc;
    EXPECT_EQ(out, nullptr) << c.doc;
    EXPECT_EQ(n, 0) << c.doc;
  }
}

TEST(RecEngine, EmptyInputAndCountZero) {
  void* out = reinterpret_cast<void*>(1);
  int n = 5;
  EXPECT_EQ(rec_unpack(&kArray, nullptr, 0, &out, &n, nullptr), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(rec_unpack(&kArray, "", 1, &out, &n, nullptr), 0);
  const char* zero = "<data><tests><n_test>0</n_test></tests></data>";
  EXPECT_EQ(rec_unpack(&kArray, zero, static_cast<int>(std::strlen(zero)), &out, &n, nullptr), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(rec_unpack(&kArray, zero, 10, nullptr, &n, nullptr), -3);

  char* text = reinterpret_cast<char*>(1);
  int len = 5;
  EXPECT_EQ(rec_pack(&kArray, &text, &len, nullptr, 3, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  test_rec r{};
  EXPECT_EQ(rec_pack(&kArray, &text, &len, &r, 0, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(rec_pack(&kArray, nullptr, &len, &r, 1, nullptr), -3);
}

TEST(RecEngine, TextTooLongForTheDocumentIsRefused) {
  struct big_rec {
    char text[9000];
  };
  static constexpr RecField f[] = {RF_TEXT(big_rec, text, "text", RF_REQ)};
  static constexpr RecTable t = REC_TABLE(big_rec, f);
  static const RecDocSpec spec{.collection = "bigs", .item = "big", .count_name = "n_big", .rows = &t};
  auto* r = new_rec<big_rec>();
  std::memset(r->text, 'a', 8191);  // 8191 characters and the terminator: fits
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(rec_pack(&spec, &text, &len, r, 1, nullptr), 0);
  RecDoc::_xmlFree(text);
  r->text[8191] = 'a';
  EXPECT_EQ(rec_pack(&spec, &text, &len, r, 1, nullptr), -4);
  EXPECT_EQ(text, nullptr);
  rec_free(r);
}

// ---- allocation failures at every step ----

unsigned long g_fail_at = 0;
bool fail_nth(unsigned long call) { return call != g_fail_at; }

TEST(RecEngine, AllocationFailureAtEveryStepLeavesNoLeakAndNoDoubleFree) {
  test_rec* in = make_array(3);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&kArray, &text, &len, in, 3, nullptr), 0);
  std::string doc = take(text, len);

  int failures = 0;
  for (g_fail_at = 1;; g_fail_at++) {
    void* out = nullptr;
    int n = 0;
    rec_set_alloc_hook(fail_nth);
    int rc = rec_unpack(&kArray, doc.data(), len, &out, &n, nullptr);
    rec_set_alloc_hook(nullptr);
    if (rc == 0) {
      release_test_recs(out, n, false);
      break;
    }
    EXPECT_EQ(rc, -4) << g_fail_at;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
    failures++;
  }
  EXPECT_GT(failures, 10);

  failures = 0;
  for (g_fail_at = 1;; g_fail_at++) {
    rec_set_alloc_hook(fail_nth);
    int rc = rec_pack(&kArray, &text, &len, in, 3, nullptr);
    rec_set_alloc_hook(nullptr);
    if (rc == 0) {
      EXPECT_EQ(take(text, len), doc);
      break;
    }
    EXPECT_EQ(rc, -4) << g_fail_at;
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0);
    failures++;
  }
  EXPECT_GT(failures, 5);
  release_test_recs(in, 3, false);

  const char* typed =
      "<data><list><tipo>1</tipo><list_array>YQBiAAA=</list_array><list_size>5</list_size></list></data>";
  for (g_fail_at = 1;; g_fail_at++) {
    vki8 tipo = 0;
    char* back = nullptr;
    rec_set_alloc_hook(fail_nth);
    int rc = desempacota_list(typed, static_cast<int>(std::strlen(typed)), &tipo, &back);
    rec_set_alloc_hook(nullptr);
    if (rc == 0) {
      EXPECT_EQ(ent_list_size(back), 5);
      rec_free(back);
      break;
    }
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(back, nullptr);
  }
}

}  // namespace

namespace {

TEST(RecEngine, DocumentsAreReadAsLatin1WhateverTheyDeclare) {
  const char* doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><tests><n_test>1</n_test><test><name>caf\xE9</name>"
      "<num>1</num><grp><b>&#x100;</b></grp></test></tests></data>";
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(rec_unpack(&kArray, doc, static_cast<int>(std::strlen(doc)), &out, &n, nullptr), 0);
  auto* r = static_cast<test_rec*>(out);
  EXPECT_STREQ(r->name, "caf\xE9");
  EXPECT_STREQ(r->grp_b, "");  // a character beyond Latin-1 cannot be given; optional, so empty
  release_test_recs(out, n, false);
}

}  // namespace

// ---- libxml2's own allocations failing at every step ----
//
// The record engine's allocator is not the only one along a pack: the
// document, its nodes, texts and the output buffer come from libxml2.
// Whichever of those allocations fails, the pack either succeeds with exactly
// the document it gives without failures, or fails with nothing handed to the
// caller; the leak checker and AddressSanitizer watch for what was forgotten
// or freed twice.  (An unpack of plain records makes libxml2 allocations only
// while parsing: reading values afterwards copies into the engine's own
// buffers, which the walk above already fails.  Parsing under failure is
// libxml2's own affair, and 2.9.14 can crash in xmlParseDocument there.)

namespace {

long g_xml_countdown = -1;  // libxml2 allocations left before one fails; -1: never

size_t g_xml_fail_size = 0;    // when set: an allocation of this size fails...
int g_xml_fail_size_skip = 0;  // ...once this many of that size have been served

bool xml_should_fail(size_t size) {
  if (g_xml_fail_size != 0 && size == g_xml_fail_size && g_xml_fail_size_skip-- == 0) {
    g_xml_fail_size = 0;
    return true;
  }
  return g_xml_countdown >= 0 && g_xml_countdown-- == 0;
}
void* xml_failing_malloc(size_t n) { return xml_should_fail(n) ? nullptr : std::malloc(n); }
void* xml_failing_realloc(void* p, size_t n) { return xml_should_fail(n) ? nullptr : std::realloc(p, n); }
char* xml_failing_strdup(const char* s) { return xml_should_fail(std::strlen(s) + 1) ? nullptr : strdup(s); }

class FailingLibxml {
 public:
  FailingLibxml() {
    xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
    xmlMemSetup(std::free, xml_failing_malloc, xml_failing_realloc, xml_failing_strdup);
  }
  ~FailingLibxml() {
    g_xml_countdown = -1;
    g_xml_fail_size = 0;
    xmlMemSetup(free_, malloc_, realloc_, strdup_);
  }
  FailingLibxml(const FailingLibxml&) = delete;
  FailingLibxml& operator=(const FailingLibxml&) = delete;

 private:
  xmlFreeFunc free_;
  xmlMallocFunc malloc_;
  xmlReallocFunc realloc_;
  xmlStrdupFunc strdup_;
};

constexpr long kXmlFailureSteps = 5000;  // far more than a three-record document needs

// Records without an embedded document, for a walk over the plain fields
// alone.
test_rec* make_plain_array(int n) {
  test_rec* a = make_array(n);
  for (int i = 0; i < n; i++) {
    rec_free(a[i].subs);
    a[i].subs = nullptr;
    a[i].n_subs = 0;
  }
  return a;
}

// Fails libxml2's n-th allocation along a pack of `in`, for every n, and
// checks what the caller is handed each time.
void walk_pack_failures(test_rec* in) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&kArray, &text, &len, in, 3, nullptr), 0);
  const std::string expected = take(text, len);

  FailingLibxml hook;
  long n = 0;
  for (; n < kXmlFailureSteps; ++n) {
    text = reinterpret_cast<char*>(1);
    len = -1;
    g_xml_countdown = n;
    int rc = rec_pack(&kArray, &text, &len, in, 3, nullptr);
    const bool failed_one = g_xml_countdown < 0;
    g_xml_countdown = -1;
    if (rc == 0) {
      EXPECT_EQ(take(text, len), expected) << "allocation " << n << " failed, yet the pack reported success";
      if (!failed_one) break;  // every allocation was served: the end of the walk
    } else {
      EXPECT_LT(rc, 0) << n;
      EXPECT_EQ(text, nullptr) << n;
      EXPECT_EQ(len, 0) << n;
    }
  }
  EXPECT_LT(n, kXmlFailureSteps);
  EXPECT_GT(n, 10);
}

TEST(RecEngine, LibxmlAllocationFailureAtEveryStepOfAPack) {
  test_rec* in = make_plain_array(3);
  walk_pack_failures(in);
  release_test_recs(in, 3, false);
}

// Embedding a document under allocation failure must not report success with
// an unnamed element, a lost version text or a partial copy, nor leak the
// rest of a failed copy.
TEST(RecEngine, LibxmlAllocationFailureAtEveryStepOfAPackWithEmbeddedDocuments) {
  test_rec* in = make_array(3);
  walk_pack_failures(in);
  release_test_recs(in, 3, false);
}

// Reading an optional embedded document starts with a new document of its
// own; when that cannot be had, the unpack fails instead of passing the
// records on without what the embedded document held.
TEST(RecEngine, EmbeddedDocumentThatCannotBeCopiedFailsTheUnpack) {
  test_rec* in = make_array(3);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&kArray, &text, &len, in, 3, nullptr), 0);
  const std::string doc = take(text, len);
  release_test_recs(in, 3, false);

  FailingLibxml hook;
  int rc = -1;
  RecDoc parsed(doc.data(), static_cast<int>(doc.size()), &rc);
  ASSERT_EQ(rc, 0);
  g_xml_fail_size = sizeof(xmlDoc);  // the first document made after the parse: the copy's
  rc = parsed.getTAGXML("/data/tests/test/subs", &text, &len);
  EXPECT_EQ(rc, REC_OUT_OF_MEMORY);
  EXPECT_EQ(g_xml_fail_size, 0u);

  // The same failure inside a whole unpack: the parse makes the first
  // document, the copy of the first record's embedded one the second.
  void* out = reinterpret_cast<void*>(1);
  int count = -1;
  g_xml_fail_size = sizeof(xmlDoc);
  g_xml_fail_size_skip = 1;
  rc = rec_unpack(&kArray, doc.data(), static_cast<int>(doc.size()), &out, &count, nullptr);
  EXPECT_EQ(g_xml_fail_size, 0u);
  EXPECT_EQ(rc, REC_OUT_OF_MEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0);
}

// Reading an embedded document copies it into a document of its own, so an
// unpack of records that carry one allocates in libxml2 after the parse too.
// A failed dump or a partial copy must fail the unpack, not read as an
// absent optional document.
TEST(RecEngine, LibxmlAllocationFailureAfterTheParseOfAnUnpackWithEmbeddedDocuments) {
  test_rec* in = make_array(3);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&kArray, &text, &len, in, 3, nullptr), 0);
  const std::string doc = take(text, len);

  FailingLibxml hook;
  // The walk starts after the allocations of the parse, counted on a warmed-up
  // parser; failures inside libxml2's parser are its own affair.
  long parse_allocs = 0;
  for (int round = 0; round < 2; ++round) {
    int rc = -1;
    g_xml_countdown = kXmlFailureSteps;
    RecDoc parsed(doc.data(), static_cast<int>(doc.size()), &rc);
    ASSERT_EQ(rc, 0);
    parse_allocs = kXmlFailureSteps - g_xml_countdown;
    g_xml_countdown = -1;
  }
  bool done = false;
  for (long n = parse_allocs; n < kXmlFailureSteps && !done; ++n) {
    void* out = reinterpret_cast<void*>(1);
    int count = -1;
    g_xml_countdown = n;
    int rc = rec_unpack(&kArray, doc.data(), static_cast<int>(doc.size()), &out, &count, nullptr);
    done = g_xml_countdown >= 0;
    g_xml_countdown = -1;
    if (rc == 0) {
      ASSERT_EQ(count, 3) << "allocation " << n;
      for (int i = 0; i < 3; i++) expect_same(in[i], static_cast<test_rec*>(out)[i]);
      release_test_recs(out, count, false);
    } else {
      EXPECT_EQ(out, nullptr) << n;
      EXPECT_EQ(count, 0) << n;
    }
  }
  EXPECT_TRUE(done);
  release_test_recs(in, 3, false);
}

TEST(TypedList, LibxmlAllocationFailureAtEveryStepOfAPack) {
  char* list = make_list({"a", "b", "a-longer-entity-name"});
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_list(&text, &len, 7, list), 0);
  const std::string expected = take(text, len);

  FailingLibxml hook;
  bool done = false;
  for (long n = 0; n < kXmlFailureSteps && !done; ++n) {
    text = reinterpret_cast<char*>(1);
    len = -1;
    g_xml_countdown = n;
    int rc = empacota_list(&text, &len, 7, list);
    done = g_xml_countdown >= 0;
    g_xml_countdown = -1;
    if (rc == 0) {
      EXPECT_EQ(take(text, len), expected) << "allocation " << n;
    } else {
      EXPECT_EQ(text, nullptr) << n;
      EXPECT_EQ(len, 0) << n;
    }
  }
  EXPECT_TRUE(done);
  rec_free(list);
}

}  // namespace
