#include "runtime/sys/vkpidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "filetest.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "support/testroot.h"

using namespace filetest;

namespace {

// A child process that the test owns: killed and reaped when it goes.
class Child {
 public:
  // Runs `program` (argv[0] as given) with one argument; returns once the
  // program is executing, so /proc already shows it.
  static Child exec(const std::string& program, const std::string& arg) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return Child(-1);
    pid_t pid = fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);  // end of file once the exec closed the gate
    close(gate[0]);
    return Child(pid);
  }
  // A forked copy of this program that renames itself (its command name).
  static Child renamed(const char* name) {
    int gate[2];
    if (pipe(gate) != 0) return Child(-1);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name);
      close(gate[1]);
      for (;;) pause();
    }
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    close(gate[0]);
    return Child(pid);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for the end and returns the signal that ended it (0 if none).
  int reap() {
    int status = 0;
    pid_t got = waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

class PidFileTest : public ::testing::Test {
 protected:
  TestRoot root;
  std::string run_dir = vk_root_path("/vekmar/bin/firewall/run");
  std::string daemon_exe = vk_root_path("/vekmar/bin/firewall/fwtestd");
  void SetUp() override {
    std::filesystem::create_directories(run_dir);
    // A stand-in daemon: the sleep program under a daemon's name.
    ASSERT_EQ(vk_copy_file("/usr/bin/sleep", daemon_exe.c_str()), 0);
  }
  std::string pid_file(const char* daemon, const std::string& content) const {
    std::string path = vk_pid_file_path(daemon);
    spit(path, content);
    return path;
  }
};

}  // namespace

TEST_F(PidFileTest, PidFileLivesInTheRunDirectoryAndHoldsOurPid) {
  const std::string path = vk_pid_file_path("fwpersonad");
  EXPECT_EQ(path, root.path() + "/vekmar/bin/firewall/run/fwpersonad.pid");
  EXPECT_EQ(vk_run_file_path("fwvpnlinkd.lock"), run_dir + "/fwvpnlinkd.lock");
  ASSERT_EQ(create_pid_file(path.c_str()), 0);
  EXPECT_EQ(slurp(path), std::to_string(getpid()) + "\n");
  EXPECT_EQ(mode_of(path), 0644u);
  pid_t pid = 0;
  ASSERT_EQ(vk_read_pid_file(path.c_str(), &pid), 0);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(create_pid_file(vk_root_path("/no/such/dir/x.pid").c_str()), 1);
}

TEST_F(PidFileTest, ReadsTheNumberAtTheStartOnly) {
  const struct {
    std::string content;
    int rc;
    pid_t pid;
  } cases[] = {
      {" 1234\n", 0, 1234}, {"\t\n42 and more", 0, 42}, {"77", 0, 77}, {"", -2, 0}, {"0\n", -2, 0}, {"-1\n", -2, 0},
      {"abc 12", -2, 0},    {"99999999999\n", -2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content [" + c.content + "]");
    pid_t pid = -5;
    EXPECT_EQ(vk_read_pid_file(pid_file("x", c.content).c_str(), &pid), c.rc);
    EXPECT_EQ(pid, c.pid);
  }
  pid_t pid;
  EXPECT_EQ(vk_read_pid_file(vk_pid_file_path("absent").c_str(), &pid), -1);
}

TEST_F(PidFileTest, LockIsExclusiveUntilClosed) {
  const std::string path = vk_run_file_path("fwvpnlinkd.lock");
  int fd = acquire_lock_file(path.c_str());
  ASSERT_GT(fd, 0);
  EXPECT_EQ(mode_of(path), 0444u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // started programs do not inherit it
  EXPECT_EQ(run_tool({"flock", "-n", path, "true"}), 1);
  EXPECT_EQ(acquire_lock_file(path.c_str()), -2);  // another descriptor, same process
  close(fd);
  EXPECT_EQ(run_tool({"flock", "-n", path, "true"}), 0);
  fd = acquire_lock_file(path.c_str());
  EXPECT_GT(fd, 0);
  close(fd);
  EXPECT_EQ(acquire_lock_file(vk_root_path("/no/such/dir/x.lock").c_str()), -1);
}

TEST_F(PidFileTest, SignalReachesTheDaemonNamedByThePidFile) {
  {
    Child daemon = Child::exec(daemon_exe, "30");
    ASSERT_GT(daemon.pid(), 0);
    const std::string path = pid_file("fwtestd", " " + std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(send_signal(path.c_str(), SIGTERM), 0);
    EXPECT_EQ(daemon.reap(), SIGTERM);
  }
  {
    // Known by its command name only, as after a rename by the process itself.
    Child daemon = Child::renamed("fwrenamedd");
    const std::string path = pid_file("fwrenamedd", std::to_string(daemon.pid()));
    EXPECT_EQ(send_signal(path.c_str(), SIGUSR1), 0);
    EXPECT_EQ(daemon.reap(), SIGUSR1);
  }
  {
    // A pid file named otherwise than its program.
    Child daemon = Child::exec(daemon_exe, "30");
    const std::string path = pid_file("openvpn-1", std::to_string(daemon.pid()));
    EXPECT_EQ(send_signal(path.c_str(), SIGHUP), -3);
    EXPECT_TRUE(daemon.alive());
    EXPECT_EQ(send_signal_to(path.c_str(), SIGHUP, "fwtestd"), 0);
    EXPECT_EQ(daemon.reap(), SIGHUP);
  }
}

TEST_F(PidFileTest, SignalRefusesWhatIsNotTheDaemon) {
  Child other = Child::exec("/usr/bin/sleep", "30");
  Child ended = Child::exec(daemon_exe, "30");
  const pid_t ended_pid = ended.pid();
  kill(ended_pid, SIGKILL);
  ended.reap();  // a stale pid file: its process is gone
  const struct {
    const char* what;
    std::string content;
    int rc;
  } cases[] = {
      {"init", "1\n", -2},
      {"negative, would reach every process", "-1\n", -2},
      {"zero, would reach our group", "0\n", -2},
      {"empty", "", -2},
      {"another program", std::to_string(other.pid()) + "\n", -3},
      {"ended process", std::to_string(ended_pid) + "\n", -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_signal(pid_file("fwtestd", c.content).c_str(), SIGTERM), c.rc);
  }
  EXPECT_TRUE(other.alive());
  EXPECT_EQ(send_signal(vk_pid_file_path("absent").c_str(), SIGTERM), -1);
}

TEST_F(PidFileTest, ProcessIsRecognisedByExecutableCommandNameOrCommandLine) {
  const std::string proc = root / "/fixture/proc";
  const struct {
    const char* what;
    const char* exe;  // link target, or null
    const char* comm;
    std::string cmdline;
    const char* program;
    bool runs;
  } cases[] = {
      {"replaced binary", "/vekmar/bin/firewall/fwtestd (deleted)", nullptr, "", "fwtestd", true},
      {"command name", nullptr, "fwtestd\n", "", "fwtestd", true},
      {"long name cut by the kernel", nullptr, "fwverylongdaemo\n", "", "fwverylongdaemon1", true},
      {"process title", nullptr, nullptr, std::string("fwtestd: reloading\0", 19), "fwtestd", true},
      {"command line path", nullptr, nullptr, std::string("/usr/sbin/fwtestd\0-f\0", 21), "fwtestd", true},
      {"longer name", "/usr/sbin/fwtestdx", "fwtestdx\n", std::string("/usr/sbin/fwtestdx\0", 19), "fwtestd", false},
      {"another program", "/usr/bin/sleep", "sleep\n", std::string("sleep\0", 6), "fwtestd", false},
      {"nothing readable", nullptr, nullptr, "", "fwtestd", false},
  };
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = proc + "/" + std::to_string(++pid);
    std::filesystem::create_directories(dir);
    if (c.exe != nullptr) {
      ASSERT_EQ(symlink(c.exe, (dir + "/exe").c_str()), 0);
    }
    if (c.comm != nullptr) spit(dir + "/comm", c.comm);
    if (!c.cmdline.empty()) spit(dir + "/cmdline", c.cmdline);
    EXPECT_EQ(vk_process_runs(proc.c_str(), pid, c.program), c.runs);
  }

  // A real daemon that the fixture shows as another program is left alone.
  Child daemon = Child::exec(daemon_exe, "30");
  const std::string dir = proc + "/" + std::to_string(daemon.pid());
  std::filesystem::create_directories(dir);
  spit(dir + "/comm", "otherd\n");
  const std::string path = pid_file("fwtestd", std::to_string(daemon.pid()));
  EXPECT_EQ(send_signal_in(proc.c_str(), path.c_str(), SIGTERM, "fwtestd"), -3);
  EXPECT_TRUE(daemon.alive());
  EXPECT_EQ(send_signal_in("/proc", path.c_str(), SIGTERM, "fwtestd"), 0);
  EXPECT_EQ(daemon.reap(), SIGTERM);
}
