// The plain gzip stream: what the writer leaves is what gzip and zcat read,
// and the reader takes back exactly that, refuses cut, damaged and
// oversized streams, and never reads past its bound.
#include "modules/common/clfwgzstream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "support/testroot.h"

namespace {

class GzStream : public ::testing::Test {
 protected:
  void SetUp() override { root.write("/data/.keep", ""); }
  std::string path(const char* name) const { return root / (std::string("/data/") + name); }
  // Loads with `bound`; the content, or the result code as text.
  std::string load(const char* name, size_t bound, int* rc) const {
    char* buf = nullptr;
    size_t len = 99;
    *rc = clfw_gzstream_load(path(name).c_str(), bound, &buf, &len);
    std::string out = buf != nullptr ? std::string(buf, len) : std::string();
    if (buf != nullptr) {
      EXPECT_EQ(buf[len], '\0');
    }
    if (*rc != CLFWGZS_OK || out.empty()) {
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(len, 0u);
    }
    std::free(buf);
    return out;
  }
  TestRoot root;
};

// The content as gzip would compress it, for files the writer did not make.
std::string gzip_of(const std::string& content) {
  std::string out;
  run_tool({"gzip", "-c"}, &out, &content);
  return out;
}

TEST_F(GzStream, WrittenStreamsAreWhatGzipReadsAndReadBackWhole) {
  std::string random(100000, '\0');
  for (size_t i = 0; i < random.size(); i++) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string contents[] = {"", "x", std::string(4096, 'a'), std::string(4097, 'b'), random};
  for (const std::string& c : contents) {
    SCOPED_TRACE(c.size());
    ASSERT_EQ(clfw_gzstream_save(path("f.gz").c_str(), c.data(), c.size(), 0640, -1, -1), CLFWGZS_OK);
    EXPECT_EQ(run_tool({"gzip", "-t", path("f.gz")}), 0);
    std::string zcat;
    EXPECT_EQ(run_tool({"zcat", path("f.gz")}, &zcat), 0);
    EXPECT_EQ(zcat, c);
    int rc = 0;
    EXPECT_EQ(load("f.gz", 1 << 20, &rc), c);
    EXPECT_EQ(rc, CLFWGZS_OK);
  }
  struct stat st {};
  ASSERT_EQ(stat(path("f.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A file of gzip's own reads the same.
  root.write("/data/g.gz", gzip_of(random));
  int rc = 0;
  EXPECT_EQ(load("g.gz", 1 << 20, &rc), random);
}

TEST_F(GzStream, ReaderRefusesCutDamagedAndOversizedStreams) {
  const std::string doc(5000, 'd');
  const std::string gz = gzip_of(doc);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_data = gz;
  bad_data[gz.size() / 2] ^= 0x5a;
  const std::string bomb = gzip_of(std::string(8 << 20, '\0'));
  struct Case {
    const char* what;
    std::string file;
    size_t bound;
    int rc;
  } cases[] = {
      {"exactly the bound", gz, 5000, CLFWGZS_OK},
      {"one byte past the bound", gz, 4999, CLFWGZS_TOO_LARGE},
      {"inflates to 8 MiB", bomb, 1 << 20, CLFWGZS_TOO_LARGE},
      {"cut in the data", gz.substr(0, gz.size() / 2), 1 << 20, CLFWGZS_READ},
      {"cut in the trailer", gz.substr(0, gz.size() - 3), 1 << 20, CLFWGZS_READ},
      {"bad CRC", bad_crc, 1 << 20, CLFWGZS_READ},
      {"damaged data", bad_data, 1 << 20, CLFWGZS_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write("/data/c.gz", c.file);
    int rc = 0;
    const std::string got = load("c.gz", c.bound, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == CLFWGZS_OK) {
      EXPECT_EQ(got, doc);
    }
  }
  int rc = 0;
  load("none.gz", 100, &rc);
  EXPECT_EQ(rc, CLFWGZS_MISSING);
}

TEST_F(GzStream, SaveSetsModeAndOwnerOrLeavesTheOldFile) {
  ASSERT_EQ(clfw_gzstream_save(path("o.gz").c_str(), "old", 3, 0600, -1, -1), CLFWGZS_OK);
  ASSERT_EQ(clfw_gzstream_save(path("o.gz").c_str(), "new", 3, 0660, 0, 1), CLFWGZS_OK);
  struct stat st {};
  ASSERT_EQ(stat(path("o.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 1u);
  // No directory for the temporary file: nothing is made.
  EXPECT_EQ(clfw_gzstream_save((root / "/nodir/o.gz").c_str(), "x", 1, 0600, -1, -1), CLFWGZS_OPEN);
  EXPECT_EQ(clfw_gzstream_save(path("o.gz").c_str(), nullptr, 4, 0600, -1, -1), CLFWGZS_OPEN);
  int rc = 0;
  EXPECT_EQ(load("o.gz", 100, &rc), "new");
}

}  // namespace
