// The captive-portal and single-sign-on settings as fwpersonad reads them:
// documents stored in gzip containers under a test root, read into their
// records, with the defaults when nothing is stored and clean failures for
// damaged files and documents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/captive_portal/clfwcaptive_portal.h"
#include "modules/xsg/clfwxsg.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "support/testroot.h"

namespace {

// Puts doc, wrapped in a gzip container, where vk_root_path maps sys_path, so the TestRoot has to
// be alive when this runs. A failed ASSERT_EQ leaves only this helper, and the calling test
// carries on.
void store(TestRoot& root, const char* sys_path, const std::string& doc) {
  root.write(sys_path, "");
  const std::string path = vk_root_path(sys_path);
  ASSERT_EQ(save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, doc.data(), static_cast<int>(doc.size())), 0);
}

// Copies the C array into strings so that lists compare by value. With n at 0 arr is not touched,
// so the null pointer of an empty list is fine.
std::vector<std::string> names(char** arr, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(arr[i]);
  return out;
}

// Both are longer than the fields they are stored into, so a load has to cut them.
const std::string k40(40, 'p');
const std::string k50(50, 'n');

TEST(CaptivePortalConf, ReadsTheStoredDocumentCuttingTextsToTheirFields) {
  TestRoot root;
  store(root, kCaptivePortalFile,
        "<?xml version=\"1.0\"?><data><hosts_ents><ent><name>portal</name></ent></hosts_ents>"
        "<url>portal.example</url><timeout>-5</timeout><password>" +
            k40 +
            "</password><default_acl>guests</default_acl><oauth_acl>social</oauth_acl>"
            "<auth_ents><ent><name>radius1</name></ent><ent><name>" +
            k50 + "</name></ent></auth_ents></data>");
  fwcaptive_portal_conf c;
  ASSERT_EQ(clfwcaptive_portal_load_conf(&c), CLFWWLP_OK);
  EXPECT_EQ(names(c.hosts_ents, c.n_hosts_ents), std::vector<std::string>{"portal"});
  EXPECT_STREQ(c.url, "portal.example");
  // The timeout is signed and the loader keeps a negative value as it is.
  EXPECT_EQ(c.timeout, -5);
  // Of the 40 characters 31 are kept, followed by the terminator.
  EXPECT_EQ(std::string(c.password), k40.substr(0, 31));
  EXPECT_STREQ(c.default_acl, "guests");
  EXPECT_STREQ(c.oauth_acl, "social");
  // List names are cut one by one: the 50-character name keeps 36, while radius1 stays whole. The
  // parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(names(c.auth_ents, c.n_auth_ents), (std::vector<std::string>{"radius1", k50.substr(0, 36)}));
  fwwlp_conf_release(&c);
  // Release resets pointers and counts besides freeing, which is why the record may still be read
  // here.
  EXPECT_EQ(c.auth_ents, nullptr);
  EXPECT_EQ(c.n_auth_ents, 0);
  EXPECT_EQ(c.n_hosts_ents, 0);
}

TEST(XsgConf, ReadsTheStoredDocument) {
  TestRoot root;
  store(root, kXsgFile,
        "<data><enable>1</enable><password>s</password><timeout>600</timeout><default_acl>sso</default_acl>"
        "<ip>sso-host</ip><auth_ents><ent><name>ldap1</name></ent></auth_ents></data>");
  fwxsg x;
  ASSERT_EQ(clfwxsg_load_conf(&x), 0);
  EXPECT_EQ(x.enable, 1);
  EXPECT_EQ(x.timeout, 600);
  EXPECT_STREQ(x.default_acl, "sso");
  EXPECT_STREQ(x.ip, "sso-host");
  EXPECT_EQ(names(x.auth_ents, x.n_auth_ents), std::vector<std::string>{"ldap1"});
  clfwxsg_release(&x);
  EXPECT_EQ(x.auth_ents, nullptr);
}

// Nothing stored is the all-zero record; an empty list has no array.
TEST(ServiceConf, NothingStoredAndEmptyListsGiveZeroRecords) {
  TestRoot root;
  // Left uninitialised on purpose: memcmp compares whole records, so a field the loader did not
  // clear would show up.
  fwcaptive_portal_conf c;
  fwxsg x;
  const fwcaptive_portal_conf zc{};
  const fwxsg zx{};
  ASSERT_EQ(clfwcaptive_portal_load_conf(&c), CLFWWLP_OK);
  EXPECT_EQ(std::memcmp(&c, &zc, sizeof c), 0);
  ASSERT_EQ(clfwxsg_load_conf(&x), 0);
  EXPECT_EQ(std::memcmp(&x, &zx, sizeof x), 0);

  // Covers both spellings of an empty list, the self-closed element and the open and close pair.
  // The timeout is absent and must read as 0.
  store(root, kCaptivePortalFile, "<data><hosts_ents/><url>u</url><auth_ents></auth_ents></data>");
  ASSERT_EQ(clfwcaptive_portal_load_conf(&c), CLFWWLP_OK);
  EXPECT_EQ(c.hosts_ents, nullptr);
  EXPECT_EQ(c.n_hosts_ents, 0);
  EXPECT_EQ(c.auth_ents, nullptr);
  EXPECT_STREQ(c.url, "u");
  EXPECT_EQ(c.timeout, 0);
}

// Damaged containers, documents that do not parse and numbers that are not
// numbers each give their code and an empty record.
TEST(ServiceConf, DamagedFilesAndDocumentsFailCleanly) {
  struct Case {
    const char* what;
    // A std::string with an explicit length keeps the zero bytes of the cut gzip header; taken as
    // a plain literal it would end after three bytes.
    std::string doc;  // stored in a container, unless raw
    bool raw;
    // The two loaders number the same failure differently, so each row carries a code for each.
    int wlp_rc;
    int xsg_rc;
  } cases[] = {
      {"cut gzip stream", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), true, CLFWWLP_LOAD, -2},
      {"not well formed", "<data><timeout>5</data>", false, CLFWWLP_UNPACK, -4},
      {"timeout not a number", "<data><timeout>5x</timeout><enable>1</enable></data>", false, CLFWWLP_UNPACK, -4},
      {"timeout beyond 32 bits", "<data><timeout>99999999999</timeout></data>", false, CLFWWLP_UNPACK, -4},
  };
  for (const Case& k : cases) {
    // A new root for each case keeps one case's files from reaching the next.
    TestRoot root;
    for (const char* f : {kCaptivePortalFile, kXsgFile}) {
      // Raw bytes break the container itself; the other documents get a sound container, so the
      // failure comes from unpacking.
      if (k.raw)
        root.write(f, k.doc);
      else
        store(root, f, k.doc);
    }
    fwcaptive_portal_conf c;
    fwxsg x;
    EXPECT_EQ(clfwcaptive_portal_load_conf(&c), k.wlp_rc) << k.what;
    EXPECT_EQ(c.auth_ents, nullptr) << k.what;
    // In the 5x case the leading digit must not survive as a timeout of 5.
    EXPECT_EQ(c.timeout, 0) << k.what;
    EXPECT_EQ(clfwxsg_load_conf(&x), k.xsg_rc) << k.what;
    EXPECT_EQ(x.auth_ents, nullptr) << k.what;
    EXPECT_EQ(x.timeout, 0) << k.what;
  }
  EXPECT_EQ(clfwcaptive_portal_load_conf(nullptr), CLFWWLP_NULL_ARG);
  EXPECT_EQ(clfwxsg_load_conf(nullptr), -1);
}

}  // namespace
