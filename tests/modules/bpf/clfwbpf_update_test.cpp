// The signature update package: built here as the updater ships it (the two
// filter files in the encrypted file form, zipped), rewritten, and checked
// with unzip and zipinfo.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/bpf/clfwbpf.h"
#include "runtime/crypto/fwbff.h"
#include "runtime/sys/vkroot.h"
#include "runtime/zip/vkzip.h"
#include "support/testroot.h"

namespace {

constexpr const char* kKey = "update-key";

// Builds packages below the sandbox root and offers the checks made on them. The package is always
// read back with outside tools or as raw bytes, so the code under test is not its own witness.
class UpdatePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "/var/spool/firewall");
    std::filesystem::create_directories(root / "/vekmar/config/firewall");
    std::filesystem::create_directories(root / "/tmp/pkg");
  }

  // The package with each (name, plain content) enciphered under `key`, and
  // each entry dated from its file.
  void make(const std::vector<std::pair<std::string, std::string>>& entries, const char* key = kKey) {
    bool ok = false;
    ZipFile z(pkg.c_str(), &ok);
    ASSERT_TRUE(ok);
    int minute = 10;
    for (const auto& [name, plain] : entries) {
      const std::string f = root / ("/tmp/pkg/" + name);
      ASSERT_EQ(
          save_encrypted_file(f.c_str(), (f + ".tmp").c_str(), 0600, plain.data(), static_cast<int>(plain.size()), key),
          0);
      // 2024-03-05 at a minute of its own, so each entry's date is told apart.
      struct tm t {};
      // struct tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
      t.tm_year = 124;
      t.tm_mon = 2;
      t.tm_mday = 5;
      t.tm_hour = 10;
      // The first entry is dated 10:10, the second 10:11 and so on, in the order given.
      t.tm_min = minute++;
      // An even number of seconds, since a zip entry's date is kept in steps of two seconds and an
      // odd one would not come back the same.
      t.tm_sec = 30;
      // Lets mktime work out daylight saving, so the local time stays as set.
      t.tm_isdst = -1;
      const timeval tv[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
      ASSERT_EQ(utimes(f.c_str(), tv), 0);
      ASSERT_EQ(z.addToZip(f.c_str(), name.c_str()), 0);
    }
    // endZip reports success with 1, unlike addToZip with its 0.
    ASSERT_EQ(z.endZip(), 1);
  }

  std::string bytes() const { return root.read("/var/spool/firewall/update.zip"); }

  // zipinfo's decimal date of the entry, "yyyymmdd.hhmmss".
  std::string date_of(const std::string& name) const {
    std::string out;
    EXPECT_EQ(run_tool({"zipinfo", "-T", pkg, name}, &out), 0);
    // Looks for a word of 15 characters with a dot after the eighth, such as 20240305.101030. If
    // there is none the result is empty.
    std::istringstream in(out);
    std::string w, last;
    while (in >> w)
      if (w.size() == 15 && w[8] == '.') last = w;
    return last;
  }

  bool leftovers() const {
    return std::filesystem::exists(root / CLFWBPF_UPDATE_ZIP_TEMP) ||
           std::filesystem::exists(root / CLFWBPF_UPDATE_ENTRY_TEMP);
  }

  TestRoot root;
  // Initialised from root, so it must stay declared after it.
  const std::string pkg = root / "/var/spool/firewall/update.zip";
};

// The dates are first compared with fixed values, so the later check against d_app and d_ids
// cannot pass on two empty strings. The second content is 5003 bytes long, and the package holds a
// third entry besides the two filter files.
TEST_F(UpdatePackage, BothFilterFilesAreRewrittenPlainWithTheirDates) {
  const std::string app = "<filters>app</filters>", ids = std::string(5000, 'i') + "ids";
  make({{CLFWBPF_UPDATE_FILTERS, app}, {CLFWBPF_UPDATE_IDS_FILTERS, ids}, {"readme.txt", "other"}});
  const std::string d_app = date_of(CLFWBPF_UPDATE_FILTERS), d_ids = date_of(CLFWBPF_UPDATE_IDS_FILTERS);
  ASSERT_EQ(d_app, "20240305.101030");
  ASSERT_EQ(d_ids, "20240305.101130");

  ASSERT_EQ(clfwbpf_decrypt_updates(pkg.c_str(), kKey), 0);
  EXPECT_EQ(run_tool({"unzip", "-tq", pkg}), 0);
  std::string out;
  ASSERT_EQ(run_tool({"unzip", "-p", pkg, CLFWBPF_UPDATE_FILTERS}, &out), 0);
  EXPECT_EQ(out, app);
  ASSERT_EQ(run_tool({"unzip", "-p", pkg, CLFWBPF_UPDATE_IDS_FILTERS}, &out), 0);
  EXPECT_EQ(out, ids);
  EXPECT_EQ(date_of(CLFWBPF_UPDATE_FILTERS), d_app);
  EXPECT_EQ(date_of(CLFWBPF_UPDATE_IDS_FILTERS), d_ids);
  EXPECT_FALSE(leftovers());
}

// Each failure must leave the package the same byte for byte and both temporary files gone. A
// package lacking either filter file gives -13, and one enciphered under another key gives -5.
TEST_F(UpdatePackage, AFailingPackageStaysAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* key;
    int code;
  };
  const Case cases[] = {
      {"no IDS filters", {{CLFWBPF_UPDATE_FILTERS, "a"}}, kKey, -13},
      {"no application filters", {{CLFWBPF_UPDATE_IDS_FILTERS, "b"}}, kKey, -13},
      {"another key", {{CLFWBPF_UPDATE_FILTERS, "a"}, {CLFWBPF_UPDATE_IDS_FILTERS, "b"}}, "other-key", -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.entries, c.key);
    const std::string before = bytes();
    EXPECT_EQ(clfwbpf_decrypt_updates(pkg.c_str(), kKey), c.code);
    EXPECT_EQ(bytes(), before);
    EXPECT_FALSE(leftovers());
  }
  // A file that is no archive and a file that does not exist give the same code.
  root.write("/var/spool/firewall/update.zip", "not a zip archive");
  EXPECT_EQ(clfwbpf_decrypt_updates(pkg.c_str(), kKey), -11);
  EXPECT_EQ(clfwbpf_decrypt_updates((root / "/var/spool/firewall/none.zip").c_str(), kKey), -11);
}

TEST_F(UpdatePackage, AnEntryOverTheLimitIsRefusedBeforeItIsWritten) {
  // Written with the zip library directly, because the content need not be enciphered: the size is
  // refused before that matters. Zeros compress so well that the package itself stays small.
  zipFile zf = zipOpen64(pkg.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  zip_fileinfo zi{};
  for (const char* name : {CLFWBPF_UPDATE_FILTERS, CLFWBPF_UPDATE_IDS_FILTERS}) {
    ASSERT_EQ(zipOpenNewFileInZip64(zf, name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0), ZIP_OK);
    const std::string zeros(1 << 20, '\0');
    // The loop runs while done is no more than the limit, so the entry always ends up larger than
    // it, by 1 MiB at most.
    for (vku64 done = 0; done <= CLFWBPF_UPDATE_MAX_ENTRY; done += zeros.size())
      ASSERT_EQ(zipWriteInFileInZip(zf, zeros.data(), static_cast<unsigned>(zeros.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  const std::string before = bytes();
  // -4 and not the -5 of a wrong key, though this content was never enciphered: the size is judged
  // first.
  EXPECT_EQ(clfwbpf_decrypt_updates(pkg.c_str(), kKey), -4);
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(leftovers());
}

TEST_F(UpdatePackage, EntryDataIsLookedUpByTheLastPathComponent) {
  make({{CLFWBPF_UPDATE_FILTERS, "a"}});
  unz_file_info64 info[2] = {};
  // Only the part after the last slash is looked up; the directory does not have to exist.
  const char* found[] = {"/anywhere/bpf_vk_filters_610.dat"};
  EXPECT_EQ(clfwbf_get_file_info(pkg.c_str(), info, found, 1), 0);
  // The zip library gives the full year here, not the years since 1900 used in struct tm.
  EXPECT_EQ(info[0].tmu_date.tm_year, 2024u);
  EXPECT_EQ(info[0].tmu_date.tm_min, 10u);
  const char* no_slash[] = {"bpf_vk_filters_610.dat"};
  EXPECT_EQ(clfwbf_get_file_info(pkg.c_str(), info, no_slash, 1), -2);
  // The second name differs from the stored one only in case and is not found, and one missing
  // name is enough to fail the whole call.
  const char* missing[] = {"/x/bpf_vk_filters_610.dat", "/x/BPF_VK_FILTERS_610.DAT"};
  EXPECT_EQ(clfwbf_get_file_info(pkg.c_str(), info, missing, 2), -3);
  EXPECT_EQ(clfwbf_get_file_info((root / "/none.zip").c_str(), info, found, 1), -1);
}

}  // namespace
