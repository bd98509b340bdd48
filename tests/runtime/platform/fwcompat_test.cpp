// The process title must land in the real argument area the kernel reports,
// so the test binary itself is re-executed with a small, known argument and
// environment area; a start-up hook (which glibc calls with the real argc,
// argv and envp) sets the title there and waits to be looked at with ps.
#include "runtime/sys/fwcompat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/testroot.h"

namespace {

constexpr char kModeVar[] = "VK_PROCTITLE_CHILD";
constexpr char kFdVar[] = "VK_PROCTITLE_FD";

std::string long_text() { return std::string(3000, 'x'); }

// Runs before main in every start of this binary; acts only in a child.
void proctitle_child(int argc, char** argv, char** envp) {
  const char* mode = std::getenv(kModeVar);
  const char* fd = std::getenv(kFdVar);
  if (mode == nullptr || fd == nullptr) return;
  // Both live in the area the title overwrites: take them first.
  std::string m = mode;
  int ready_fd = std::atoi(fd);
  if (m != "before") initsetproctitle(argc, argv, envp);
  if (m == "long")
    setproctitle("%s", long_text().c_str());
  else
    setproctitle("serving %d users", 3);
  // Tell the parent the title is set, with the environment as it reads now
  // (it must have survived the overwritten area), then wait to be killed.
  const char* still = std::getenv(kModeVar);
  std::string note = still != nullptr ? still : "lost";
  (void)!write(ready_fd, note.data(), note.size());
  for (;;) pause();
}

__attribute__((section(".init_array"), used)) void (*proctitle_hook)(int, char**, char**) = proctitle_child;

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts this binary with argv {"/opt/vkchild", "one"} and the child's mode;
// returns what ps shows as its command line once the title is set.
std::string title_shown(const std::string& mode, size_t* area) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::vector<std::string> env = {std::string(kModeVar) + "=" + mode,
                                  std::string(kFdVar) + "=" + std::to_string(fds[1])};
  std::vector<std::string> args = {"/opt/vkchild", "one"};
  // The area runs from argv[0] to the end of the last environment string.
  *area = 0;
  for (const auto& s : args) *area += s.size() + 1;
  for (const auto& s : env) *area += s.size() + 1;
  *area -= 1;

  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(fds[0]);
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    char* envp[] = {env[0].data(), env[1].data(), nullptr};
    execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  close(fds[1]);
  char note[32] = {};
  ssize_t n = read(fds[0], note, sizeof note - 1);
  close(fds[0]);
  if (n <= 0) return "child did not start";
  if (std::string(note) != mode) return std::string("environment after the title: ") + note;
  std::string out;
  run_tool({"ps", "-ww", "-o", "args=", "-p", std::to_string(child.pid)}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(ProcTitle, PsShowsTheTitle) {
  size_t area = 0;
  EXPECT_EQ(title_shown("short", &area), "vkchild: serving 3 users");
}

TEST(ProcTitle, LongTitleIsCutToTheArea) {
  size_t area = 0;
  std::string shown = title_shown("long", &area);
  std::string expected = ("vkchild: " + long_text()).substr(0, area - 2);
  EXPECT_EQ(shown, expected);
  EXPECT_LT(area, 100u);
}

TEST(ProcTitle, NothingChangesBeforeInit) {
  size_t area = 0;
  EXPECT_EQ(title_shown("before", &area), "/opt/vkchild one");
}

}  // namespace
