// Zip archives: what compactZipDir writes is checked with unzip and zipinfo,
// archives from zip and from Python's zipfile are extracted, and hostile
// member names and planted symbolic links are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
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
// of a name keeps its data uncompressed; data "zeros:N" is N zero bytes.
void make_zip(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& members,
              const std::string& comment = "") {
  // Run with -c, so sys.argv[1] is the archive, sys.argv[2] the comment, and name and data
  // alternate from index 3 on. Zeros go out in pieces of at most 1 MiB, so a member of hundreds of
  // megabytes never has to sit in memory whole.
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
        if not data.startswith('zeros:'):
            z.writestr(info, data)
            continue
        left, chunk = int(data[6:]), bytes(1 << 20)
        with z.open(info, 'w', force_zip64=True) as f:
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
)";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript, archive, comment};
  // Each member adds exactly two arguments, name first; the script steps through them in twos and
  // would pair them wrongly otherwise.
  for (const auto& [name, data] : members) {
    argv.push_back(name);
    argv.push_back(data);
  }
  // A fatal assertion in a helper returns from the helper alone; the calling test is marked failed
  // but carries on.
  ASSERT_EQ(run_tool(argv), 0);
}

// Sets access and modification time alike, with zero nanoseconds, so that a later comparison in
// whole seconds is exact. With flags 0 a symbolic link would be followed.
void set_mtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// lstat looks at the path itself, so a symbolic link reports its own time and not that of its
// target.
time_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// The mask drops the file type bits and keeps permissions with setuid, setgid and sticky, so
// results compare directly with octal constants such as 0640.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Zip's basic date fields hold local time without a zone, so expected times are built through
// mktime. Month and year are given as people write them: 2001, 2 becomes tm_year 101, tm_mon 1.
// The -1 in tm_isdst lets the C library decide whether summer time applied.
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

// Every test gets its own root, and p() turns a root-relative name into the full path the zip
// functions need. extract() opens a fresh reader for each call and hands back extractZip's own
// code; an archive that does not open also fails the test.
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
  // Zip's basic time field counts in steps of two seconds, so the tests use even seconds; an odd
  // one could come back changed by one.
  const time_t when = local_time(2019, 7, 14, 10, 20, 30);
  for (const char* f : {"/etc/openvpn/server.conf", "/etc/openvpn/ta.key", "/etc/openvpn/sub/ca.crt"})
    set_mtime(p(f), when);

  std::string archive = p("/tmp/ovpn.zip");
  fs::create_directories(p("/tmp"));
  void* ctx = nullptr;
  // The context goes through four steps in this order: init creates it, members are added, end
  // closes the archive, delete gives up the context. The archive is read by other tools only after
  // that.
  ASSERT_EQ(initZipCtx(&ctx, archive.c_str()), 0);
  EXPECT_EQ(compactZipDir(ctx, p("/etc/openvpn").c_str(), "openvpn"), 0);
  EXPECT_EQ(endZipFileWrapper(ctx), 0);
  EXPECT_EQ(deleteZipFileWrapper(ctx), 0);
  // No permission bit for others may be set on the archive, which here holds a key file.
  EXPECT_EQ(mode_of(archive) & 0007, 0u);

  // unzip -t decompresses each member and compares its checksum, so an independent program judges
  // the data as well as the directory.
  EXPECT_EQ(run_tool({"unzip", "-t", "-q", archive}), 0);
  std::string names;
  ASSERT_EQ(run_tool({"zipinfo", "-1", archive}, &names), 0);
  std::vector<std::string> listed;
  for (size_t a = 0, b; (b = names.find('\n', a)) != std::string::npos; a = b + 1)
    listed.push_back(names.substr(a, b - a));
  // The order in which a directory is walked is not fixed, so the names are sorted before
  // comparing. The expected list also shows that neither the link nor the sub directory gets a
  // member of its own.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"openvpn/server.conf", "openvpn/sub/ca.crt", "openvpn/ta.key"}));

  fs::create_directories(p("/restore"));
  ASSERT_EQ(unzipFileWrapper(archive.c_str(), p("/restore/").c_str(), 0), 0);
  for (const char* f : {"/server.conf", "/ta.key", "/sub/ca.crt"}) {
    // The files come back below openvpn, the name given to compactZipDir, and not below the path
    // they were read from.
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
  // root.read takes a path relative to the root while p() gives a full one, so the root's path
  // occurs twice here: once for the root itself and once as directories below /x.
  EXPECT_EQ(root.read("/x" + p("/src/a.txt")), "alpha");
  EXPECT_EQ(root.read("/x" + p("/src/d/b.txt")), "beta");
  EXPECT_EQ(mtime_of(tree + "/a.txt"), when);
  EXPECT_EQ(mtime_of(tree + "/d/b.txt"), when + 3600);
}

// Reads a file by its full path, unlike root.read, so it also serves for files outside the root. A
// file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path under `dir` with its kind and, for files and links, what they
// hold, and the mode of files: a refused extraction must leave this exactly
// as it was.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator does not descend into links to directories, so a planted link is listed once and
  // its target's contents are not repeated under it.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string entry = e.path().string();
    // Links have to be tested first: is_regular_file follows them, and a link to a file would
    // otherwise be recorded as that file. Directories add nothing beyond their path.
    if (e.is_symlink())
      entry += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      entry += " " + std::to_string(mode_of(e.path())) + " = " + slurp(e.path());
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each name is tried through the class, which answers -13, and through the wrapper, which answers
// 1. Three links are planted in the target beforehand: one to a directory, one to an existing file
// and one to a file that does not exist.
TEST_F(ZipTest, HostileNamesAndPlantedLinksAreRefused) {
  root.write("/outside/file.txt", "original");
  fs::create_directories(p("/out"));
  fs::create_directory_symlink(p("/outside"), p("/out/dirlink"));
  fs::create_symlink(p("/outside/file.txt"), p("/out/filelink"));
  fs::create_symlink(p("/outside/new.txt"), p("/out/dangling"));
  // member is the name stored in the archive; must_not_exist is the place, relative to the root,
  // where a file or directory could turn up if the name were accepted.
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
    // The archive lies inside the root, so it must be written before the snapshot is taken, or it
    // would itself show up as a difference.
    make_zip(p("/evil.zip"), {{c.member, "pwned"}});
    const std::vector<std::string> before = tree_of(root.path());
    EXPECT_EQ(extract(p("/evil.zip"), p("/out/")), -13);
    EXPECT_EQ(unzipFileWrapper(p("/evil.zip").c_str(), p("/out/").c_str(), 0), 1);
    // symlink_status does not follow links, so even a dangling link at that place would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p(c.must_not_exist))));
    EXPECT_EQ(tree_of(root.path()), before);  // nothing written anywhere, inside the target or out of it
    EXPECT_EQ(slurp("/etc/passwd"), real_passwd);
  }
  // A hostile member after a harmless one: neither lands anywhere.
  make_zip(p("/evil.zip"), {{"fine.txt", "ok"}, {"../evil", "pwned"}, {"dirlink/late.txt", "pwned"}});
  // fine.txt comes first and is acceptable by itself, yet it must not appear: one refused name
  // refuses the whole archive.
  EXPECT_EQ(extract(p("/evil.zip"), p("/out/")), -13);
  EXPECT_FALSE(fs::exists(p("/evil")));
  EXPECT_FALSE(fs::exists(p("/outside/late.txt")));
  EXPECT_FALSE(fs::exists(p("/out/fine.txt")));
  // Here the link is the last part of the path and its target exists. The member is refused, and
  // it neither writes through the link nor replaces it.
  make_zip(p("/evil.zip"), {{"filelink", "pwned"}});
  EXPECT_EQ(extract(p("/evil.zip"), p("/out/")), -13);
  EXPECT_EQ(root.read("/outside/file.txt"), "original");
  EXPECT_TRUE(fs::is_symlink(p("/out/filelink")));
  // file.txt is the single entry outside, so no new name of any kind was created there.
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/outside")), fs::directory_iterator()), 1);
}

TEST_F(ZipTest, KeepExistingAndJunkPaths) {
  std::string archive = p("/m.zip");
  make_zip(archive, {{"a/b/c.txt", "new"}, {"d/", ""}});
  root.write("/keep/a/b/c.txt", "old", 0640);
  const time_t old_time = local_time(2005, 1, 1, 0, 0, 0);
  set_mtime(p("/keep/a/b/c.txt"), old_time);

  // Keeping existing files works member by member: c.txt retains its text and date, while the
  // missing directory d is still created.
  EXPECT_EQ(extract(archive, p("/keep/"), VKZIP_KEEP_EXISTING), 0);
  EXPECT_EQ(root.read("/keep/a/b/c.txt"), "old");
  EXPECT_EQ(mtime_of(p("/keep/a/b/c.txt")), old_time);
  EXPECT_TRUE(fs::is_directory(p("/keep/d")));

  // Without options the file is replaced and takes the member's date, 2001-02-03 04:05:06 read as
  // local time. Its mode is 0640 before and after.
  EXPECT_EQ(extract(archive, p("/keep/"), 0), 0);
  EXPECT_EQ(root.read("/keep/a/b/c.txt"), "new");
  EXPECT_EQ(mtime_of(p("/keep/a/b/c.txt")), local_time(2001, 2, 3, 4, 5, 6));
  EXPECT_EQ(mode_of(p("/keep/a/b/c.txt")), 0640u);

  fs::create_directories(p("/junk"));
  // Junking paths cuts a/b/c.txt down to c.txt, and the directory member d/ then creates nothing.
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
    // The writer lives in its own block so that it is destroyed before the archive is opened for
    // reading.
    ZipFile zf(archive.c_str(), &ok);
    ASSERT_TRUE(ok);
    // -2 means the source cannot be read and leaves the archive usable, as the next two additions
    // show. -1 stands for a null path and also for an addition after endZip.
    EXPECT_EQ(zf.addToZip(p("/missing").c_str(), "missing"), -2);
    EXPECT_EQ(zf.addToZip(p("/f.txt").c_str(), "dir/f.txt"), 0);
    EXPECT_EQ(zf.addToZip(p("/f.txt").c_str(), "F.TXT"), 0);
    EXPECT_EQ(zf.addToZip(nullptr), -1);
    EXPECT_EQ(zf.endZip("the comment"), 1);
    // Ending twice gives 1 both times, and the second call, made without a comment, does not
    // disturb the one already written.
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
  // Index 0 starts at the first member, and a result other than 1 ends the list. Names come in the
  // order they were added.
  for (int i = 0; uz.nextFileName(name, sizeof name, i) == 1; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir/f.txt", "F.TXT"}));
  // A short buffer is no error: four bytes take the first three characters of dir/f.txt and the
  // terminator, and the result is still 1.
  char small[4];
  EXPECT_EQ(uz.nextFileName(small, sizeof small, 0), 1);
  EXPECT_STREQ(small, "dir");
  EXPECT_EQ(uz.getSingleFileUncompressedSize("dir/f.txt"), 10u);
  // Names must match in full and in case, so f.txt finds neither dir/f.txt nor F.TXT. An unknown
  // name gives 0, the same value an empty member would have.
  EXPECT_EQ(uz.getSingleFileUncompressedSize("f.txt"), 0u);
  char comment[64];
  // size carries the buffer's capacity in and the comment's length out, without the terminator: 64
  // becomes 11.
  int size = sizeof comment;
  ASSERT_NE(uz.getGlobalComment(comment, &size), nullptr);
  EXPECT_STREQ(comment, "the comment");
  EXPECT_EQ(size, 11);
  fs::create_directories(p("/one"));
  // -3 is a name not in the archive, -2 a null name.
  EXPECT_EQ(uz.extractFileFromZip("f.txt", 0, p("/one/").c_str()), -3);
  EXPECT_EQ(uz.extractFileFromZip(nullptr, 0, p("/one/").c_str()), -2);
  EXPECT_EQ(uz.extractFileFromZip("F.TXT", 0, p("/one/").c_str()), 0);
  EXPECT_EQ(root.read("/one/F.TXT"), "0123456789");
  EXPECT_FALSE(fs::exists(p("/one/dir")));
  EXPECT_EQ(uz.endUnZip(), 1);
  // Closing again still gives 1, but extraction from a closed reader gives -1.
  EXPECT_EQ(uz.endUnZip(), 1);
  EXPECT_EQ(uz.extractZip(0, p("/one/").c_str()), -1);
}

TEST_F(ZipTest, EmptyAndUnreadableArchives) {
  std::string archive = p("/empty.zip");
  {
    bool ok = false;
    // The only addition fails, so the archive is closed without a single member.
    ZipFile zf(archive.c_str(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(zf.addToZip(p("/missing").c_str()), -2);
  }  // closed by the destructor
  {
    bool ok = true;
    UnZipFile uz(archive.c_str(), &ok);  // minizip refuses to open an archive without members
    EXPECT_EQ(uz.extractZip(0, p("/").c_str()), -1);
  }
  // A member without a name is a directory member of nothing.
  make_zip(p("/noname.zip"), {{"", "data"}});
  EXPECT_EQ(extract(p("/noname.zip"), p("/n/")), 0);
  EXPECT_TRUE(fs::is_empty(p("/n")));
  // The wrapper answers 2 when the archive cannot be opened, whether it is missing or is no zip
  // file. That differs from its 1 for an extraction that fails.
  EXPECT_EQ(unzipFileWrapper(p("/nothing.zip").c_str(), p("/e/").c_str(), 0), 2);
  root.write("/junk.zip", "this is not a zip archive");
  EXPECT_EQ(unzipFileWrapper(p("/junk.zip").c_str(), p("/e/").c_str(), 0), 2);
  void* ctx = nullptr;
  // A failed init still leaves a context behind: adding to it gives -1, ending it gives 0, and it
  // has to be deleted like any other. A null context gives 1 instead.
  EXPECT_EQ(initZipCtx(&ctx, p("/no/such/dir.zip").c_str()), 1);
  EXPECT_EQ(addFileToZip(p("/f").c_str(), "f", ctx), -1);
  EXPECT_EQ(endZipFileWrapper(ctx), 0);  // nothing open: already closed
  EXPECT_EQ(deleteZipFileWrapper(ctx), 0);
  EXPECT_EQ(addFileToZip("x", "x", nullptr), 1);
  EXPECT_EQ(endZipFileWrapper(nullptr), 1);
}

// An archive of `count` empty members "e0", "e1", ... written directly, as
// zip64 since the count does not fit the classic end record.
void make_many(const std::string& archive, int count) {
  // Each central entry records len(local) before that member's local header is appended, so it
  // points at its own header. With two members, e0 is at offset 0 and e1 at 32, after a 30-byte
  // header and a 2-byte name. Swapping the two additions would break every offset.
  static const char kScript[] = R"(
import struct, sys
n = int(sys.argv[2])
local, central = bytearray(), bytearray()
for i in range(n):
    name = b'e%d' % i
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, 0, 0, 0,
                           len(name), 0, 0, 0, 0, 0, len(local)) + name
    local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0) + name
out = local + central
out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, len(central), len(local))
out += struct.pack('<IIQI', 0x07064b50, 0, len(local) + len(central), 1)
out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
open(sys.argv[1], 'wb').write(out)
)";
  ASSERT_EQ(run_tool({"/usr/bin/python3", "-c", kScript, archive, std::to_string(count)}), 0);
}

// The good members that come before the failing one in every case below:
// they overwrite a file, change another and make new directories.
const std::vector<std::pair<std::string, std::string>> kGoodMembers = {
    {"keep.txt", "new content"}, {"conf/a.txt", "new a"}, {"fresh/sub/f.txt", "f"}, {"fresh/empty/", ""}};

// Appending keeps the failing member last, so an extraction that wrote members as it went would
// already have changed the destination by then.
std::vector<std::pair<std::string, std::string>> after_good(std::vector<std::pair<std::string, std::string>> more) {
  std::vector<std::pair<std::string, std::string>> all = kGoodMembers;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Changes the byte at the first place `what` occurs (from the `nth` one on).
void patch(const std::string& path, const std::string& what, int nth, char to, size_t offset = 0) {
  std::string bytes = slurp(path);
  size_t at = bytes.find(what);
  // nth counts from 0, so 4 picks the fifth occurrence. One byte is exchanged in place; the length
  // stays the same and all offsets in the archive remain valid.
  for (int i = 0; i < nth && at != std::string::npos; ++i) at = bytes.find(what, at + 1);
  ASSERT_NE(at, std::string::npos);
  bytes[at + offset] = to;
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST_F(ZipTest, FailedOrRefusedExtractionLeavesTheDestinationAsItWas) {
  root.write("/dest/keep.txt", "old", 0640);
  root.write("/dest/conf/a.txt", "old a");
  const std::string archive = p("/in.zip");
  // The three values bound one member's size, the total size and the number of members, as the
  // cases below show one at a time.
  const VkZipLimits small = {600000, 1000000, 100};
  // make writes the archive when its case runs, since all cases share one path. rc is what
  // extractZip returns and wrapper_rc what unzipFileWrapper makes of the same failure.
  struct Case {
    const char* what;
    std::function<void()> make;
    VkZipLimits limits;
    int rc;
    int wrapper_rc;
  } cases[] = {
      {"a damaged member last",
       [&] {
         make_zip(archive, after_good({{"stored:zz.txt", "hello world"}}));
         // The member is stored uncompressed so that its text can be found in the archive.
         // Changing h to H leaves the structure intact but no longer fits the recorded checksum.
         patch(archive, "hello world", 0, 'H');
       },
       VKZIP_DEFAULT_LIMITS, -14, 1},
      {"the last member unreachable",
       [&] {
         make_zip(archive, after_good({{"zz.txt", "z"}}));
         // These four bytes open each entry of the central directory. The four good members are
         // occurrences 0 to 3, so occurrence 4 belongs to zz.txt, and spoiling its last signature
         // byte stops the walk there.
         patch(archive, "PK\x01\x02", 4, '\x09', 3);
       },
       VKZIP_DEFAULT_LIMITS, -1, 1},
      {"a hostile name last",
       [&] {
         make_zip(archive, after_good({{"../evil", "x"}}));
       },
       VKZIP_DEFAULT_LIMITS, -13, 1},
      {"a directory below a file of the archive",
       [&] {
         // x is a file of the archive, so x/y would need the same name to be a directory.
         make_zip(archive, after_good({{"x", "1"}, {"x/y", "2"}}));
       },
       VKZIP_DEFAULT_LIMITS, -13, 1},
      {"a file over a directory of the archive",
       [&] {
         // fresh is already a directory because of fresh/sub/f.txt, so it cannot become a file as
         // well.
         make_zip(archive, after_good({{"fresh", "1"}}));
       },
       VKZIP_DEFAULT_LIMITS, -13, 1},
      // 300 MiB of zeros in a 300 KB archive: refused under the defaults from
      // what the archive declares, before anything is written.
      {"a zip bomb",
       [&] {
         make_zip(archive, after_good({{"big.bin", "zeros:314572800"}}));
       },
       VKZIP_DEFAULT_LIMITS, VKZIP_TOO_BIG, VKZIP_WRAPPER_OVER_LIMIT},
      {"a member over its limit",
       [&] {
         make_zip(archive, after_good({{"m.bin", "zeros:600001"}}));
       },
       small, VKZIP_TOO_BIG, VKZIP_WRAPPER_OVER_LIMIT},
      {"members over the total",
       [&] {
         // Each member is within 600000, but 600000 + 399990 + 17 bytes of good members (11 + 5 +
         // 1) make 1000007, over the total of 1000000.
         make_zip(archive, after_good({{"m1.bin", "zeros:600000"}, {"m2.bin", "zeros:399990"}}));
       },
       small, VKZIP_TOO_BIG, VKZIP_WRAPPER_OVER_LIMIT},
      {"100,000 empty members", [&] { make_many(archive, 100000); }, VKZIP_DEFAULT_LIMITS, VKZIP_TOO_MANY,
       VKZIP_WRAPPER_OVER_LIMIT},
      {"one member over the count", [&] { make_many(archive, 101); }, small, VKZIP_TOO_MANY, VKZIP_WRAPPER_OVER_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Only the destination is recorded, since the archive beside it changes with each case.
    const std::vector<std::string> before = tree_of(p("/dest"));
    bool ok = false;
    UnZipFile uz(archive.c_str(), &ok);
    ASSERT_TRUE(ok);
    uz.setLimits(c.limits);
    EXPECT_EQ(uz.extractZip(0, p("/dest/").c_str()), c.rc);
    EXPECT_EQ(tree_of(p("/dest")), before);
    // The second attempt starts from the same untouched tree. The wrapper has one result for both
    // kinds of limit, where extractZip tells too big from too many.
    EXPECT_EQ(unzipFileWrapper(archive.c_str(), p("/dest/").c_str(), 0, &c.limits), c.wrapper_rc);
    EXPECT_EQ(tree_of(p("/dest")), before);
    EXPECT_FALSE(fs::exists(p("/evil")));
  }
  EXPECT_EQ(root.read("/dest/keep.txt"), "old");
  EXPECT_EQ(mode_of(p("/dest/keep.txt")), 0640u);
}

TEST_F(ZipTest, LimitsAreInclusiveAndBindSingleMembers) {
  const std::string archive = p("/in.zip");
  make_zip(archive, {{"a.bin", "zeros:600000"}, {"b.bin", "zeros:400000"}});
  fs::create_directories(p("/d"));
  // 600000 + 400000 is exactly 1000000 in exactly 2 members, so all three limits are met and none
  // exceeded. The loop below lowers each by one in turn.
  const VkZipLimits exact = {600000, 1000000, 2};
  EXPECT_EQ(unzipFileWrapper(archive.c_str(), p("/d/").c_str(), 0, &exact), 0);
  EXPECT_EQ(fs::file_size(p("/d/a.bin")), 600000u);
  EXPECT_EQ(fs::file_size(p("/d/b.bin")), 400000u);
  for (VkZipLimits over :
       {VkZipLimits{599999, 1000000, 2}, VkZipLimits{600000, 999999, 2}, VkZipLimits{600000, 1000000, 1}})
    EXPECT_EQ(unzipFileWrapper(archive.c_str(), p("/e/").c_str(), 0, &over), VKZIP_WRAPPER_OVER_LIMIT);
  // The refusal comes before the base directory is made, so /e does not exist at all.
  EXPECT_FALSE(fs::exists(p("/e")));

  bool ok = false;
  UnZipFile uz(archive.c_str(), &ok);
  ASSERT_TRUE(ok);
  // Total and count are generous here, leaving the member size as the one limit that can refuse:
  // a.bin is one byte over it, b.bin is under.
  uz.setLimits({599999, 1 << 30, 10});
  fs::create_directories(p("/one"));
  EXPECT_EQ(uz.extractFileFromZip("a.bin", 0, p("/one/").c_str()), VKZIP_TOO_BIG);
  EXPECT_EQ(uz.extractFileFromZip("b.bin", 0, p("/one/").c_str()), 0);
  EXPECT_EQ(uz.extractCurrentFile(0, p("/one/").c_str()), 0);  // b.bin again, replacing itself
  // The reader's own limits are passed on, and the target file must not appear even in part.
  // Without that argument the same member is written.
  EXPECT_EQ(unzip_to_file(archive.c_str(), "a.bin", p("/one/out").c_str(), &uz.limits()), VKZIP_TO_FILE_TOO_BIG);
  EXPECT_FALSE(fs::exists(p("/one/out")));
  EXPECT_EQ(unzip_to_file(archive.c_str(), "a.bin", p("/one/out").c_str()), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/one")), fs::directory_iterator()), 2);  // b.bin and out
}

TEST_F(ZipTest, RepeatedMembersLandAsTheyWouldOneAfterAnother) {
  const std::string archive = p("/dup.zip");
  make_zip(archive, {{"dup.txt", "first"}, {"dup.txt", "second"}});
  EXPECT_EQ(extract(archive, p("/a/")), 0);
  EXPECT_EQ(root.read("/a/dup.txt"), "second");
  // The first dup.txt counts as existing by the time the second is reached, although both come
  // from the same archive, so the first one stays.
  EXPECT_EQ(extract(archive, p("/b/"), VKZIP_KEEP_EXISTING), 0);
  EXPECT_EQ(root.read("/b/dup.txt"), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/b")), fs::directory_iterator()), 1);
}

TEST_F(ZipTest, UnzipToFileReplacesAtomically) {
  std::string archive = p("/u.zip");
  make_zip(archive, {{"pkg/rules.dat", "rules"}, {"Other", "x"}});
  fs::create_directories(p("/o"));
  // The results tell the causes apart: -1 for an archive that cannot be opened, -2 for a member
  // not found, -4 for a target whose directory is missing. Case matters in every part of the
  // member's name.
  EXPECT_EQ(unzip_to_file(p("/missing.zip").c_str(), "pkg/rules.dat", p("/o/r").c_str()), -1);
  EXPECT_EQ(unzip_to_file(archive.c_str(), "PKG/rules.dat", p("/o/r").c_str()), -2);
  EXPECT_EQ(unzip_to_file(archive.c_str(), "other", p("/o/r").c_str()), -2);
  EXPECT_EQ(unzip_to_file(archive.c_str(), "pkg/rules.dat", p("/o/nodir/r").c_str()), -4);
  EXPECT_FALSE(fs::exists(p("/o/r")));

  root.write("/victim", "keep me");
  fs::create_symlink(p("/victim"), p("/o/r"));
  // The target is a link to /victim. The link itself is replaced by a regular file with mode 0600,
  // and what it pointed to keeps its text.
  ASSERT_EQ(unzip_to_file(archive.c_str(), "pkg/rules.dat", p("/o/r").c_str()), 0);
  EXPECT_FALSE(fs::is_symlink(p("/o/r")));
  EXPECT_EQ(root.read("/o/r"), "rules");
  EXPECT_EQ(mode_of(p("/o/r")), 0600u);
  EXPECT_EQ(root.read("/victim"), "keep me");
  // r is the only entry left, so neither the failed calls nor the successful one leave a temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p("/o")), fs::directory_iterator()), 1);
}

}  // namespace
