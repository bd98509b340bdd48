// The fault handler runs in a forked child that really faults; the parent
// checks how it died and what report it left under the sandbox root.
#include "runtime/sys/vkbacktrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/testroot.h"

namespace fs = std::filesystem;

namespace {

int callback_fd = -1;

void report_path_to_parent(const char* path) { (void)!write(callback_fd, path, std::strlen(path)); }

// Faults on a store to a page that cannot be written (a null store would be
// caught by the undefined-behaviour checks first).
__attribute__((noinline)) void fault_here(volatile int* page) { *page = 1; }

void die_by(int sig) {
  if (sig == SIGSEGV) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fault_here(static_cast<volatile int*>(page));
  } else if (sig == SIGABRT) {
    std::abort();
  } else {
    raise(sig);
  }
  _exit(99);
}

// This program's name as the kernel reports it: what the handler names the
// report after (the forked child shares it).
std::string program_name() {
  std::ifstream in("/proc/self/cmdline");
  std::string first;
  std::getline(in, first, '\0');
  return first.substr(first.rfind('/') + 1);
}

struct Crash {
  int status = 0;
  pid_t pid = -1;
  std::string callback_path;
};

// Forks a child that installs the handler, waits for the parent's go (so the
// parent can prepare the report's place) and dies by `sig`.
Crash crash_child(int sig, const std::function<void(pid_t)>& before_crash = {}) {
  int cb[2], go[2];
  Crash c;
  if (pipe(cb) != 0 || pipe(go) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core files in the working directory
    close(cb[0]);
    close(go[1]);
    callback_fd = cb[1];
    if (vkbacktrace(report_path_to_parent) != 0) _exit(98);
    char x;
    if (read(go[0], &x, 1) != 1) _exit(97);
    die_by(sig);
  }
  close(cb[1]);
  close(go[0]);
  if (before_crash) before_crash(c.pid);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(cb[0], buf, sizeof buf)) > 0) c.callback_path.append(buf, static_cast<size_t>(n));
  close(cb[0]);
  waitpid(c.pid, &c.status, 0);
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FaultHandler : public ::testing::TestWithParam<int> {
 protected:
  TestRoot root;
  std::string dir = root / "/var/spool/fault";
};

TEST_P(FaultHandler, ReportHasTraceAndBuildLineAndSignalStillKills) {
  fs::create_directories(dir);
  const int sig = GetParam();
  Crash c = crash_child(sig);
  ASSERT_TRUE(WIFSIGNALED(c.status)) << "status " << c.status;
  EXPECT_EQ(WTERMSIG(c.status), sig);

  std::string report = dir + "/" + program_name() + "." + std::to_string(c.pid);
  EXPECT_EQ(c.callback_path, report);
  struct stat st;
  ASSERT_EQ(lstat(report.c_str(), &st), 0) << report;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = slurp(report);
  std::string build = vk_build_info();
  ASSERT_GE(text.size(), build.size());
  EXPECT_EQ(text.substr(text.size() - build.size()), build) << "the build line ends the report";
  std::istringstream lines(text.substr(0, text.size() - build.size()));
  std::vector<uintptr_t> addrs;
  for (std::string line; std::getline(lines, line);) {
    // "module(symbol+offset)[0xaddress]"
    size_t at = line.rfind("[0x");
    ASSERT_TRUE(at != std::string::npos && line.back() == ']') << line;
    addrs.push_back(std::stoull(line.substr(at + 3), nullptr, 16));
  }
  EXPECT_GE(addrs.size(), 3u);
  EXPECT_LE(addrs.size(), 16u);
  if (sig == SIGSEGV) {
    // The second frame is the faulting store itself, not the trampoline.
    uintptr_t fn = reinterpret_cast<uintptr_t>(&fault_here);
    ASSERT_GE(addrs.size(), 2u);
    EXPECT_GE(addrs[1], fn);
    EXPECT_LT(addrs[1], fn + 256);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, FaultHandler, ::testing::Values(SIGSEGV, SIGABRT, SIGSTKFLT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(FaultHandlerPlace, MissingDirectoryEndsWithStatusOne) {
  TestRoot root;
  Crash c = crash_child(SIGSEGV);
  ASSERT_TRUE(WIFEXITED(c.status)) << "status " << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 1);
  EXPECT_FALSE(fs::exists(root / "/var/spool/fault"));
  EXPECT_EQ(c.callback_path, "");
}

TEST(FaultHandlerPlace, LinkAtTheReportNameIsNotFollowed) {
  TestRoot root;
  const std::string dir = root / "/var/spool/fault";
  const std::string victim = root / "/etc/shadow-like";
  fs::create_directories(dir);
  root.write("/etc/shadow-like", "keep me\n", 0644);
  Crash c = crash_child(
      SIGSEGV, [&](pid_t pid) { fs::create_symlink(victim, dir + "/" + program_name() + "." + std::to_string(pid)); });
  ASSERT_TRUE(WIFEXITED(c.status)) << "status " << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 1);
  EXPECT_EQ(root.read("/etc/shadow-like"), "keep me\n");
}

}  // namespace
