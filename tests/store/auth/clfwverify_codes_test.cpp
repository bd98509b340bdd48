// user_codes.tab's reader on the files it may meet; its writer's output is
// checked with gzip and xmllint by the saver's tests (tests/personad).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "support/testroot.h"

namespace {

TEST(UserCodesFile, ReaderResultsForWhatMayLieOnDisk) {
  TestRoot root;
  std::filesystem::create_directories(root / "/vekmar/config/firewall");
  const std::string path = root / CLFWVERIFY_CODES_FILE;
  const std::string doc =
      "<data><user_codes><n_user_codes>1</n_user_codes><user_code><username>u</username>"
      "<code>12</code></user_code></user_codes></data>";
  struct Case {
    const char* what;
    std::function<void()> make;
    int rc;
    int count;
  };
  const Case cases[] = {
      {"no file", [&] { std::filesystem::remove(path); }, 0, 0},
      {"a document",
       [&] { ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, doc.data(), int(doc.size())), 0); }, 0,
       1},
      {"not a document", [&] { ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, "<data", 5), 0); }, 1,
       0},
      {"cut gzip", [&] { root.write(CLFWVERIFY_CODES_FILE, "\x1f\x8b\x08"); }, -2, 0},
  };
  for (const Case& c : cases) {
    c.make();
    clfwverify_user_code* recs = reinterpret_cast<clfwverify_user_code*>(1);
    int n = -1;
    EXPECT_EQ(clfwverify_load_codes(&recs, &n), c.rc) << c.what;
    EXPECT_EQ(n, c.count) << c.what;
    if (c.count > 0) {
      ASSERT_NE(recs, nullptr);
      EXPECT_STREQ(recs[0].username, "u");
      EXPECT_EQ(recs[0].code, 12u);
    } else {
      EXPECT_EQ(recs, nullptr) << c.what;
    }
    std::free(recs);
  }
}

}  // namespace
