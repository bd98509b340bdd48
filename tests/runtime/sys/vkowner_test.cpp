/*
 * Runs the ownership and identity functions as root against real accounts, naming them "nobody"
 * and "nogroup" and checking the numeric ids that result. The file owner test works on a file
 * below a temporary root. Successful identity switches happen in a forked child, whose scenario
 * numbers its checks and hands the first failing number back as the exit status. The parent then
 * only compares that status with 0, so its own root identity survives for the tests that follow.
 */
#include "runtime/sys/vkowner.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "filetest.h"
#include "runtime/sys/vkroot.h"
#include "support/testroot.h"

using namespace filetest;

namespace {

// The tests pass names and compare with these numbers, so the account database has to map "nobody"
// and "nogroup" to 65534.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::vector<gid_t> current_groups() {
  // With size 0 getgroups only returns the count; the second call fills the buffer. Sorting makes
  // comparisons independent of the order the kernel reports.
  std::vector<gid_t> g(static_cast<size_t>(getgroups(0, nullptr)));
  g.resize(static_cast<size_t>(getgroups(static_cast<int>(g.size()), g.data())));
  std::sort(g.begin(), g.end());
  return g;
}

// Identity changes touch the whole process, so each scenario runs in a child.
// The scenario returns 0, or the number of the step that went wrong.
int in_child(const std::function<int()>& scenario) {
  pid_t pid = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (pid == 0) _exit(scenario());
  int status = 0;
  waitpid(pid, &status, 0);
  // Scenario steps go up to 8, so 100 can only mean that the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners and identities";
  }
  TestRoot root;
};

}  // namespace

TEST_F(OwnerTest, ChownByNameOrNotAtAll) {
  const std::string path = vk_root_path("/vekmar/config/firewall.conf");
  root.write("/vekmar/config/firewall.conf", "x");
  // One unknown name must block the whole change: the valid half is not applied either, and both
  // ids stay 0.
  EXPECT_EQ(fw_chown(path.c_str(), "root", "no-such-group-vk"), 1);
  EXPECT_EQ(fw_chown(path.c_str(), "no-such-user-vk", "nogroup"), 1);
  EXPECT_EQ(stat_of(path).st_uid, 0u);
  EXPECT_EQ(stat_of(path).st_gid, 0u);

  EXPECT_EQ(fw_chown(path.c_str(), "nobody", "nogroup"), 0);
  EXPECT_EQ(stat_of(path).st_uid, kNobody);
  EXPECT_EQ(stat_of(path).st_gid, kNogroup);
  EXPECT_EQ(fw_chown(path.c_str(), "root", nullptr), 0);  // group left as it is
  EXPECT_EQ(stat_of(path).st_uid, 0u);
  EXPECT_EQ(stat_of(path).st_gid, kNogroup);
  EXPECT_EQ(fw_chown(vk_root_path("/missing").c_str(), "root", "root"), -1);
}

TEST_F(OwnerTest, EffectiveSwitchCanComeBackAndDropsRootsGroups) {
  EXPECT_EQ(in_child([] {
              // Puts group 0 in the supplementary list, so that step 4 can show the switch removed
              // it.
              gid_t extra = 0;
              if (setgroups(1, &extra) != 0) return 1;
              if (fw_seteugid("nobody", "nogroup") != 0) return 2;
              // The real user id stays 0, which is what allows the switch back in step 5.
              if (geteuid() != kNobody || getegid() != kNogroup || getuid() != 0) return 3;
              if (current_groups() != std::vector<gid_t>{kNogroup}) return 4;
              if (fw_seteugid("root", "root") != 0) return 5;
              if (geteuid() != 0 || getegid() != 0) return 6;
              std::vector<gid_t> g = current_groups();
              if (std::find(g.begin(), g.end(), kNogroup) != g.end()) return 7;
              if (fw_seteugid("no-such-user-vk", "root") != 1) return 8;
              return 0;
            }),
            0);
}

TEST_F(OwnerTest, PermanentDropCannotBeUndone) {
  EXPECT_EQ(in_child([] {
              gid_t extra = 0;
              if (setgroups(1, &extra) != 0) return 1;
              if (fw_setugid("nobody", "nogroup") != 0) return 2;
              uid_t r, e, s;
              gid_t rg, eg, sg;
              // The saved ids matter as well: a saved user id of 0 would let the process become
              // root again.
              getresuid(&r, &e, &s);
              getresgid(&rg, &eg, &sg);
              if (r != kNobody || e != kNobody || s != kNobody) return 3;
              if (rg != kNogroup || eg != kNogroup || sg != kNogroup) return 4;
              if (current_groups() != std::vector<gid_t>{kNogroup}) return 5;  // none of root's
              if (fw_setugid("root", "root") != 1) return 6;
              if (fw_seteugid("root", "root") != 1) return 7;
              return geteuid() == kNobody ? 0 : 8;
            }),
            0);
}

TEST_F(OwnerTest, GroupOnly) {
  EXPECT_EQ(in_child([] {
              if (fw_setgid("no-such-group-vk") != 1) return 1;
              if (fw_setgid("nogroup") != 0) return 2;
              return getgid() == kNogroup && getegid() == kNogroup && geteuid() == 0 ? 0 : 3;
            }),
            0);
  // These two calls run in the test process itself, so a failed lookup must leave the identity
  // untouched.
  EXPECT_EQ(fw_setugid("no-such-user-vk", "nogroup"), 1);
  EXPECT_EQ(fw_setugid("nobody", "no-such-group-vk"), 1);
  EXPECT_EQ(getuid(), 0u);
}
