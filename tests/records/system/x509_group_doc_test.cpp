// The pseudo-group document: round trip, groups skipped without a name or
// an authority, filters left empty.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/x509_group.h"
#include "sysdoc_support.h"

namespace {

// Owns the array that desempacota_pseudo_groups hands back and frees it at scope end, also when a
// failed ASSERT leaves the test early. Keep it a plain local: a copy would share recs and free it
// twice.
struct Unpacked {
  fw_x509_group_ca* recs = nullptr;
  // Starts at -1 so that a count of 0 can only come from the unpacker.
  int n = -1;
  int rc;
  explicit Unpacked(const std::string& doc) { rc = desempacota_pseudo_groups(doc.c_str(), doc_len(doc), &recs, &n); }
  ~Unpacked() { std::free(recs); }
};

// Uses EXPECT because gtest's fatal ASSERT macros need a function returning void; a failed pack is
// reported and the test goes on.
std::string pack(const fw_x509_group_ca* recs, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_pseudo_groups(&text, &len, recs, n), 0);
  return take_text(text, len);
}

std::string group(const std::string& inner) { return "<group>" + inner + "</group>"; }
std::string doc_of(const std::string& groups) { return "<data><pseudo-groups>" + groups + "</pseudo-groups></data>"; }

TEST(PseudoGroupDoc, RoundTripOfEveryField) {
  // The zeroed records matter for the memcmp below, which also compares the bytes behind the end
  // of each text.
  fw_x509_group_ca g[2] = {};
  std::snprintf(g[0].nome, sizeof(g[0].nome), "engineering");
  g[0].group.id = 65535;
  // The characters & < > have to be escaped in XML, so this name and "R&D" exercise both
  // directions of the escaping.
  std::snprintf(g[0].group.name, sizeof(g[0].group.name), "Ana & <Bo>");
  std::snprintf(g[0].group.email, sizeof(g[0].group.email), "ana@example.com");
  std::snprintf(g[0].group.company, sizeof(g[0].group.company), "Example");
  std::snprintf(g[0].group.dep, sizeof(g[0].group.dep), "R&D");
  std::snprintf(g[0].group.city, sizeof(g[0].group.city), "Porto");
  std::snprintf(g[0].group.state, sizeof(g[0].group.state), "Norte");
  std::snprintf(g[0].group.country, sizeof(g[0].group.country), "PT");
  // Apart from its id this group has no filter set, so empty filters take part in the round trip
  // too.
  std::snprintf(g[1].nome, sizeof(g[1].nome), "all of ca 7");
  g[1].group.id = 7;
  std::string doc = pack(g, 2);
  expect_sound_doc(doc);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 2);
  EXPECT_EQ(std::memcmp(u.recs, g, sizeof(g)), 0);
  EXPECT_EQ(pack(u.recs, u.n), doc);
}

TEST(PseudoGroupDoc, GroupsWithoutNameOrAuthorityAreSkipped) {
  const std::string full = group("<nome>a</nome><group><id>1</id><city>X</city></group>");
  const std::string third = group("<nome>c</nome><group><id>3</id></group>");
  // n is the number of groups kept and last the nome of the final one, null where none is kept.
  struct Case {
    const char* what;
    std::string doc;
    int n;
    const char* last;
  } cases[] = {
      {"second without nome", doc_of(full + group("<group><id>2</id></group>") + third), 2, "c"},
      {"second without id", doc_of(full + group("<nome>b</nome><group><city>Y</city></group>") + third), 2, "c"},
      {"second without filter", doc_of(full + group("<nome>b</nome>") + third), 2, "c"},
      {"only the first", doc_of(full + group("") + group("<nome>z</nome>")), 1, "a"},
      {"none readable", doc_of(group("") + group("<nome>z</nome>")), 0, nullptr},
      {"no groups", doc_of(""), 0, nullptr},
      {"no collection", "<data/>", 0, nullptr},
  };
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    ASSERT_EQ(u.rc, 0) << c.what;
    ASSERT_EQ(u.n, c.n) << c.what;
    // With nothing kept there is no array at all, so the record checks below would read through
    // null.
    if (c.n == 0) {
      EXPECT_EQ(u.recs, nullptr) << c.what;
      continue;
    }
    EXPECT_STREQ(u.recs[0].nome, "a") << c.what;
    EXPECT_STREQ(u.recs[0].group.city, "X") << c.what;
    // With n = 2 this is recs[1], which must be "c": the skipped middle group leaves no gap.
    EXPECT_STREQ(u.recs[c.n - 1].nome, c.last) << c.what;
  }
}

TEST(PseudoGroupDoc, OnlyNameAndAuthorityLeaveEveryFilterEmpty) {
  Unpacked u(doc_of(group("<nome>ca only</nome><group><id>9</id></group>")));
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 1);
  fw_x509_group want{};
  want.id = 9;
  EXPECT_EQ(std::memcmp(&u.recs[0].group, &want, sizeof(want)), 0);
}

TEST(PseudoGroupDoc, LongTextsAreCutAndBadCallsRefused) {
  std::string long_name(300, 'n');
  Unpacked u(doc_of(group("<nome>" + long_name + "</nome><group><id>1</id><country>PORTUGAL</country></group>")));
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 1);
  // The 300 letters are cut to fill the field, with one byte left for the terminator.
  EXPECT_EQ(std::strlen(u.recs[0].nome), sizeof(u.recs[0].nome) - 1);
  EXPECT_EQ(std::strlen(u.recs[0].group.country), 3u);

  // A non-null marker, never read through, shows that the packer itself sets the output to null.
  char* text = reinterpret_cast<char*>(1);
  int len = 5;
  // Null records are refused only when the count claims some; with a count of 0 the call succeeds
  // and gives no text.
  EXPECT_EQ(empacota_pseudo_groups(&text, &len, nullptr, 2), -3);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_pseudo_groups(&text, &len, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  fw_x509_group_ca* recs = nullptr;
  int n = 0;
  // The six characters open an element that is never closed, so parsing fails.
  EXPECT_EQ(desempacota_pseudo_groups("<data>", 6, &recs, &n), -2);
  EXPECT_EQ(recs, nullptr);
  EXPECT_EQ(desempacota_pseudo_groups(nullptr, 0, &recs, &n), 0);
  EXPECT_EQ(desempacota_pseudo_groups("<data/>", 7, nullptr, &n), -3);
}

}  // namespace
