// The random generator: its step against a model built on MD5, seeding on
// the first draw, the refusal to run without entropy, and distinct streams
// after fork().
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "crypto_test_util.h"
#include "runtime/crypto/fwrandom.h"
#include "runtime/crypto/md5.h"

using namespace cryptotest;

namespace {

// The generator as described: D = MD5(state); state[pos] = D[15]; output
// D[0..11]; pos cycles through 0..15.
struct Model {
  vku8 state[16];
  int pos;
  explicit Model(const fw_random_snapshot& s) : pos(s.pos) { std::memcpy(state, s.estado, 16); }
  Bytes draw(int count) {
    Bytes out;
    for (int off = 0; off < count; off += 12) {
      vku8 d[16];
      MD5_CTX c;
      MD5Init(&c);
      MD5Update(&c, state, 16);
      MD5Final(d, &c);
      state[pos] = d[15];
      pos = (pos + 1) % 16;
      out.insert(out.end(), d, d + std::min(12, count - off));
    }
    return out;
  }
};

fw_random_snapshot snapshot() {
  fw_random_snapshot s;
  fw_random_get_snapshot(&s);
  return s;
}

ssize_t no_getrandom(void*, size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}

fw_seed_sources without_kernel_entropy() {
  fw_seed_sources s = fw_default_seed_sources();
  s.getrandom_fn = no_getrandom;
  s.urandom_path = "/nonexistent/urandom";
  return s;
}

}  // namespace

TEST(Random, StepsFollowTheMd5Chain) {
  ASSERT_EQ(fw_init_random(), 0);
  ASSERT_EQ(fw_initted_random(), 1);
  for (int count : {12, 13, 1, 100, 16 * 12 + 5}) {
    Model model(snapshot());
    Bytes got(static_cast<size_t>(count));
    ASSERT_EQ(fw_gera_random(static_cast<vki16>(count), got.data()), 0);
    EXPECT_EQ(got, model.draw(count)) << count;
    EXPECT_EQ(snapshot().pos, model.pos);
    EXPECT_EQ(std::memcmp(snapshot().estado, model.state, 16), 0);
  }
  // One step writes at most 12 bytes.
  Model model(snapshot());
  Bytes one(20, 0x77);
  ASSERT_EQ(fw_gera_pre_random(20, one.data()), 0);
  Bytes expect = model.draw(12);
  expect.resize(20, 0x77);
  EXPECT_EQ(one, expect);
}

TEST(Random, ConsecutiveDrawsDifferAndEmptyCountsDrawNothing) {
  ASSERT_EQ(fw_init_random(), 0);
  Bytes a(12), b(12);
  fw_gera_random(12, a.data());
  fw_gera_random(12, b.data());
  EXPECT_NE(a, b);

  fw_random_snapshot before = snapshot();
  Bytes untouched(8, 0x33);
  for (vki16 n : {vki16{0}, vki16{-1}, vki16{-32768}}) {
    EXPECT_EQ(fw_gera_random(n, untouched.data()), 0);
    EXPECT_EQ(fw_gera_pre_random(n, untouched.data()), 0);
  }
  EXPECT_EQ(untouched, Bytes(8, 0x33));
  EXPECT_EQ(std::memcmp(&before.estado, snapshot().estado, 16), 0);
  EXPECT_EQ(before.pos, snapshot().pos);

  // The largest count: 2731 steps, the position wrapping many times.
  Bytes big(32767);
  EXPECT_EQ(fw_gera_random(32767, big.data()), 0);
  EXPECT_EQ(snapshot().pos, (before.pos + 2731) % 16);
}

// A reseed replaces the state but not the position; the seed itself needs
// the kernel's entropy, and either kernel source is enough on its own.
TEST(Random, SeedsNeedKernelEntropy) {
  vku8 s1[16], s2[16];
  fw_seed_sources sources = without_kernel_entropy();
  std::memset(s1, 0xab, sizeof s1);
  EXPECT_EQ(fw_gera_seed_from(sources, s1), 1);
  EXPECT_EQ(s1[0], 0xab);

  sources.urandom_path = "/dev/urandom";
  EXPECT_EQ(fw_gera_seed_from(sources, s1), 0);
  sources = fw_default_seed_sources();
  sources.urandom_path = sources.interrupts_path = sources.netdev_path = "/nonexistent";
  sources.passwd_path = sources.wtmp_path = "/nonexistent";
  EXPECT_EQ(fw_gera_seed_from(sources, s1), 0);
  EXPECT_EQ(fw_gera_seed_from(sources, s2), 0);
  EXPECT_NE(std::memcmp(s1, s2, 16), 0);
  EXPECT_EQ(fw_gera_seed(s1), 0);
}

namespace {

// The draws of the unit, each of which must seed a generator that has no
// seed yet.
struct Draw {
  const char* name;
  int (*fn)(vki16, void*);
  int steps;  // for 16 bytes
};
const Draw kDraws[] = {{"fw_gera_random", fw_gera_random, 2}, {"fw_gera_pre_random", fw_gera_pre_random, 1}};

// From here on the process opens no file and gets nothing from getrandom:
// a kernel without entropy, as the generator sees it.
bool cut_off_entropy() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs `checks` for each draw in a fresh process (a death test), whose
// generator was never seeded; `checks` answers a bit for each failed check.
void each_draw_unseeded(int (*checks)(const Draw&)) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Draw& d : kDraws) {
    EXPECT_EXIT(
        {
          int bad = checks(d);
          std::fprintf(stderr, "%s failed checks: %d\n", d.name, bad);
          _exit(bad);
        },
        ::testing::ExitedWithCode(0), "failed checks: 0")
        << d.name;
  }
}

}  // namespace

TEST(Random, FirstDrawSeedsTheGenerator) {
  each_draw_unseeded([](const Draw& d) {
    int bad = 0;
    Bytes buf(16, 0xaa);
    const fw_random_snapshot before = snapshot();
    if (fw_initted_random() != 0) bad |= 1;
    // A seed without the kernel's entropy is refused and marks nothing.
    if (fw_init_random_from(without_kernel_entropy()) != 1 || fw_initted_random() != 0) bad |= 2;
    if (d.fn(16, buf.data()) != 0 || fw_initted_random() != 1) bad |= 4;
    // Not the fixed stream of the all-zero state, and seeded before the
    // step: the state is no longer zero where the steps did not write.
    if (buf == Model(before).draw(16) || buf == Bytes(16, 0xaa)) bad |= 8;
    fw_random_snapshot after = snapshot();
    if (after.pos != d.steps || Bytes(after.estado + d.steps, after.estado + 16) == Bytes(16 - d.steps, 0)) bad |= 16;
    return bad;
  });
}

TEST(Random, WithoutKernelEntropyDrawsFailAndWriteNothing) {
  each_draw_unseeded([](const Draw& d) {
    int bad = 0;
    Bytes buf(16, 0xaa);
    if (!cut_off_entropy()) bad |= 1;
    if (d.fn(16, buf.data()) != -1 || buf != Bytes(16, 0xaa) || fw_initted_random() != 0) bad |= 2;
    if (fw_init_random() != 1 || fw_initted_random() != 0) bad |= 4;
    return bad;
  });
}

TEST(Random, ParentAndChildDrawDifferentBytesAfterFork) {
  ASSERT_EQ(fw_init_random(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vku8 b[48];
    int rc = fw_gera_random(48, b);
    bool ok = rc == 0 && write(fds[1], b, sizeof b) == static_cast<ssize_t>(sizeof b);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  Bytes mine(48), theirs(48);
  ASSERT_EQ(fw_gera_random(48, mine.data()), 0);
  ssize_t got = 0;
  while (got < 48) {
    ssize_t n = read(fds[0], theirs.data() + got, 48 - static_cast<size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 48);
  for (size_t i = 0; i < 48; i += 12)
    EXPECT_NE(Bytes(mine.begin() + static_cast<long>(i), mine.begin() + static_cast<long>(i) + 12),
              Bytes(theirs.begin() + static_cast<long>(i), theirs.begin() + static_cast<long>(i) + 12))
        << i;
}
