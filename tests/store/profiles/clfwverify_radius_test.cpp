// The RADIUS group files and their bundle, on real files of a fresh root;
// the change is recorded in fwledgerd's stand-in.
#include "store/profiles/clfwverify_radius.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "profsupport.h"

namespace {

using namespace proffix;

// Lays out one bundle record: the content length, then the id, each a 32-bit number in network
// byte order, then the raw content with no terminator. rec(1, "alice\nbob\n") is 8 + 10 = 18
// bytes.
std::string rec(vku32 id, const std::string& content) {
  vku32 h[2] = {htonl(static_cast<vku32>(content.size())), htonl(id)};
  return std::string(reinterpret_cast<const char*>(h), 8) + content;
}

std::string group_file(vku32 id) {
  return std::string(kRadiusGroupDir) + "/" + kRadiusGroupPrefix + std::to_string(id);
}

// The records of a bundle as (id, content), in any order.
std::set<std::pair<vku32, std::string>> records(const char* b, int len) {
  std::set<std::pair<vku32, std::string>> out;
  // The lambda captures nothing and reaches the set through arg. The string is built from the
  // record's length because the content has no terminator.
  auto add = [](const RadiusGroupRec& r, void* arg) {
    static_cast<std::set<std::pair<vku32, std::string>>*>(arg)->emplace(r.id, std::string(r.content, r.len));
    return 0;
  };
  EXPECT_EQ(clfwverify_radius_walk(b, static_cast<size_t>(len), true, add, &out), 0);
  return out;
}

class RadiusGroups : public StoreTest {
 protected:
  // A missing file also reads as an empty string, so a test of an empty group must check exists()
  // as well.
  std::string read(vku32 id) {
    std::ifstream f(root / group_file(id), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(vku32 id) { return std::filesystem::exists(root / group_file(id)); }
};

TEST_F(RadiusGroups, ABundleWrittenIsReadBack) {
  // Group 9 is on disk but not in the bundle. It must survive the save, as the writer leaves
  // groups the bundle does not name alone.
  root.write(group_file(9), "kept\n");
  const std::string bundle = rec(1, "alice\nbob\n") + rec(300, "");
  ASSERT_EQ(bundle.size(), 8u + 10 + 8);
  ASSERT_EQ(fw_grava_todos_grupos_radius(bundle.data(), static_cast<int>(bundle.size()), static_cast<int>(lock)), 0);
  EXPECT_EQ(read(1), "alice\nbob\n");
  EXPECT_TRUE(exists(300));
  EXPECT_EQ(read(300), "");
  struct stat st;
  ASSERT_EQ(stat((root / group_file(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(logged(CONFL_RADIUS_GROUPS));

  char* all = nullptr;
  int len = 0;
  ASSERT_EQ(fw_recebe_todos_grupos_radius(&all, &len), 0);
  // Group 1 takes 8 + 10 bytes, the empty group 300 its 8-byte header, and group 9 takes 8 + 5: 39
  // in all.
  EXPECT_EQ(len, 8 + 10 + 8 + 8 + 5);
  using Set = std::set<std::pair<vku32, std::string>>;
  EXPECT_EQ(records(all, len), (Set{{1, "alice\nbob\n"}, {300, ""}, {9, "kept\n"}}));
  std::free(all);

  char* one = nullptr;
  ASSERT_EQ(fw_recebe_grupos_radius(&one, &len, 1), 0);
  // The reader of a single group puts two bytes before the content, here 0 and 1 for group 1 with
  // the high byte first, and no length.
  ASSERT_EQ(len, 2 + 10);
  EXPECT_EQ(std::string(one, 2), std::string("\0\1", 2));
  EXPECT_EQ(std::string(one + 2, 10), "alice\nbob\n");
  std::free(one);
  // A group without a file reads as empty.
  ASSERT_EQ(fw_recebe_grupos_radius(&one, &len, 77), 0);
  EXPECT_EQ(len, 2);
  std::free(one);
}

TEST_F(RadiusGroups, AMalformedBundleWritesNothing) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"last length one byte over", ""},
      {"header cut short", rec(1, "x") + std::string(5, '\0')},
      {"id above 65535", rec(1, "x") + rec(70000, "y")},
  };
  // The second record claims 3 bytes where 2 remain.
  cases[0].bytes = rec(1, "alice\nbob\n") + rec(2, "abc").substr(0, 10);
  for (const Case& c : cases) {
    EXPECT_EQ(fw_grava_todos_grupos_radius(c.bytes.data(), static_cast<int>(c.bytes.size()), static_cast<int>(lock)),
              -1)
        << c.what;
    // Each bundle starts with a good record for group 1, so a missing file 1 shows that the whole
    // bundle is checked before the first write.
    EXPECT_FALSE(exists(1)) << c.what;
  }
  EXPECT_FALSE(logged(CONFL_RADIUS_GROUPS));
}

TEST_F(RadiusGroups, BundleReadFailures) {
  // The junk start values show that the reader resets both outputs. A directory without group
  // files is a success with no buffer.
  char* b = reinterpret_cast<char*>(0x1);
  int len = 3;
  ASSERT_EQ(fw_recebe_todos_grupos_radius(&b, &len), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(len, 0);
  struct Case {
    const char* what;
    std::string file;
    int rc;
  } cases[] = {
      {"no digits", "/vekmar/config/firewall/fwaaad_users_x", -3},
      {"id 70000", "/vekmar/config/firewall/fwaaad_users_70000", -3},
  };
  for (const Case& c : cases) {
    root.write(c.file, "u\n");
    EXPECT_EQ(fw_recebe_todos_grupos_radius(&b, &len), c.rc) << c.what;
    EXPECT_EQ(b, nullptr) << c.what;
    // Removed before the next case, or this bad name could cause the next failure too.
    std::filesystem::remove(root / c.file);
  }
  root.write(group_file(4), "u\n");
  ASSERT_EQ(chmod((root / group_file(4)).c_str(), 0), 0);
  // Root can read a file whatever its mode, so the -4 is expected just for an ordinary user.
  if (geteuid() != 0) {
    EXPECT_EQ(fw_recebe_todos_grupos_radius(&b, &len), -4);
  }
  std::filesystem::remove_all(root / kRadiusGroupDir);
  EXPECT_EQ(fw_recebe_todos_grupos_radius(&b, &len), -1);
}

}  // namespace
