#include "runtime/sys/vkfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "filetest.h"
#include "runtime/sys/vkroot.h"
#include "support/damage.h"
#include "support/testroot.h"

using namespace filetest;

namespace {

// Bytes that compress badly, so the container spans many gzip blocks.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Loaded {
  int rc = 0;
  std::string data;
  bool had_buffer = false;
};

Loaded load(const std::string& path) {
  Loaded out;
  char* buf = reinterpret_cast<char*>(1);
  int len = -7;
  out.rc = load_gz_file(path.c_str(), &buf, &len);
  out.had_buffer = buf != nullptr;
  if (buf != nullptr && len > 0) {
    EXPECT_EQ(buf[len], '\0') << "payload handed on unterminated";
    out.data.assign(buf, static_cast<size_t>(len));
  }
  std::free(buf);
  return out;
}

class FileTest : public ::testing::Test {
 protected:
  TestRoot root;
  std::string dir = vk_root_path("/vekmar/config/firewall");
  void SetUp() override { ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0); }
  std::string at(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace

// ---------------------------------------------------------------- container

TEST_F(FileTest, ContainerIsGzipOfLengthAndPayload) {
  const struct {
    const char* what;
    std::string payload;
    bool null_buffer;
  } cases[] = {
      {"empty, no buffer", "", true},
      {"abc", "abc", false},
      {"binary with zeros", std::string("\0\1\2\0xyz\0", 8), false},
      {"several blocks", noise(300 * 1024, 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = at("entidades-600.tab");
    const void* buf = c.null_buffer ? nullptr : c.payload.data();
    ASSERT_EQ(save_gz_file(target.c_str(), at("entidades.tmp").c_str(), 0640, buf, static_cast<int>(c.payload.size())),
              0);
    EXPECT_EQ(run_tool({"gzip", "-t", target}), 0);
    std::string unzipped;
    EXPECT_EQ(run_tool({"zcat", target}, &unzipped), 0);
    EXPECT_EQ(unzipped, le32_then(c.payload));
    // Byte 8 of the gzip header says which level wrote it: 2 is the slowest, level 9.
    EXPECT_EQ(slurp(target).at(8), 2);
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_FALSE(exists(at("entidades.tmp")));

    Loaded back = load(target);
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.data, c.payload);
    EXPECT_EQ(back.had_buffer, !c.payload.empty());
  }
}

TEST_F(FileTest, LoadRejectsWhatIsNotAWholeContainer) {
  const struct {
    const char* what;
    std::string file;  // raw bytes of the file
    int rc;
    std::string payload;
  } cases[] = {
      {"two bytes only", gzip_of("\3\0"), -2, ""},
      {"length -1", gzip_of(le32_then("", -1)), -3, ""},
      {"payload shorter than its length", gzip_of(le32_then("abc", 10)), -2, ""},
      {"length near 2 GiB, few bytes", gzip_of(le32_then("abc", 0x7fffffff)), -2, ""},
      {"trailing bytes ignored", gzip_of(le32_then("abc") + "tail"), 0, "abc"},
      {"not compressed: read as is", le32_then("abc"), 0, "abc"},
      {"empty file", "", -2, ""},
      {"gzip cut in the middle", gzip_of(le32_then(noise(50000, 3))).substr(0, 2000), -2, ""},
      {"gzip trailer cut after the payload", gzip_of(le32_then("abc") + "tail").substr(0, 30), -2, ""},
      {"length 0, trailer cut", gzip_of(le32_then("")).substr(0, 20), -2, ""},
      {"two members continue the content", gzip_of(le32_then("abc", 6)) + gzip_of("def"), 0, "abcdef"},
      {"second member cut", gzip_of(le32_then("abc", 6)) + gzip_of("def").substr(0, 20), -2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = at("case.gz");
    spit(path, c.file);
    Loaded got = load(path);
    EXPECT_EQ(got.rc, c.rc);
    EXPECT_EQ(got.data, c.payload);
    if (c.rc != 0) {
      EXPECT_FALSE(got.had_buffer);
    }
  }

  errno = 0;
  EXPECT_EQ(load(at("missing.gz")).rc, -1);
  EXPECT_EQ(errno, ENOENT);
}

// Damage anywhere in a container of a few megabytes is found: every cut, and
// a flipped bit anywhere but in the header fields that gzip itself does not
// check (modification time, extra flags, system), where the content is whole.
TEST_F(FileTest, EveryCutAndFlippedBitOfAContainerFails) {
  const std::string payload = damage::table_rows(2 << 20, 5);
  const std::string target = at("regras-700.tab");
  ASSERT_EQ(
      save_gz_file(target.c_str(), at("regras.tmp").c_str(), 0640, payload.data(), static_cast<int>(payload.size())),
      0);
  ASSERT_EQ(run_tool({"gzip", "-t", target}), 0);
  const std::string valid = slurp(target);
  ASSERT_GT(valid.size(), 100000u);
  const std::string damaged = at("damaged.tab");

  for (size_t n : damage::positions(valid.size(), 24, 16, 60)) {
    spit(damaged, valid.substr(0, n));
    Loaded got = load(damaged);
    EXPECT_NE(got.rc, 0) << "cut to " << n << " of " << valid.size();
    EXPECT_FALSE(got.had_buffer);
  }
  for (size_t i : damage::positions(valid.size(), 24, 16, 100)) {
    spit(damaged, damage::flip_bit(valid, i));
    Loaded got = load(damaged);
    if (i >= 4 && i <= 9) {
      // Not covered by any check: accepted only with the content whole, as gzip does.
      EXPECT_TRUE(got.rc != 0 || got.data == payload) << "bit flipped in byte " << i;
      if (got.rc == 0) {
        EXPECT_EQ(run_tool({"gzip", "-t", damaged}), 0);
      }
    } else {
      EXPECT_NE(got.rc, 0) << "bit flipped in byte " << i << " of " << valid.size();
    }
  }
}

// The stream forms write and read the same container in pieces; pieces that
// do not add up to the declared length never replace the target.
TEST_F(FileTest, ContainerStreamsInPiecesAndHoldsToItsLength) {
  const std::string target = at("user_codes.tab");
  const std::string temp = at("user_codes.tmp");
  const std::string payload = noise(200 * 1024, 11);
  {
    VkGzSave out;
    ASSERT_EQ(out.open(target.c_str(), temp.c_str(), 0640, static_cast<int>(payload.size())), 0);
    for (size_t at = 0; at < payload.size(); at += 997)
      ASSERT_EQ(out.write(payload.data() + at, std::min<size_t>(997, payload.size() - at)), 0);
    ASSERT_EQ(out.commit(), 0);
  }
  EXPECT_EQ(run_tool({"gzip", "-t", target}), 0);
  EXPECT_EQ(load(target).data, payload);
  VkGzLoad in;
  ASSERT_EQ(in.open(target.c_str()), 0);
  ASSERT_EQ(in.length(), static_cast<int>(payload.size()));
  std::string back;
  char piece[333];
  long n;
  while ((n = in.read(piece, sizeof piece)) > 0) back.append(piece, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(in.finish(), 0);
  EXPECT_EQ(back, payload);

  const struct {
    const char* what;
    size_t declared, written;
    int write_rc, commit_rc;
  } wrong[] = {{"short of the length", 10, 9, 0, -2}, {"past the length", 10, 11, -2, -2}};
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.what);
    VkGzSave out;
    ASSERT_EQ(out.open(target.c_str(), temp.c_str(), 0640, static_cast<int>(c.declared)), 0);
    EXPECT_EQ(out.write(std::string(c.written, 'x').data(), c.written), c.write_rc);
    EXPECT_EQ(out.commit(), c.commit_rc);
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(load(target).data, payload) << "target replaced";
  }
  {
    VkGzSave abandoned;  // a writer that stops midway leaves the target too
    ASSERT_EQ(abandoned.open(target.c_str(), temp.c_str(), 0640, 4), 0);
    ASSERT_EQ(abandoned.write("ab", 2), 0);
  }
  EXPECT_FALSE(exists(temp));
  EXPECT_EQ(load(target).data, payload);

  // A file cut inside the payload fails the read that reaches the cut.
  const std::string whole = slurp(target);
  spit(target, whole.substr(0, whole.size() / 2));
  VkGzLoad cut;
  ASSERT_EQ(cut.open(target.c_str()), 0);
  while ((n = cut.read(piece, sizeof piece)) > 0) {
  }
  EXPECT_EQ(n, -2);
}

TEST_F(FileTest, SaveRefusesBadArgumentsAndLeavesTargetOnFailure) {
  const std::string target = at("regras.conf");
  const std::string temp = at("regras.tmp");
  EXPECT_EQ(save_gz_file(nullptr, temp.c_str(), 0640, "x", 1), -1);
  EXPECT_EQ(save_gz_file(target.c_str(), nullptr, 0640, "x", 1), -1);
  EXPECT_EQ(save_gz_file(target.c_str(), temp.c_str(), 0640, "x", -1), -1);
  EXPECT_EQ(save_gz_file(target.c_str(), temp.c_str(), 0640, nullptr, 3), -1);
  EXPECT_EQ(save_gz_file(target.c_str(), at("no/such/dir.tmp").c_str(), 0640, "x", 1), -1);
  EXPECT_FALSE(exists(target));

  // The rename fails over a non-empty directory: -2, the temporary file gone.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  spit(target + "/keep", "kept");
  EXPECT_EQ(save_gz_file(target.c_str(), temp.c_str(), 0640, "x", 1), -2);
  EXPECT_FALSE(exists(temp));
  EXPECT_EQ(slurp(target + "/keep"), "kept");
}

TEST_F(FileTest, TemporaryFileIsCreatedAfreshWithTheModeUnderTheUmask) {
  const std::string target = at("acl-610.tab");
  const std::string temp = at("acl.tmp");
  const std::string elsewhere = at("unrelated");
  const mode_t old_mask = umask(077);
  // A leftover temporary file with a wide mode, then one that is a link.
  spit(temp, "stale");
  chmod(temp.c_str(), 0666);
  EXPECT_EQ(save_gz_file(target.c_str(), temp.c_str(), 0640, "secret", 6), 0);
  EXPECT_EQ(mode_of(target), 0600u);  // not widened by the old file; the umask applies

  spit(elsewhere, "untouched");
  ASSERT_EQ(symlink(elsewhere.c_str(), temp.c_str()), 0);
  umask(022);
  EXPECT_EQ(save_gz_file(target.c_str(), temp.c_str(), 0640, "secret2", 7), 0);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_EQ(load(target).data, "secret2");

  // The same through a temporary file of our own, when the caller names the target.
  umask(027);
  EXPECT_EQ(save_gz_file(target.c_str(), target.c_str(), 0666, "secret3", 7), 0);
  umask(old_mask);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(load(target).data, "secret3");
}

TEST_F(FileTest, TemporaryNamedAsTargetStillSavesAtomically) {
  const std::string target = at("vlan_gw.tab");
  ASSERT_EQ(save_gz_file(target.c_str(), target.c_str(), 0640, "first", 5), 0);
  ASSERT_EQ(save_gz_file(target.c_str(), target.c_str(), 0640, "second", 6), 0);
  EXPECT_EQ(load(target).data, "second");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"vlan_gw.tab"});
}

// ------------------------------------------------------------- atomic save

TEST_F(FileTest, SaveFileWorksThroughTemporaryBesideTarget) {
  const std::string target = at("y.conf");
  char* name = nullptr;
  int fd = vk_open_temp(target.c_str(), &name);
  ASSERT_GT(fd, 0);
  ASSERT_NE(name, nullptr);
  const std::string made(name);
  // Hidden, beside the target, and told apart from any other file.
  EXPECT_EQ(made.substr(0, dir.size() + 15), dir + "/.y.conf.vktmp.");
  EXPECT_EQ(made.size(), dir.size() + 21);
  EXPECT_EQ(mode_of(made), 0600u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  unlink(name);
  std::free(name);

  ASSERT_EQ(vk_save_file(target.c_str(), "hello\n", 6, 0, nullptr, nullptr), 0);
  EXPECT_EQ(slurp(target), "hello\n");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_EQ(vk_save_file(target.c_str(), "x", 1, 0600, nullptr, nullptr), 0);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"y.conf"});
}

TEST_F(FileTest, TemporaryOfABareNameLiesInTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  char* name = nullptr;
  int fd = vk_open_temp("y.conf", &name);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(std::string(name).substr(0, 16), "./.y.conf.vktmp.");
  close(fd);
  unlink(name);
  std::free(name);
  EXPECT_EQ(vk_open_temp("no/such/y.conf", &name), -1);
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FileTest, SaveFileAcceptsAnyBytesButNoMissingBuffer) {
  const std::string target = at("nat-400.bal");
  const std::string record("\0\1\x08\0\x0a\0\x05\0\x0f\0", 10);  // a record whose first byte is 0
  ASSERT_EQ(vk_save_file(target.c_str(), record.data(), record.size(), 0640, nullptr, nullptr), 0);
  EXPECT_EQ(slurp(target), record);

  EXPECT_EQ(vk_save_file(at("other").c_str(), nullptr, 5, 0, nullptr, nullptr), 1);
  EXPECT_EQ(vk_save_file(nullptr, "x", 1, 0, nullptr, nullptr), 1);
  EXPECT_FALSE(exists(at("other")));
  ASSERT_EQ(vk_save_file(at("empty").c_str(), nullptr, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(slurp(at("empty")), "");
}

TEST_F(FileTest, SaveFileWithUnknownOwnerChangesNothing) {
  const std::string target = at("acesso-510.tab");
  spit(target, "old");
  EXPECT_EQ(vk_save_file(target.c_str(), "new", 3, 0640, "no-such-user-vk", nullptr), 1);
  EXPECT_EQ(vk_save_file(target.c_str(), "new", 3, 0640, nullptr, "no-such-group-vk"), 1);
  EXPECT_EQ(vk_save_file(at("missing-dir/x").c_str(), "new", 3, 0640, nullptr, nullptr), 1);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"acesso-510.tab"});
}

TEST_F(FileTest, SaveFileSetsOwnerAndGroupByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string target = at("parametros.conf");
  ASSERT_EQ(vk_save_file(target.c_str(), "p", 1, 0640, "nobody", "nogroup"), 0);
  EXPECT_EQ(stat_of(target).st_uid, 65534u);
  EXPECT_EQ(stat_of(target).st_gid, 65534u);
  ASSERT_EQ(vk_save_file(target.c_str(), "p", 1, 0640, nullptr, "nogroup"), 0);
  EXPECT_EQ(stat_of(target).st_uid, 0u);  // owner not named: ours
  EXPECT_EQ(stat_of(target).st_gid, 65534u);
}

TEST_F(FileTest, SavefFormatsTextOfAnyLength) {
  const std::string target = at("versao.nat");
  ASSERT_EQ(vk_savef_file(target.c_str(), 0600, nullptr, nullptr, "%u\n", 42u), 0);
  EXPECT_EQ(slurp(target), "42\n");
  EXPECT_EQ(mode_of(target), 0600u);
  const std::string longer(1000, 'q');
  ASSERT_EQ(vk_savef_file(target.c_str(), 0, nullptr, nullptr, "<%s>", longer.c_str()), 0);
  EXPECT_EQ(slurp(target), "<" + longer + ">");
}

// What killed saves leave behind goes at the next save of the same file; only
// that: never a file in use by a save still running, a link, another file's
// temporary or anything merely resembling one.
TEST_F(FileTest, NextSaveRemovesOnlyTheStaleTemporariesOfItsTarget) {
  const std::string target = at("y.conf");
  spit(at("elsewhere"), "kept");
  enum Kind { kStale, kHeld, kLink, kDir };
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".y.conf.vktmp.aB3xYz", kStale, true},  {".y.conf.vktmp.000000", kStale, true},
      {".y.conf.vktmp.Held01", kHeld, false},  {".y.conf.vktmp.Link01", kLink, false},
      {".y.conf.vktmp.Dir001", kDir, false},   {".y.conf.vktmp.abcdefg", kStale, false},
      {".y.conf.vktmp.ab-def", kStale, false}, {".x.conf.vktmp.abcdef", kStale, false},
      {"y.conf_abcdef", kStale, false},        {".y.conf.vktmp.", kStale, false},
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    const std::string path = at(c.name);
    switch (c.kind) {
      case kStale:
        spit(path, "stale");
        break;
      case kHeld: {  // as a save still running holds its own
        spit(path, "in use");
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
        break;
      }
      case kLink:
        ASSERT_EQ(symlink(at("elsewhere").c_str(), path.c_str()), 0);
        break;
      case kDir:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    }
  }
  ASSERT_EQ(vk_save_file(target.c_str(), "new", 3, 0, nullptr, nullptr), 0);
  for (const auto& c : cases) EXPECT_EQ(exists(at(c.name)), !c.removed) << c.name;
  EXPECT_EQ(slurp(at("elsewhere")), "kept");
  EXPECT_EQ(slurp(target), "new");
  for (int fd : held) close(fd);

  // Saves through a temporary path of the caller's tidy up as well.
  spit(at(".y.conf.vktmp.Held01"), "stale now");
  ASSERT_EQ(save_gz_file(target.c_str(), at("y.tmp").c_str(), 0640, "x", 1), 0);
  EXPECT_FALSE(exists(at(".y.conf.vktmp.Held01")));
}

// Saves of one target running at once each succeed through their own
// temporary file, although each removes the stale ones of the others.
TEST_F(FileTest, ConcurrentSavesOfOneTargetAllSucceed) {
  const std::string target = at("sessions.conf");
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      const std::string content(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 150; ++i) {
        if (t % 2 == 0 && vk_save_file(target.c_str(), content.data(), content.size(), 0, nullptr, nullptr) != 0)
          ++failures;
        if (t % 2 == 1 &&
            save_gz_file(target.c_str(), target.c_str(), 0644, content.data(), static_cast<int>(content.size())) != 0)
          ++failures;
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"sessions.conf"});
}

// A child saving two contents in turn, as plain file and as container, is
// killed at random moments; each target must always hold one of them whole.
TEST_F(FileTest, KilledSaveLeavesOldOrNewContentWhole) {
  const std::string contents[2] = {std::string(20000, 'a') + "end-a", "b-start" + noise(7000, 11)};
  const std::string plain = at("acesso_ip-510.tab");
  const std::string packed = at("entidades-600.tab");
  const std::string temp = at("entidades.tmp");
  auto save_both = [&](const std::string& s) {
    vk_save_file(plain.c_str(), s.data(), s.size(), 0640, nullptr, nullptr);
    save_gz_file(packed.c_str(), temp.c_str(), 0640, s.data(), static_cast<int>(s.size()));
  };
  auto packed_now = [&] {
    Loaded l = load(packed);
    return l.rc == 0 ? l.data : "load failed: " + std::to_string(l.rc);
  };
  // Four saves (both files, both contents), timed: the kills spread over as many.
  const auto t0 = std::chrono::steady_clock::now();
  save_both(contents[1]);
  save_both(contents[0]);
  const auto round_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<long> delay_us(0, round_us.count() + 200);

  int seen[2][2] = {};  // [target][content]
  auto both_seen = [&] { return seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1]; };
  // At least 200 kills, and on until both contents have turned up in both
  // files: on a loaded machine early kills may all land before a save ends.
  for (int i = 0; i < 200 || (!both_seen() && i < 2000); ++i) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)!write(ready[1], "r", 1);
      for (int k = i;; ++k) save_both(contents[k % 2]);
    }
    char byte;
    close(ready[1]);
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    // Later rounds wait longer, so a slow machine still sees saves complete.
    usleep(static_cast<useconds_t>(delay_us(rng) * (1 + i / 200)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now[2] = {slurp(plain), packed_now()};
    for (int t = 0; t < 2; ++t) {
      ASSERT_TRUE(now[t] == contents[0] || now[t] == contents[1])
          << (t == 0 ? "plain" : "container") << " after kill " << i << ": " << now[t].size() << " bytes";
      seen[t][now[t] == contents[0] ? 0 : 1]++;
    }
    // The real program agrees: what is left is one whole gzip member.
    ASSERT_EQ(run_tool({"gzip", "-t", packed}), 0) << "after kill " << i;
    // Each save removes what the killed ones left: at most the temporary
    // file of the save that was cut short, one per target.
    ASSERT_LE(list_dir(dir).size(), 4u) << "after kill " << i;
  }
  save_both(contents[0]);
  std::vector<std::string> left = list_dir(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"acesso_ip-510.tab", "entidades-600.tab"}));
  // Both contents turned up in both files, so the kills did land among the saves.
  for (auto& target : seen) {
    EXPECT_GT(target[0], 0);
    EXPECT_GT(target[1], 0);
  }
}

// ------------------------------------------------------------ small services

TEST_F(FileTest, ReadAllFileAddsOneTerminatingZero) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {{"empty", ""}, {"text", "line\n"}, {"binary", std::string("a\0b", 3)}, {"large", noise(100000, 5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(at("f"), c.content);
    char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(read_all_file(at("f").c_str(), &buf, &len), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, c.content.size() + 1);
    EXPECT_EQ(std::string(buf, len - 1), c.content);
    EXPECT_EQ(buf[len - 1], '\0');
    std::free(buf);
  }
  char* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(read_all_file(at("missing").c_str(), &buf, &len), -2);
  EXPECT_EQ(read_all_file(dir.c_str(), &buf, &len), -4);  // opens, but nothing of it reads
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(read_all_file(nullptr, &buf, &len), -1);
  EXPECT_EQ(read_all_file(at("f").c_str(), nullptr, &len), -1);
  EXPECT_EQ(buf, nullptr);
}

TEST_F(FileTest, Md5sumMatchesTheRealProgram) {
  spit(at("empty"), "");
  const char* digest = vk_md5sum_file(at("empty").c_str());
  ASSERT_NE(digest, nullptr);
  EXPECT_STREQ(digest, "d41d8cd98f00b204e9800998ecf8427e");

  spit(at("data"), noise(5000, 9));  // spans several 1024-byte blocks, ends inside one
  std::string out;
  ASSERT_EQ(run_tool({"md5sum", at("data")}, &out), 0);
  digest = vk_md5sum_file(at("data").c_str());
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(std::string(digest), out.substr(0, 32));

  EXPECT_EQ(vk_md5sum_file(at("missing").c_str()), nullptr);
  EXPECT_EQ(vk_md5sum_file(dir.c_str()), nullptr);  // a directory opens but cannot be read
}

TEST_F(FileTest, CopyKeepsContentAndThePrivacyOfTheSource) {
  const std::string source = at("secret.key");
  const std::string copy = at("secret.copy");
  const std::string content = noise(200000, 4);
  spit(source, content);
  chmod(source.c_str(), 0600);
  spit(copy, "older and longer content than nothing");
  chmod(copy.c_str(), 0644);
  const mode_t old_mask = umask(0);
  EXPECT_EQ(vk_copy_file(source.c_str(), copy.c_str()), 0);
  EXPECT_EQ(vk_copy_file(source.c_str(), at("fresh.copy").c_str()), 0);
  umask(old_mask);
  EXPECT_EQ(slurp(copy), content);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(mode_of(at("fresh.copy")), 0600u);

  EXPECT_EQ(vk_copy_file(source.c_str(), source.c_str()), 0);
  EXPECT_EQ(slurp(source), content);
  EXPECT_EQ(vk_copy_file(at("missing").c_str(), copy.c_str()), 1);
  EXPECT_EQ(vk_copy_file(source.c_str(), at("no/dir/x").c_str()), 2);
  EXPECT_EQ(vk_copy_file(dir.c_str(), at("from-dir").c_str()), 3);
}

TEST_F(FileTest, CloseHelpersReportEveryStepAndLeaveDescriptorZero) {
  const int zero_flags = fcntl(0, F_GETFD);
  EXPECT_EQ(safe_close(0), 1);
  EXPECT_EQ(fcntl(0, F_GETFD), zero_flags);
  EXPECT_EQ(safe_close(-1), 1);
  EXPECT_EQ(safe_fclose(nullptr), 1);
  EXPECT_EQ(safe_gzclose(nullptr, 5), 1);

  int fd = open(at("c").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(safe_close(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

  char* name = nullptr;
  FILE* f = vk_fopen_temp(at("stream.conf").c_str(), &name);
  ASSERT_NE(f, nullptr);
  fputs("via stream", f);
  EXPECT_EQ(safe_fclose(f), 0);
  EXPECT_EQ(safe_rename(name, at("stream.conf").c_str()), 0);
  std::free(name);
  EXPECT_EQ(slurp(at("stream.conf")), "via stream");
  EXPECT_EQ(vk_fopen_temp(at("no/dir/x").c_str(), &name), nullptr);
  EXPECT_EQ(name, nullptr);

  EXPECT_NE(safe_rename(nullptr, at("x").c_str()), 0);
  EXPECT_NE(safe_rename(at("missing").c_str(), at("x").c_str()), 0);
  EXPECT_EQ(sync_parent_dir(at("anything").c_str()), 0);
  EXPECT_EQ(sync_parent_dir("bare-name"), 0);
  EXPECT_EQ(sync_parent_dir(at("no/dir/x").c_str()), 1);
}
