// The user-code document: round trips, the lenient reader, and a table of
// 50,000 codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/system/user_code.h"
#include "sysdoc_support.h"

namespace {

struct Unpacked {
  clfwverify_user_code* recs = nullptr;
  int n = -1;
  int rc;
  explicit Unpacked(const std::string& doc) { rc = desempacota_user_codes(doc.c_str(), doc_len(doc), &recs, &n); }
  ~Unpacked() { std::free(recs); }
};

std::string pack(const clfwverify_user_code* recs, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_user_codes(&text, &len, recs, n), 0);
  return take_text(text, len);
}

std::vector<clfwverify_user_code> make_codes(int n) {
  std::vector<clfwverify_user_code> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    std::snprintf(v[i].username, sizeof(v[i].username), "user%06d", i);
    std::snprintf(v[i].authenticator, sizeof(v[i].authenticator), "ldap%d", i % 3);
    std::snprintf(v[i].group, sizeof(v[i].group), "group %d", i % 7);
    v[i].first_logon = 1700000000 + i;
    v[i].code = static_cast<vku32>(i + 1);
  }
  return v;
}

TEST(UserCodeDoc, RoundTripIncludingRawTexts) {
  std::vector<clfwverify_user_code> v = make_codes(3);
  std::memset(v[0].username, 'u', sizeof(v[0].username));  // raw from a peer: no terminator
  std::snprintf(v[1].username, sizeof(v[1].username), "**IP**_0a000001");
  std::memset(v[1].authenticator, 0, sizeof(v[1].authenticator));
  std::string doc = pack(v.data(), 3);
  expect_sound_doc(doc);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 3);
  v[0].username[63] = '\0';
  EXPECT_EQ(std::memcmp(u.recs, v.data(), 3 * sizeof(clfwverify_user_code)), 0);
  EXPECT_EQ(pack(u.recs, u.n), doc);
}

TEST(UserCodeDoc, LenientReader) {
  const std::string item = "<user_code><username>a</username><code>5</code></user_code>";
  struct Case {
    const char* what;
    std::string doc;
    int n;
  } cases[] = {
      {"three said, two there",
       "<data><user_codes><n_user_codes>3</n_user_codes>" + item + item + "</user_codes></data>", 2},
      {"no count", "<data><user_codes>" + item + "</user_codes></data>", 0},
      {"bad count", "<data><user_codes><n_user_codes>many</n_user_codes>" + item + "</user_codes></data>", 0},
      {"count 0", "<data><user_codes><n_user_codes>0</n_user_codes>" + item + "</user_codes></data>", 0},
      {"item without code",
       "<data><user_codes><n_user_codes>1</n_user_codes><user_code><group>g</group></user_code></user_codes></data>",
       1},
  };
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    ASSERT_EQ(u.rc, 0) << c.what;
    ASSERT_EQ(u.n, c.n) << c.what;
    if (c.n == 0) {
      EXPECT_EQ(u.recs, nullptr) << c.what;
    }
  }
  Unpacked no_code(cases[4].doc);
  EXPECT_EQ(no_code.recs[0].code, 0u);
  EXPECT_STREQ(no_code.recs[0].group, "g");
  clfwverify_user_code* recs = nullptr;
  int n = 0;
  EXPECT_EQ(desempacota_user_codes(nullptr, 5, &recs, &n), -3);
  EXPECT_EQ(desempacota_user_codes("<data/>", 0, &recs, &n), -3);
  EXPECT_EQ(desempacota_user_codes("<data>", 6, &recs, &n), -2);
  EXPECT_EQ(recs, nullptr);
}

TEST(UserCodeDoc, EmptyTableStillADocument) {
  std::string doc = pack(nullptr, 0);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<n_user_codes>0</n_user_codes>"), std::string::npos);
  Unpacked u(doc);
  EXPECT_EQ(u.rc, 0);
  EXPECT_EQ(u.n, 0);
}

TEST(UserCodeDoc, FiftyThousandCodes) {
  std::vector<clfwverify_user_code> v = make_codes(50000);
  std::string doc = pack(v.data(), 50000);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 50000);
  EXPECT_EQ(std::memcmp(u.recs, v.data(), v.size() * sizeof(clfwverify_user_code)), 0);
}

}  // namespace
