// Zip archives: what compactZipDir writes is checked with unzip and zipinfo,
// archives from zip and from Python's zipfile are extracted, and hostile
// member names and planted symbolic links are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "runtime/zip/vkzip.h"
#include "support/testroot.h"

namespace fs = std::filesystem;

namespace {

// Python's zipfile writes whatever names it is given, dated 2001-02-03
// 04:05:06; a name ending in '/' is a directory member.  "stored:" in front
// of a name keeps its data uncompressed.
void make_zip(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& members,
              const std::string& comment = "") {
  static const char kScript[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = sys.argv[2].encode()
    for i in range(3, len(sys.argv), 2):
        name, data = sys.argv[i], sys.argv[i + 1]
        method = zipfile.ZIP_DEFLATED
        if name.startswith('stored:'):
            name, method = name[7:], zipfile.ZIP_STORED
        info = zipfile.ZipInfo(name, (2001, 2, 3, 4, 5, 6))
        info.compress_type = method
        z.writestr(info, data)
)";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript, archive, comment};
  for (const auto& [name, data] : members) {
    argv.push_back(name);
    argv.push_back(data);
  }
  ASSERT_EQ(run_tool(argv), 0);
}

void set_mtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

time_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

time_t local_time(int year, int mon, int day, int h, int m, int s) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t);
}

class ZipTest : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return root / rel; }
  // Extraction needs its base directory to exist.
  int extract(const std::string& archive, const std::string& base, int options = 0) {
    fs::create_directories(base);
    bool ok = false;
    UnZipFile uz(archive.c_str(), &ok);
    EXPECT_TRUE(ok);
    return uz.extractZip(options, base.c_str());
  }
  TestRoot root;
};

TEST_F(ZipTest, CompactDirIsReadByUnzipAndExtractsWithDates) {
  root.write("/etc/openvpn/server.conf", "port 1194\n");
  root.write("/etc/openvpn/ta.key", std::string(2000, 'k'));
  root.write("/etc/openvpn/sub/ca.crt", "-----BEGIN CERTIFICATE-----\n");
  fs::create_symlink(p("/etc/openvpn/server.conf"), p("/etc/openvpn/link.conf"));  // passed over
  const time_t when = local_time(2019, 7, 14, 10, 20, 30);
  for (const char* f : {"/etc/openvpn/server.conf", "/etc/openvpn/ta.key", "/etc/openvpn/sub/ca.crt"})
    set_mtime(p(f), when);

  std::string archive = p("/tmp/ovpn.zip");
  fs::create_directories(p("/tmp"));
  void* ctx = nullptr;
  ASSERT_EQ(initZipCtx(&ctx, archive.c_str()), 0);
  EXPECT_EQ(compactZipDir(ctx, p("/etc/openvpn").c_str(), "openvpn"), 0);
  EXPECT_EQ(endZipFileWrapper(ctx), 0);
  EXPECT_EQ(deleteZipFileWrapper(ctx), 0);
  EXPECT_EQ(mode_of(archive) & 0007, 0u);

  EXPECT_EQ(run_tool({"unzip", "-t", "-q", archive}), 0);
  std::string names;
  ASSERT_EQ(run_tool({"zipinfo", "-1", archive}, &names), 0);
  std::vector<std::string> listed;
  for (size_t a = 0, b; (b = names.find('\n', a)) != std::string::npos; a = b + 1)
    listed.push_back(names.substr(a, b - a));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"openvpn/server.conf", "openvpn/sub/ca.crt", "openvpn/ta.key"}));

  fs::create_directories(p("/restore"));
  ASSERT_EQ(unzipFileWrapper(archive.c_str(), p("/restore/").c_str(), 0), 0);
  for (const char* f : {"/server.conf", "/ta.key", "/sub/ca.crt"}) {
    std::string back = p(std::string("/restore/openvpn") + f);
    EXPECT_EQ(root.read(std::string("/restore/openvpn") + f), root.read(std::string("/etc/openvpn") + f));
    EXPECT_EQ(mtime_of(back), when) << f;
    EXPECT_EQ(mode_of(back) & 0007, 0u) << f;
  }
  EXPECT_FALSE(fs::exists(p("/restore/openvpn/link.conf")));
}

TEST_F(ZipTest, ArchiveFromZipExtractsWithItsDates) {
  root.write("/src/a.txt", "alpha");
  root.write("/src/d/b.txt", "beta");
  const time_t when = local_time(2010, 6, 15, 12, 34, 56);
  set_mtime(p("/src/a.txt"), when);
  set_mtime(p("/src/d/b.txt"), when + 3600);
  std::string archive = p("/in.zip");
  ASSERT_EQ(run_tool({"zip", "-r", "-q", archive, p("/src")}), 0);

  fs::create_directories(p("/x"));
  ASSERT_EQ(unzipFileWrapper(archive.c_str(), p("/x/").c_str(), 0), 0);
  std::string tree = p("/x") + p("/src");  // zip keeps the path, less its leading '/'
  EXPECT_EQ(root.read("/x" + p("/src/a.txt")), "alpha");
  EXPECT_EQ(root.read("/x" + p("/src/d/b.txt")), "beta");
  EXPECT_EQ(mtime_of(tree + "/a.txt"), when);
  EXPECT_EQ(mtime_of(tree + "/d/b.txt"), when + 3600);
}

// Every path under `dir` with its kind and, for files and links, what they
// hold: a refused extraction must leave this exactly as it was.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string entry = e.path().string();
    if (e.is_symlink())
      entry += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      entry += " = " + std::to_string(e.file_size());
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string& path) {
  std::string out;
  run_tool({"cat", path}, &out);
  return out;
}

TEST_F(ZipTest, HostileNamesAndPlantedLinksAreRefused) {
  root.write("/outside/file.txt", "original");
  fs::create_directories(p("/out"));
  fs::create_directory_symlink(p("/outside"), p("/out/dirlink"));
  fs::create_symlink(p("/outside/file.txt"), p("/out/filelink"));
  fs::create_symlink(p("/outside/new.txt"), p("/out/dangling"));
  struct Case {
    const char* member;
    const char* must_not_exist;
  } cases[] = {
      {"../evil", "/evil"},
      {"a/../../evil", "/evil"},
      {"..\\evil", "/out/..\\evil"},
      {"/etc/passwd", "/etc/passwd"},
      {"\\etc\\passwd", "/out/\\etc\\passwd"},
      {"dirlink/x.txt", "/outside/x.txt"},
      {"dirlink/sub/x.txt", "/outside/sub"},
      {"dangling", "/outside/new.txt"},
  };
  const std::string real_passwd = slurp("/etc/passwd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    make_zip(p("/evil.zip"), {{c.member, "pwned"}});
    const std::vector<std::string> before = tree_of(root.path());
    EXPECT_EQ(extract(p("/evil.zip"), p("/out/")), -13);
    EXPECT_EQ(unzipFileWrapper(p("/evil.zip").c_str(), p("/out/").c_str(), 0), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p(c.must_not_exist))));
    EXPECT_EQ(tree_of(root.path()), before);  // nothing written anywhere, inside the target or out of it
    EXPECT_EQ(slurp("/etc/passwd"), real_passwd);
  }
  // A hostile member after a harmless one: the harmless one may land in the
  // target, the hostile one nowhere.
  make_zip(p("/evil.zip"), {{"fine.txt", "ok"}, {"../evil", "pwned"}, {"dirlink/late.txt", "pwned"}});
  EXPECT_EQ(extract(p("/evil.zip"), p("/out/")), -13);
  EXPECT_FALSE(fs::exists(p("/evil")));
  EXPECT_FALSE(fs::exists(p("/outside/late.txt")));
  fs::remove(p("/out/fine.txt"));
  make_zip(p("/evil.zip"), {{"filelink", "pwned"}});
  EXPECT_EQ(extract(p("/evil.zip"), p("/out/")), -13);
  EXPECT_EQ(root.read("/outside/file.txt"), "original");
  EXPECT_TRUE(fs::is_symlink(p("/out/filelink")));
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/outside")), fs::directory_iterator()), 1);
}

TEST_F(ZipTest, KeepExistingAndJunkPaths) {
  std::string archive = p("/m.zip");
  make_zip(archive, {{"a/b/c.txt", "new"}, {"d/", ""}});
  root.write("/keep/a/b/c.txt", "old", 0640);
  const time_t old_time = local_time(2005, 1, 1, 0, 0, 0);
  set_mtime(p("/keep/a/b/c.txt"), old_time);

  EXPECT_EQ(extract(archive, p("/keep/"), VKZIP_KEEP_EXISTING), 0);
  EXPECT_EQ(root.read("/keep/a/b/c.txt"), "old");
  EXPECT_EQ(mtime_of(p("/keep/a/b/c.txt")), old_time);
  EXPECT_TRUE(fs::is_directory(p("/keep/d")));

  EXPECT_EQ(extract(archive, p("/keep/"), 0), 0);
  EXPECT_EQ(root.read("/keep/a/b/c.txt"), "new");
  EXPECT_EQ(mtime_of(p("/keep/a/b/c.txt")), local_time(2001, 2, 3, 4, 5, 6));
  EXPECT_EQ(mode_of(p("/keep/a/b/c.txt")), 0640u);

  fs::create_directories(p("/junk"));
  EXPECT_EQ(extract(archive, p("/junk/"), VKZIP_JUNK_PATHS), 0);
  EXPECT_EQ(root.read("/junk/c.txt"), "new");
  EXPECT_FALSE(fs::exists(p("/junk/a")));
  EXPECT_FALSE(fs::exists(p("/junk/d")));
}

TEST_F(ZipTest, WriterResultsAndReaderQueries) {
  std::string archive = p("/w.zip");
  root.write("/f.txt", "0123456789");
  root.write("/w.zip", "an older file readable by all", 0644);
  bool ok = false;
  {
    ZipFile zf(archive.c_str(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(zf.addToZip(p("/missing").c_str(), "missing"), -2);
    EXPECT_EQ(zf.addToZip(p("/f.txt").c_str(), "dir/f.txt"), 0);
    EXPECT_EQ(zf.addToZip(p("/f.txt").c_str(), "F.TXT"), 0);
    EXPECT_EQ(zf.addToZip(nullptr), -1);
    EXPECT_EQ(zf.endZip("the comment"), 1);
    EXPECT_EQ(zf.endZip(), 1);
    EXPECT_EQ(zf.addToZip(p("/f.txt").c_str(), "late"), -1);
  }
  EXPECT_EQ(mode_of(archive), 0640u);  // replaced, and no longer readable by others
  ZipFile none(nullptr, &ok);
  EXPECT_FALSE(ok);

  UnZipFile uz(archive.c_str(), &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> names;
  char name[64];
  for (int i = 0; uz.nextFileName(name, sizeof name, i) == 1; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir/f.txt", "F.TXT"}));
  char small[4];
  EXPECT_EQ(uz.nextFileName(small, sizeof small, 0), 1);
  EXPECT_STREQ(small, "dir");
  EXPECT_EQ(uz.getSingleFileUncompressedSize("dir/f.txt"), 10u);
  EXPECT_EQ(uz.getSingleFileUncompressedSize("f.txt"), 0u);
  char comment[64];
  int size = sizeof comment;
  ASSERT_NE(uz.getGlobalComment(comment, &size), nullptr);
  EXPECT_STREQ(comment, "the comment");
  EXPECT_EQ(size, 11);
  fs::create_directories(p("/one"));
  EXPECT_EQ(uz.extractFileFromZip("f.txt", 0, p("/one/").c_str()), -3);
  EXPECT_EQ(uz.extractFileFromZip(nullptr, 0, p("/one/").c_str()), -2);
  EXPECT_EQ(uz.extractFileFromZip("F.TXT", 0, p("/one/").c_str()), 0);
  EXPECT_EQ(root.read("/one/F.TXT"), "0123456789");
  EXPECT_FALSE(fs::exists(p("/one/dir")));
  EXPECT_EQ(uz.endUnZip(), 1);
  EXPECT_EQ(uz.endUnZip(), 1);
  EXPECT_EQ(uz.extractZip(0, p("/one/").c_str()), -1);
}

TEST_F(ZipTest, EmptyAndUnreadableArchives) {
  std::string archive = p("/empty.zip");
  {
    bool ok = false;
    ZipFile zf(archive.c_str(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(zf.addToZip(p("/missing").c_str()), -2);
  }  // closed by the destructor
  {
    bool ok = true;
    UnZipFile uz(archive.c_str(), &ok);  // minizip refuses to open an archive without members
    EXPECT_EQ(uz.extractZip(0, p("/").c_str()), -1);
  }
  EXPECT_EQ(unzipFileWrapper(p("/nothing.zip").c_str(), p("/e/").c_str(), 0), 2);
  root.write("/junk.zip", "this is not a zip archive");
  EXPECT_EQ(unzipFileWrapper(p("/junk.zip").c_str(), p("/e/").c_str(), 0), 2);
  void* ctx = nullptr;
  EXPECT_EQ(initZipCtx(&ctx, p("/no/such/dir.zip").c_str()), 1);
  EXPECT_EQ(addFileToZip(p("/f").c_str(), "f", ctx), -1);
  EXPECT_EQ(endZipFileWrapper(ctx), 0);  // nothing open: already closed
  EXPECT_EQ(deleteZipFileWrapper(ctx), 0);
  EXPECT_EQ(addFileToZip("x", "x", nullptr), 1);
  EXPECT_EQ(endZipFileWrapper(nullptr), 1);
}

TEST_F(ZipTest, DamagedMemberIsAnError) {
  std::string archive = p("/crc.zip");
  make_zip(archive, {{"stored:f.txt", "hello world"}, {"g.txt", "after"}});
  std::string bytes = root.read("/crc.zip");
  size_t at = bytes.find("hello world");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'H';
  root.write("/crc.zip", bytes);
  EXPECT_EQ(extract(archive, p("/d/")), -14);
  EXPECT_FALSE(fs::exists(p("/d/g.txt")));
  EXPECT_EQ(unzip_to_file(archive.c_str(), "f.txt", p("/d/out.txt").c_str()), UNZ_CRCERROR);
  EXPECT_FALSE(fs::exists(p("/d/out.txt")));
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/d")), fs::directory_iterator()), 1);  // f.txt only
}

TEST_F(ZipTest, UnreachableNextMemberIsAFailure) {
  std::string archive = p("/next.zip");
  make_zip(archive, {{"first.txt", "one"}, {"second.txt", "two"}});
  std::string bytes = root.read("/next.zip");
  size_t first = bytes.find("PK\x01\x02");
  size_t second = bytes.find("PK\x01\x02", first + 4);
  ASSERT_NE(second, std::string::npos);
  bytes[second + 3] = '\x09';  // the second central directory entry is no longer one
  root.write("/next.zip", bytes);
  EXPECT_EQ(extract(archive, p("/n/")), -1);
  EXPECT_EQ(root.read("/n/first.txt"), "one");
  EXPECT_EQ(unzipFileWrapper(archive.c_str(), p("/n/").c_str(), 0), 1);
}

TEST_F(ZipTest, UnzipToFileReplacesAtomically) {
  std::string archive = p("/u.zip");
  make_zip(archive, {{"pkg/rules.dat", "rules"}, {"Other", "x"}});
  fs::create_directories(p("/o"));
  EXPECT_EQ(unzip_to_file(p("/missing.zip").c_str(), "pkg/rules.dat", p("/o/r").c_str()), -1);
  EXPECT_EQ(unzip_to_file(archive.c_str(), "PKG/rules.dat", p("/o/r").c_str()), -2);
  EXPECT_EQ(unzip_to_file(archive.c_str(), "other", p("/o/r").c_str()), -2);
  EXPECT_EQ(unzip_to_file(archive.c_str(), "pkg/rules.dat", p("/o/nodir/r").c_str()), -4);
  EXPECT_FALSE(fs::exists(p("/o/r")));

  root.write("/victim", "keep me");
  fs::create_symlink(p("/victim"), p("/o/r"));
  ASSERT_EQ(unzip_to_file(archive.c_str(), "pkg/rules.dat", p("/o/r").c_str()), 0);
  EXPECT_FALSE(fs::is_symlink(p("/o/r")));
  EXPECT_EQ(root.read("/o/r"), "rules");
  EXPECT_EQ(mode_of(p("/o/r")), 0600u);
  EXPECT_EQ(root.read("/victim"), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/o")), fs::directory_iterator()), 1);
}

}  // namespace
