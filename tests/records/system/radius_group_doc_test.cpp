// The RADIUS group documents: one group and a list of groups, the byte size
// of a user's group names, and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/system/radius_group.h"
#include "sysdoc_support.h"

namespace {

// A user's groups are one block of names, each ended by a zero, with one more zero after the last.
// The size is passed in because strlen would stop at the first name. The block comes from
// rec_calloc so that libera_radius_group can release it with the group.
char* names_list(const char* bytes, size_t n) {
  char* l = static_cast<char*>(rec_calloc(1, n));
  std::memcpy(l, bytes, n);
  return l;
}

// A group owning its users, released as callers release it.
struct Group {
  fw_radius_group g{};
  Group(unsigned short id, int n) {
    g.id = id;
    g.nUsers = n;
    // With no users the pointer stays null, which is the form the packers accept for a count of 0.
    if (n > 0) g.users = static_cast<fw_radius_user*>(rec_calloc(static_cast<size_t>(n), sizeof(fw_radius_user)));
    // The name holds the group's id and the user's index, such as "user12.1", so a user that lands
    // in the wrong group is noticed.
    for (int i = 0; i < n; i++) std::snprintf(g.users[i].name, sizeof(g.users[i].name), "user%d.%d", id, i);
  }
  ~Group() { libera_radius_group(&g); }
};

// Packs a single group that must be accepted, for tests that go on to look at the text.
std::string pack_one(const fw_radius_group* g) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_groups(&text, &len, g), 0);
  return take_text(text, len);
}

std::string pack_list(const fw_radius_group* g, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_groupses(&text, &len, g, n), 0);
  return take_text(text, len);
}

// The ASSERT lines leave only this helper, not the test that called it. They stop it before it
// indexes users that are not there.
void expect_same(const fw_radius_group& a, const fw_radius_group& b) {
  EXPECT_EQ(a.id, b.id);
  ASSERT_EQ(a.nUsers, b.nUsers);
  for (int i = 0; i < a.nUsers; i++) {
    EXPECT_STREQ(a.users[i].name, b.users[i].name);
    // A null list and an empty one are different results, so both sides must agree before the
    // bytes are compared.
    ASSERT_EQ(a.users[i].groups == nullptr, b.users[i].groups == nullptr);
    if (a.users[i].groups == nullptr) continue;
    // Adds up the names until it meets the closing zero: "abc" brings n to 4 and "def" to 8. The
    // comparison takes n + 1 = 9 bytes, closing zero included.
    size_t n = 0;
    while (a.users[i].groups[n] != '\0') n += std::strlen(a.users[i].groups + n) + 1;
    EXPECT_EQ(std::memcmp(a.users[i].groups, b.users[i].groups, n + 1), 0);
  }
}

TEST(RadiusGroupDoc, OneGroupRoundTripAndGroupsLength) {
  Group g(12, 2);
  // Four bytes for each name with its zero, plus the closing one the literal adds, make the 9
  // expected in groups_length. The first user keeps a null list.
  g.g.users[1].groups = names_list("abc\0def\0", 9);
  std::string doc = pack_one(&g.g);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<groups_length>9</groups_length>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<groups_length>0</groups_length>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<groups/>"), std::string::npos) << doc;  // a user without a list
  fw_radius_group* back = nullptr;
  ASSERT_EQ(desempacota_groups(doc.c_str(), doc_len(doc), &back), 0);
  ASSERT_NE(back, nullptr);
  expect_same(g.g, *back);
  // Packing what was read gives the same text, so the null list did not turn into an empty one on
  // the way.
  EXPECT_EQ(pack_one(back), doc);
  // Releases what the group owns and resets its fields, but not the group itself. It can still be
  // read below and needs its own free.
  libera_radius_group(back);
  EXPECT_EQ(back->users, nullptr);
  EXPECT_EQ(back->nUsers, 0);
  std::free(back);
}

TEST(RadiusGroupDoc, NoUsersNoUsersElement) {
  Group g(3, 0);
  std::string doc = pack_one(&g.g);
  expect_sound_doc(doc);
  EXPECT_EQ(doc.find("<users"), std::string::npos) << doc;
  fw_radius_group* back = nullptr;
  ASSERT_EQ(desempacota_groups(doc.c_str(), doc_len(doc), &back), 0);
  EXPECT_EQ(back->id, 3);
  EXPECT_EQ(back->users, nullptr);
  // Without users there is nothing inside the group to release.
  std::free(back);
}

TEST(RadiusGroupDoc, BadGroupsFailWithNothingLeft) {
  // A complete user. Placed before a broken one, it makes the reader fail when it already has a
  // good user behind it.
  const std::string user = "<user><name>u</name><groups_length>2</groups_length><groups>YQA=</groups></user>";
  auto doc = [](const std::string& inner) { return "<data><group>" + inner + "</group></data>"; };
  // A count of two thousand million is answered like any other shortfall, with -8. A negative
  // count gives -2, a missing id -5 and a user without a required element -6. A list that cannot
  // be decoded is no failure: it reads as empty.
  struct Case {
    const char* what;
    std::string doc;
    int rc;  // 1: reads, with the user's list below
    const char* first_list;
  } cases[] = {
      {"one user", doc("<id>1</id><nUsers>1</nUsers><users>" + user + "</users>"), 1, "a"},
      {"undecodable list",
       doc("<id>1</id><nUsers>1</nUsers><users><user><name>u</name><groups_length>4</groups_length>"
           "<groups>!!!</groups></user></users>"),
       1, ""},
      {"fewer users than said", doc("<id>1</id><nUsers>2</nUsers><users>" + user + "</users>"), -8, nullptr},
      {"huge count", doc("<id>1</id><nUsers>2000000000</nUsers><users>" + user + "</users>"), -8, nullptr},
      {"negative count", doc("<id>1</id><nUsers>-1</nUsers>"), -2, nullptr},
      {"no id", doc("<nUsers>0</nUsers>"), -5, nullptr},
      {"user without name",
       doc("<id>1</id><nUsers>2</nUsers><users>" + user + "<user><groups_length>0</groups_length></user></users>"), -6,
       nullptr},
      {"user without length", doc("<id>1</id><nUsers>2</nUsers><users>" + user + "<user><name>v</name></user></users>"),
       -6, nullptr},
  };
  for (const Case& c : cases) {
    // Not null on entry, so the null expected after a failure has to come from the reader.
    fw_radius_group* back = reinterpret_cast<fw_radius_group*>(1);
    int rc = desempacota_groups(c.doc.c_str(), doc_len(c.doc), &back);
    if (c.rc != 1) {
      EXPECT_EQ(rc, c.rc) << c.what;
      EXPECT_EQ(back, nullptr) << c.what;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.what;
    ASSERT_EQ(back->nUsers, 1) << c.what;
    // Even the undecodable list must be a real, empty block and not null, or the string comparison
    // below could not be made.
    ASSERT_NE(back->users[0].groups, nullptr) << c.what;
    EXPECT_STREQ(back->users[0].groups, c.first_list) << c.what;
    libera_radius_group(back);
    std::free(back);
  }
  fw_radius_group* back = nullptr;
  // Empty input is a success without a group, unlike a null place for the result, which is
  // refused.
  EXPECT_EQ(desempacota_groups(nullptr, 0, &back), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(desempacota_groups("<data/>", 7, nullptr), -3);
}

TEST(RadiusGroupDoc, GroupListKeepsEachGroupsUsers) {
  Group a(1, 1), b(2, 2);
  a.g.users[0].groups = names_list("x\0", 3);
  b.g.users[1].groups = names_list("staff\0ops\0", 11);
  // These copies share the user pointers with a and b, which remain the owners, so the array
  // itself must not be released.
  fw_radius_group both[2] = {a.g, b.g};
  std::string doc = pack_list(both, 2);
  expect_sound_doc(doc);
  fw_radius_group* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_groupses(doc.c_str(), doc_len(doc), &back, &n), 0);
  ASSERT_EQ(n, 2);
  expect_same(a.g, back[0]);
  expect_same(b.g, back[1]);
  EXPECT_EQ(pack_list(back, n), doc);
  // Each group gives up its own users first. The groups themselves are one array and go with a
  // single free.
  for (int i = 0; i < n; i++) libera_radius_group(&back[i]);
  std::free(back);

  // The second case has a sound first group, so the whole list is dropped when a later group
  // fails.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
  } bad[] = {
      {"no group", "<data><groups/></data>", -5},
      {"second group short of users",
       "<data><groups><group><id>1</id><nUsers>0</nUsers></group><group><id>2</id><nUsers>1</nUsers></group>"
       "</groups></data>",
       -8},
      {"not a document", "<data><groups>", -2},
  };
  for (const Case& c : bad) {
    back = reinterpret_cast<fw_radius_group*>(1);
    // The count is checked as well as the pointer: a stale 7 beside a null array would lead a
    // caller to index it.
    n = 7;
    EXPECT_EQ(desempacota_groupses(c.doc.c_str(), doc_len(c.doc), &back, &n), c.rc) << c.what;
    EXPECT_EQ(back, nullptr) << c.what;
    EXPECT_EQ(n, 0) << c.what;
  }
  char* text = nullptr;
  int len = 0;
  // A null array is refused only when the count says something is in it. With a count of 0 there
  // is nothing to pack, and the call succeeds without text.
  EXPECT_EQ(empacota_groupses(&text, &len, nullptr, 1), -3);
  EXPECT_EQ(empacota_groupses(&text, &len, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
}

// A count that does not describe the users would give a document that does
// not read back: the packers refuse it.
TEST(RadiusGroupDoc, PackersRefuseCountsWithoutUsers) {
  // -1 cannot be a count, and 2 promises users that the null pointer does not have.
  for (int n : {-1, 2}) {
    // The first group is sound and the faulty one comes second, so the list packer has to refuse
    // after a group it could write.
    fw_radius_group g[2] = {{1, 0, nullptr}, {2, n, nullptr}};
    char* text = reinterpret_cast<char*>(1);
    int len = 5;
    EXPECT_EQ(empacota_groups(&text, &len, &g[1]), -3) << n;
    EXPECT_EQ(text, nullptr) << n;
    EXPECT_EQ(len, 0) << n;
    EXPECT_EQ(empacota_groupses(&text, &len, g, 2), -3) << n;
    EXPECT_EQ(text, nullptr) << n;
  }
}

}  // namespace
