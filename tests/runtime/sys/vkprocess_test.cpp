/*
 * Checks how paths are moved below a test root and how vk_run starts real programs and reports on
 * them. Each run test fills a request, calls vk_run and compares the return value and the result's
 * fields: a normal end returns the program's exit status, other endings a VK_RUN_ code. Several
 * tests reuse one request and result for consecutive runs, so settings such as the time limit
 * carry over while the outcome has to be fresh.
 */
#include "runtime/sys/vkprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "runtime/sys/vkroot.h"
#include "support/testroot.h"

TEST(VkRoot, PrefixesAbsolutePathsOnlyWhenSet) {
  // Clears a value inherited from the caller's environment, which would otherwise add a prefix
  // here.
  unsetenv("VEKMAR_ROOT");
  EXPECT_EQ(vk_root_path("/vekmar/config/firewall/x"), "/vekmar/config/firewall/x");
  {
    TestRoot root;
    EXPECT_EQ(vk_root_path("/run/fwvpnlinkd.sock"), root.path() + "/run/fwvpnlinkd.sock");
    EXPECT_EQ(vk_root_path("relative/name"), "relative/name");
    // Eight bytes cannot hold the prefixed path. The call must fail and leave an empty string, not
    // a shortened path.
    char small[8];
    EXPECT_EQ(vk_root_path_buf("/etc/openvpn", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    char big[4096];
    ASSERT_EQ(vk_root_path_buf("/etc/openvpn", big, sizeof big), 0);
    EXPECT_EQ(std::string(big), root.path() + "/etc/openvpn");
  }
  // An empty value has to behave like an unset one.
  setenv("VEKMAR_ROOT", "", 1);
  EXPECT_EQ(vk_root_path("/etc/x"), "/etc/x");
  unsetenv("VEKMAR_ROOT");
}

TEST(VkRun, ArgumentsReachTheProgramUnsplit) {
  const std::vector<std::string> tricky = {"two words", "it's \"quoted\"", "a;rm -rf /", "$(id)", "`id`", "", "*"};
  VkRunRequest rq;
  // printf repeats its format for every argument, so a split argument would show up as an extra
  // bracketed line and an empty one as "[]".
  rq.argv = {"/usr/bin/printf", "[%s]\n"};
  rq.argv.insert(rq.argv.end(), tricky.begin(), tricky.end());
  VkRunResult res;
  ASSERT_EQ(vk_run(rq, &res), 0) << res.err;
  std::string expected;
  for (const auto& a : tricky) expected += "[" + a + "]\n";
  EXPECT_EQ(res.out, expected);
}

TEST(VkRun, StandardInputIsDelivered) {
  VkRunRequest rq;
  rq.argv = {"/usr/bin/sha1sum"};
  rq.has_input = true;
  // Input of this size cannot be written in one go before the program reads, so delivery has to
  // continue while the child runs.
  rq.input.assign(3 * 1024 * 1024, 'x');  // larger than a pipe's buffer
  VkRunResult res;
  ASSERT_EQ(vk_run(rq, &res), 0);
  std::string expected;
  std::string in = rq.input;
  run_tool({"sha1sum"}, &expected, &in);
  EXPECT_EQ(res.out, expected);

  rq.argv = {"/usr/bin/wc", "-c"};
  // has_input is still true: the program gets an empty stream that ends at once, and wc counts 0.
  rq.input.clear();
  ASSERT_EQ(vk_run(rq, &res), 0);
  EXPECT_EQ(res.out, "0\n");
}

TEST(VkRun, ExitStatusAndSignalComeBack) {
  VkRunRequest rq;
  VkRunResult res;
  rq.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"};
  EXPECT_EQ(vk_run(rq, &res), 7);
  EXPECT_TRUE(res.exited);
  EXPECT_EQ(res.out, "out\n");
  EXPECT_EQ(res.err, "err\n");

  // $$ is the shell itself, so the started program dies from the signal and has no exit status to
  // return.
  rq.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  EXPECT_EQ(vk_run(rq, &res), VK_RUN_SIGNALED);
  EXPECT_EQ(res.term_signal, SIGTERM);
}

TEST(VkRun, MissingProgramIsNotStarted) {
  VkRunRequest rq;
  VkRunResult res;
  rq.argv = {"/nonexistent/program"};
  EXPECT_EQ(vk_run(rq, &res), VK_RUN_NOT_STARTED);
  EXPECT_EQ(res.error, ENOENT);
  EXPECT_FALSE(res.started);
  rq.argv.clear();
  EXPECT_EQ(vk_run(rq, &res), VK_RUN_NOT_STARTED);
}

TEST(VkRun, TimeLimitEndsAHungChildAndItsGroup) {
  VkRunRequest rq;
  VkRunResult res;
  // The grandchild keeps standard output open; both must go.
  rq.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
  rq.timeout_ms = 300;
  // Ending only the shell would leave the background sleep holding the pipe for up to 30 s. The
  // upper limit of 10 s catches that.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vk_run(rq, &res), VK_RUN_TIMED_OUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(res.timed_out);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 10000);

  rq.argv = {"/bin/true"};
  EXPECT_EQ(vk_run(rq, &res), 0);
  // The flag from the previous run must not survive in the reused result.
  EXPECT_FALSE(res.timed_out);
}

TEST(VkRun, EnvironmentCanBeReplaced) {
  VkRunRequest rq;
  VkRunResult res;
  rq.argv = {"/usr/bin/env"};
  rq.env = {"ONLY=this"};
  ASSERT_EQ(vk_run(rq, &res), 0);
  EXPECT_EQ(res.out, "ONLY=this\n");
}

// A daemon may run with its standard descriptors closed.  The child must
// still start with /dev/null or our pipes on 0 to 2, and an exec failure
// must still come back as one.  Checked in a forked copy of this process,
// which reports through its exit status.
TEST(VkRun, CallerWithClosedStandardDescriptors) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each failed check sets its own bit, so an exit status of 5 means that checks 1 and 4 failed.
    int bad = 0;
    VkRunRequest rq;
    VkRunResult res;
    ::close(1);
    rq.argv = {"/bin/sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]"};
    rq.capture = false;
    if (vk_run(rq, nullptr) != 0) bad |= 1;
    ::close(0);
    rq.argv = {"/usr/bin/readlink", "/proc/self/fd/0"};
    rq.capture = true;
    // Descriptors 0 and 1 are both closed by now. New descriptors take the lowest free numbers, so
    // the pipes for captured output can land on the very numbers the child needs for its standard
    // streams.
    if (vk_run(rq, &res) != 0 || res.out != "/dev/null\n") bad |= 2;
    ::close(2);
    rq.argv = {"/nonexistent/program"};
    rq.capture = false;
    if (vk_run(rq, &res) != VK_RUN_NOT_STARTED || res.error != ENOENT) bad |= 4;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stdout closed, 2: stdin closed, 4: exec failure lost";
}
