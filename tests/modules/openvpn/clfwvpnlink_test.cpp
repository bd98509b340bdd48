// The OpenVPN directory archive: what create_openvpn_dir_zip writes, read
// back with unzip; and what replace_openvpn_conf_dir installs or refuses,
// with archives crafted member by member.
#include "modules/openvpn/clfwvpnlink.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

struct Member {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // the Unix mode stored in the external attributes
};

// Writes an archive "made by" Unix, so the modes count.
void craft(const std::string& path, const std::vector<Member>& members) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const Member& m : members) {
    zip_fileinfo zi{};
    zi.external_fa = static_cast<uLong>(m.mode) << 16;
    ASSERT_EQ(zipOpenNewFileInZip4_64(zf, m.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                      0, 3 << 8, 0, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, m.data.data(), static_cast<unsigned>(m.data.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

std::vector<std::string> names_by_unzip(const std::string& archive) {
  std::string out;
  EXPECT_EQ(run_tool({"unzip", "-Z1", archive}, &out), 0);
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

class OpenvpnDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "/tmp");  // both there on every system
    fs::create_directories(root / "/etc");
  }
  std::string zip() const { return root / OPENVPN_CONF_ZIP; }
  TestRoot root;
};

TEST_F(OpenvpnDir, ArchiveHoldsTheRegularFilesUnderOpenvpn) {
  root.write("/etc/openvpn/site1/site1.conf", "dev tunsite1\n");
  root.write("/etc/openvpn/site1/static.key", "key\n");
  root.write("/etc/openvpn/.empty", "");
  fs::create_directories(root / "/etc/openvpn/emptydir");
  fs::create_symlink("/etc/shadow", root / "/etc/openvpn/link");
  root.write("/tmp/openvpn_conf.zip", "an old archive");
  ASSERT_EQ(create_openvpn_dir_zip(), 0);
  EXPECT_EQ(run_tool({"unzip", "-tq", zip()}), 0);
  EXPECT_EQ(names_by_unzip(zip()),
            (std::vector<std::string>{"openvpn/.empty", "openvpn/site1/site1.conf", "openvpn/site1/static.key"}));
}

TEST_F(OpenvpnDir, MissingDirectoryIsNotAdded) { EXPECT_EQ(create_openvpn_dir_zip(), 2); }

// Made here, installed elsewhere: the tree comes back as it was, the old one
// and the marker go, and so does the archive.
TEST_F(OpenvpnDir, ReplaceInstallsTheArchivedTree) {
  root.write("/etc/openvpn/site1/site1.conf", "dev tunsite1\n");
  root.write("/etc/openvpn/.empty", "");
  ASSERT_EQ(create_openvpn_dir_zip(), 0);
  fs::remove_all(root / "/etc/openvpn");
  root.write("/etc/openvpn/other/other.conf", "stale\n");
  ASSERT_EQ(replace_openvpn_conf_dir(zip().c_str()), 0);
  EXPECT_EQ(root.read("/etc/openvpn/site1/site1.conf"), "dev tunsite1\n");
  EXPECT_FALSE(fs::exists(root / "/etc/openvpn/other"));
  EXPECT_FALSE(fs::exists(root / OPENVPN_EMPTY_MARK));
  EXPECT_FALSE(fs::exists(root / OPENVPN_OLD_DIR));
  EXPECT_FALSE(fs::exists(zip()));
  // No staging directory is left beside it.
  for (const auto& e : fs::directory_iterator(root / "/etc")) EXPECT_TRUE(e.path().filename() == "openvpn") << e.path();
}

// An archive from another member may name anything; only regular files and
// directories under openvpn/ are installed, else nothing is.
TEST_F(OpenvpnDir, ReplaceRefusesMembersOutsideOrOfOtherKinds) {
  const std::vector<std::vector<Member>> refused = {
      {{"openvpn/a.conf", "x"}, {"shadow", "root::0:0\n"}},
      {{"openvpn/../shadow", "x"}},
      {{"/etc/shadow", "x"}},
      {{"openvpnx/a.conf", "x"}},
      {{"openvpn/a.conf", "x"}, {"openvpn/link", "/etc/shadow", 0120777}},
      {{"openvpn/fifo", "", 010644}},
      {},
  };
  for (size_t i = 0; i < refused.size(); i++) {
    root.write("/etc/openvpn/keep.conf", "kept\n");
    craft(zip(), refused[i]);
    EXPECT_EQ(replace_openvpn_conf_dir(zip().c_str()), 2) << i;
    EXPECT_EQ(root.read("/etc/openvpn/keep.conf"), "kept\n") << i;
    EXPECT_FALSE(fs::exists(root / "/etc/shadow")) << i;
    EXPECT_FALSE(fs::exists(root / "/etc/openvpn/a.conf")) << i;
    EXPECT_FALSE(fs::exists(zip())) << i;
  }
  EXPECT_EQ(replace_openvpn_conf_dir(zip().c_str()), 1);
}

TEST_F(OpenvpnDir, ReplaceAcceptsDirectoryMembers) {
  craft(zip(), {{"openvpn/", "", 040755}, {"openvpn/s/", "", 040755}, {"openvpn/s/s.conf", "y\n"}});
  ASSERT_EQ(replace_openvpn_conf_dir(zip().c_str()), 0);
  EXPECT_EQ(root.read("/etc/openvpn/s/s.conf"), "y\n");
}

}  // namespace
