/*
 * Checks the directory helpers against real trees: path syntax first, then existence, creation,
 * recursive removal and the callback walk. Tests that build directories do so under their own
 * TestRoot and judge the outcome by return codes and by what is left on disk. The walk tests hand
 * a WalkLog through the untyped data pointer, so three separate callbacks record into one ordered
 * list that is compared afterwards.
 */
#include "runtime/sys/vkdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testroot.h"

namespace {

// Uses lstat so that a symlink counts as present in its own right, even a dangling one. Any lstat
// failure reads as absent.
bool exists_nofollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes one level per entry, so parents must be listed before their children. A failed ASSERT
// returns from this helper only, not from the calling test.
void make_dirs(const TestRoot& root, std::initializer_list<const char*> rels) {
  for (const char* rel : rels) ASSERT_EQ(::mkdir((root / rel).c_str(), 0755), 0) << rel;
}

}  // namespace

TEST(VkDirPath, CheckPathSyntax) {
  struct Case {
    const char* path;
    int clean;
    int want;
  };
  // One extra slash is tolerated at the very start ("//a"), but not inside ("/a//b") or at the end
  // ("/a/b//"). A nonzero clean also rejects dots, dashes, underscores and non-ASCII bytes:
  // "/caf\xc3\xa9" passes with 0 and fails with 1.
  const Case cases[] = {
      {"/a/b", 0, 1},         {"//a", 0, 1},     {"/", 0, 1},     {"/a/b/", 0, 1}, {"/a.b-c_d", 0, 1},
      {"a/b", 0, 0},          {"", 0, 0},        {"/a//b", 0, 0}, {"///a", 0, 0},  {"/a/b//", 0, 0},
      {"/a.b", 1, 0},         {"/ab1/c2", 1, 1}, {"/a-b", 1, 0},  {"/a_b", 1, 0},  {"/caf\xc3\xa9", 1, 0},
      {"/caf\xc3\xa9", 0, 1}, {"//ab", 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vkCheckPath(c.path, c.clean), c.want) << c.path << " clean " << c.clean;
  EXPECT_EQ(vkCheckPath(nullptr, 0), 0);
  // The limit includes the leading slash: exactly kVkDirMaxPath characters pass, one more fails.
  EXPECT_EQ(vkCheckPath(("/" + std::string(kVkDirMaxPath - 1, 'a')).c_str(), 1), 1);
  EXPECT_EQ(vkCheckPath(("/" + std::string(kVkDirMaxPath, 'a')).c_str(), 1), 0);

  EXPECT_EQ(getDirectorySeparator(), '/');
  EXPECT_EQ(vkIsRelativePath("/x"), 0);
  EXPECT_EQ(vkIsRelativePath("x/y"), 1);
  EXPECT_EQ(vkIsRelativePath(""), 1);
  // Null gets its own answer, -1, while an empty string counts as relative.
  EXPECT_EQ(vkIsRelativePath(nullptr), -1);
}

TEST(VkDirPath, ExistsOnlyThroughRealDirectories) {
  TestRoot root;
  make_dirs(root, {"/d", "/d/e"});
  root.write("/d/file", "x");
  ASSERT_EQ(::symlink((root / "/d").c_str(), (root / "/link").c_str()), 0);

  EXPECT_EQ(vkPathExists("/"), 1);
  EXPECT_EQ(vkPathExists("/tmp/"), 1);
  EXPECT_EQ(vkPathExists((root / "/d/e").c_str()), 1);
  EXPECT_EQ(vkPathExists((root / "/d/e/").c_str()), 1);
  EXPECT_EQ(vkPathExists((root / "/d/file").c_str()), 0);
  // A link is refused both as the last component and, on the next line, on the way to a real
  // directory.
  EXPECT_EQ(vkPathExists((root / "/link").c_str()), 0);
  EXPECT_EQ(vkPathExists((root / "/link/e").c_str()), 0);
  EXPECT_EQ(vkPathExists((root / "/d/missing").c_str()), 0);
  EXPECT_EQ(vkPathExists("relative"), 0);
  EXPECT_EQ(vkPathExists(nullptr), 0);
}

TEST(VkDirPath, CreateMakesEveryMissingDirectory) {
  TestRoot root;
  make_dirs(root, {"/x", "/real"});
  EXPECT_EQ(vkCreatePath((root / "/x/y/z").c_str()), 1);
  EXPECT_EQ(vkPathExists((root / "/x/y/z").c_str()), 1);
  EXPECT_EQ(vkCreatePath((root / "/x/y/z").c_str()), 1);  // already there

  // A link to a directory counts as one on the way.
  ASSERT_EQ(::symlink((root / "/real").c_str(), (root / "/via").c_str()), 0);
  EXPECT_EQ(vkCreatePath((root / "/via/new").c_str()), 1);
  // Checked through /real because vkPathExists refuses paths that pass through a link, although
  // vkCreatePath follows them.
  EXPECT_EQ(vkPathExists((root / "/real/new").c_str()), 1);

  // A file in the way, last or not, is a failure.
  root.write("/x/file", "x");
  EXPECT_EQ(vkCreatePath((root / "/x/file/sub").c_str()), 0);
  EXPECT_EQ(vkCreatePath((root / "/x/file").c_str()), 0);
  EXPECT_EQ(vkCreatePath((root / "/x//bad").c_str()), 0);
  EXPECT_EQ(vkCreatePath("x/rel"), 0);
}

TEST(VkDirRemove, RemovesTheWholeTree) {
  TestRoot root;
  make_dirs(root, {"/t", "/t/empty", "/t/a", "/t/a/b"});
  root.write("/t/f", "1");
  root.write("/t/a/b/g", "2");
  root.write("/t/a/.hidden", "3");
  // A blocking open of a fifo with no writer would hang, so removal has to unlink it without
  // opening it that way.
  ASSERT_EQ(::mkfifo((root / "/t/a/fifo").c_str(), 0600), 0);
  EXPECT_EQ(removePathRecursive((root / "/t").c_str()), 0);
  EXPECT_FALSE(exists_nofollow(root / "/t"));

  make_dirs(root, {"/u", "/u/v"});
  EXPECT_EQ(removePathRecursive((root / "/u/").c_str()), 0);  // trailing slash too
  EXPECT_FALSE(exists_nofollow(root / "/u"));

  EXPECT_EQ(removePathRecursive((root / "/missing").c_str()), 1);
  EXPECT_EQ(removePathRecursive(""), 1);
  EXPECT_EQ(removePathRecursive(nullptr), 1);
  root.write("/plain", "x");
  EXPECT_EQ(removePathRecursive((root / "/plain").c_str()), 1);
  EXPECT_TRUE(exists_nofollow(root / "/plain"));
}

TEST(VkDirRemove, LinksOutOfTheTreeAreRemovedNeverFollowed) {
  TestRoot root;
  make_dirs(root, {"/outside", "/outside/keep", "/tree", "/tree/sub"});
  root.write("/outside/keep/data", "precious");
  root.write("/outside/file", "precious too");
  ASSERT_EQ(::symlink((root / "/outside").c_str(), (root / "/tree/sub/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((root / "/outside/file").c_str(), (root / "/tree/filelink").c_str()), 0);
  ASSERT_EQ(::symlink((root / "/outside").c_str(), (root / "/tree/dirlink-slash").c_str()), 0);

  EXPECT_EQ(removePathRecursive((root / "/tree").c_str()), 0);
  EXPECT_FALSE(exists_nofollow(root / "/tree"));
  EXPECT_EQ(root.read("/outside/keep/data"), "precious");
  EXPECT_EQ(root.read("/outside/file"), "precious too");

  // Named as the tree itself, a link is refused rather than emptied through.
  ASSERT_EQ(::symlink((root / "/outside").c_str(), (root / "/alias").c_str()), 0);
  EXPECT_EQ(removePathRecursive((root / "/alias").c_str()), 1);
  // With a trailing slash, ordinary path lookup resolves the link to /outside, so this spelling
  // needs a check of its own.
  EXPECT_EQ(removePathRecursive((root / "/alias/").c_str()), 1);
  EXPECT_EQ(root.read("/outside/keep/data"), "precious");
  EXPECT_TRUE(exists_nofollow(root / "/alias"));
  EXPECT_EQ(removePathRecursive("/"), 1);
  EXPECT_EQ(removePathRecursive("//"), 1);
}

namespace {

// A single list for all three callbacks keeps their relative order, which separate counters would
// lose.
struct WalkLog {
  std::vector<std::string> calls;
};

// The data pointer must be a WalkLog, since the cast is unchecked. The path is recorded as
// received, which shows whether it ends in a slash.
int on_file(const char* name, const char* path, void* data) {
  static_cast<WalkLog*>(data)->calls.push_back(std::string("file ") + name + " in " + path);
  return 0;
}
int on_before(const char* name, const char* path, void* data) {
  static_cast<WalkLog*>(data)->calls.push_back(std::string("enter ") + name + " in " + path);
  return 0;
}
int on_after(const char* name, const char* path, void* data) {
  static_cast<WalkLog*>(data)->calls.push_back(std::string("leave ") + name + " in " + path);
  return 0;
}

}  // namespace

TEST(VkDirWalk, VisitsDepthFirstWithParentPaths) {
  TestRoot root;
  make_dirs(root, {"/w", "/w/s"});
  root.write("/w/s/f", "x");
  // The link points back at the directory that holds it, so a walk that followed it would go round
  // in a cycle.
  ASSERT_EQ(::symlink((root / "/w/s").c_str(), (root / "/w/s/back").c_str()), 0);
  WalkLog log;
  EXPECT_EQ(vkPercorrePathWorkingFiles((root / "/w").c_str(), on_file, on_before, on_after, &log), 0);
  const std::string w = root / "/w/";
  // The link in s is handed over as an entry and never entered; the order of
  // f and back is the listing's.
  ASSERT_EQ(log.calls.size(), 4u);
  // The starting directory gets no enter or leave call of its own, and parent paths end in a slash
  // even though "/w" was passed without one.
  EXPECT_EQ(log.calls.front(), "enter s in " + w);
  EXPECT_EQ(log.calls.back(), "leave s in " + w);
  // Dropping the first and last entries relies on the size assertion above.
  std::vector<std::string> inner(log.calls.begin() + 1, log.calls.end() - 1);
  std::sort(inner.begin(), inner.end());
  EXPECT_EQ(inner, (std::vector<std::string>{"file back in " + w + "s/", "file f in " + w + "s/"}));

  // Absent callbacks are skipped.
  EXPECT_EQ(vkPercorrePathWorkingFiles((root / "/w/").c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vkPercorrePathWorkingFiles((root / "/missing").c_str(), on_file, on_before, on_after, &log), 1);
  EXPECT_EQ(vkPercorrePathWorkingFiles("", on_file, on_before, on_after, &log), 1);
}

TEST(VkDirWalk, StopsWhereADirectoryCannotBeOpened) {
  // Nested names long enough that the innermost path passes the path limit:
  // that directory counts as one that cannot be opened.
  TestRoot root;
  // 250 bytes stays under the usual 255-byte limit for one name, so only the total length is
  // excessive.
  const std::string name(250, 'n');
  int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Each level adds 251 bytes with its slash. If the limit were 4096, 4096 / 251 gives 16, plus 2
  // makes 18 levels, or 4518 bytes.
  const int depth = static_cast<int>(kVkDirMaxPath / (name.size() + 1)) + 2;
  ASSERT_EQ(::mkdirat(fd, "top", 0755), 0);
  int cur = ::openat(fd, "top", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  // Works relative to the parent's descriptor because the full path becomes too long to pass to
  // mkdir. Each parent is closed once its child is open, so descriptors don't pile up.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(cur, name.c_str(), 0755), 0);
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(cur);
    cur = next;
  }
  ::close(cur);
  WalkLog log;
  EXPECT_EQ(vkPercorrePathWorkingFiles((root / "/top").c_str(), on_file, on_before, on_after, &log), 1);
  size_t entered = 0, left = 0;
  // Whatever isn't an enter counts as left, so an unexpected file call would fail the zero check
  // too.
  for (const auto& c : log.calls) (c.starts_with("enter") ? entered : left) += 1;
  EXPECT_GT(entered, 0u);
  EXPECT_EQ(left, 0u);  // the walk stopped without leaving any directory

  // The removal stops the same way and reports it; what it could not reach stays.
  EXPECT_EQ(removePathRecursive((root / "/top").c_str()), 1);
  EXPECT_TRUE(exists_nofollow(root / "/top"));

  // Too deep for the root's own cleanup by path: take it down by descriptors.
  std::vector<int> chain{::open((root / "/top").c_str(), O_RDONLY | O_DIRECTORY)};
  // Opens top and all but the innermost directory, so each descriptor is the parent of one
  // directory still to be removed.
  for (int i = 0; i < depth - 1; ++i) chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
  // Goes from the deepest parent up, because AT_REMOVEDIR only removes empty directories. That
  // leaves an empty top with a short path for the root's cleanup.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ::unlinkat(*it, name.c_str(), AT_REMOVEDIR);
    ::close(*it);
  }
}
