/*
 * Checks pid files, lock files and signal delivery on a temporary root, mostly against real
 * processes. The fixture copies the sleep program under a daemon's name, and Child starts
 * processes in a known state and cleans them up. The signal tests write a child's number into a
 * pid file, optionally age the file, send the signal and look at what became of the child. Two
 * further tests replace /proc with a directory of handmade entries, so that names, states and
 * start times can be chosen freely. In the signal calls 0 means sent, -1 no pid file, -2 no usable
 * number and -3 a process that has ended or whose number was reused.
 */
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
#include "runtime/sys/vkclock.h"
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
    // Both ends close on exec. The child's write end therefore disappears when execv succeeds, or
    // when _exit runs after a failure, and the parent's read returns in either case.
    if (pipe2(gate, O_CLOEXEC) != 0) return Child(-1);
    pid_t pid = fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
    // The parent has to drop its own write end first, or the read below would never see end of
    // file.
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
      // The name is set before the gate closes, so the parent cannot continue while the old name
      // is still visible. Command names hold at most 15 characters.
      prctl(PR_SET_NAME, name);
      close(gate[1]);
      // pause returns after a handled signal; the loop keeps the child there until a signal ends
      // it.
      for (;;) pause();
    }
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    close(gate[0]);
    return Child(pid);
  }
  // A child that has ended and is not reaped yet.
  static Child zombie() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child unreaped, so it stays a zombie until the
    // destructor collects it.
    if (pid > 0) waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    return Child(pid);
  }
  static Child none() { return Child(-1); }
  // The source gives up its number, so only one object kills and reaps the process.
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Child() {
    // The test for a positive number is essential: kill with -1 would signal every process it may
    // reach, and with 0 the caller's own group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // With WNOHANG, waitpid returns 0 while the child still runs. If the child has ended, this call
  // also reaps it.
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for the end and returns the signal that ended it (0 if none).
  int reap() {
    int status = 0;
    pid_t got = waitpid(pid_, &status, 0);
    // Once reaped, the number may go to another process, so the destructor must no longer use it.
    pid_ = -1;
    return got > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

class PidFileTest : public ::testing::Test {
 protected:
  // Members are initialised in this order. The root has to exist before the two paths below are
  // built from it.
  TestRoot root;
  std::string run_dir = vk_root_path("/vekmar/bin/firewall/run");
  std::string daemon_exe = vk_root_path("/vekmar/bin/firewall/fwtestd");
  void SetUp() override {
    std::filesystem::create_directories(run_dir);
    // A stand-in daemon: the sleep program under a daemon's name.
    ASSERT_EQ(vk_copy_file("/usr/bin/sleep", daemon_exe.c_str()), 0);
  }
  static void set_mtime(const std::string& path, time_t when) {
    // Access time and modification time both get the same whole second.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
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
  // Leading white space is skipped and text after the digits is ignored, so "\t\n42 and more"
  // gives 42. Zero, negative numbers and text without a leading number give -2, and so does
  // 99999999999, which does not fit a 32-bit pid_t.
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
    // Starts at a value no case expects, which shows that a rejected file sets the result to 0 and
    // does not leave it alone.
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
  // flock -n exits with 1 when the lock is held elsewhere, which confirms the lock from a separate
  // process.
  EXPECT_EQ(run_tool({"flock", "-n", path, "true"}), 1);
  // A flock lock belongs to the open file, not to the process, so opening the path again conflicts
  // even here. The result -2 means held; -1, at the end of this test, means the file could not be
  // opened.
  EXPECT_EQ(acquire_lock_file(path.c_str()), -2);  // another descriptor, same process
  close(fd);
  EXPECT_EQ(run_tool({"flock", "-n", path, "true"}), 0);
  fd = acquire_lock_file(path.c_str());
  EXPECT_GT(fd, 0);
  close(fd);
  EXPECT_EQ(acquire_lock_file(vk_root_path("/no/such/dir/x.lock").c_str()), -1);
}

// The bounded form gives up once its wait has run on the clock seam, and a
// program file is locked where it lies but never made.
TEST_F(PidFileTest, BoundedLockWaitsItsTimeAndNeverCreatesAProgramFile) {
  vk_clock_virtual_pauses(true);
  const std::string path = vk_run_file_path("ftp.lock");
  int holder = acquire_lock_file(path.c_str());  // another open file: flock conflicts
  ASSERT_GT(holder, 0);
  // The wait is measured on the same clock the lock uses. It must reach the 3000 ms limit and may
  // overrun it by less than 100 ms.
  const long long before = vk_time_ms();
  {
    VkLockFile lock(path, true, VkLockOn::lock_file, 3000);
    EXPECT_FALSE(lock.held());
  }
  const long long waited = vk_time_ms() - before;
  EXPECT_GE(waited, 3000);
  EXPECT_LT(waited, 3100);
  close(holder);
  {
    // With the holder gone the same request succeeds. The flock tool runs inside the block because
    // the lock has to be alive while it is probed.
    VkLockFile lock(path, true, VkLockOn::lock_file, 3000);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(run_tool({"flock", "-n", path, "true"}), 1);
  }

  const std::string program = vk_root_path("/vekmar/bin/firewall/fwpopproxd");
  {
    // A missing program gives no lock, and the access check afterwards proves that no empty file
    // was left in its place.
    VkLockFile lock(program, true, VkLockOn::program_file, 0);
    EXPECT_FALSE(lock.held());
  }
  EXPECT_NE(access(program.c_str(), F_OK), 0);
  spit(program, "#!/bin/sh\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  {
    VkLockFile lock(program, true, VkLockOn::program_file, 0);
    EXPECT_TRUE(lock.held());
  }
  // Locking must not give the program the 0444 mode of a lock file, which would take away its
  // execute permission.
  EXPECT_EQ(mode_of(program), 0755u);
  // Puts the clock back to normal for the tests that run after this one in the same process.
  vk_clock_reset();
  vk_clock_virtual_pauses(false);
}

// The pid-file cases of the daemon signal, on real processes: who is
// signalled and who is left alone.
TEST_F(PidFileTest, SignalReachesTheProcessOfThePidFileUnlessItsNumberWasReused) {
  enum Kind { kNone, kDaemon, kRenamed, kOther, kEnded, kZombie };
  // A different name alone does not stop the signal, nor does an old file alone; only both
  // together count as reuse. For "syslogd" against a sleep process, a fresh file gives 0 and one
  // dated 3600 s back gives -3. For "fwtestd" against its own executable, the old file still gives
  // 0.
  const struct {
    const char* what;
    const char* daemon;  // the pid file's name without ".pid"
    Kind process;
    bool older;           // the pid file was written before the process started
    std::string content;  // used when there is no process
    int rc;
  } cases[] = {
      {"same name", "fwtestd", kDaemon, false, "", 0},
      {"same command name, after a rename", "fwrenamedd", kRenamed, false, "", 0},
      {"another name (syslogd.pid of rsyslogd)", "syslogd", kOther, false, "", 0},
      {"another name, per-instance file", "openvpn-site1", kOther, false, "", 0},
      {"same name, file older than the process", "fwtestd", kDaemon, true, "", 0},
      {"another name, file older than the process: reused", "syslogd", kOther, true, "", -3},
      {"ended process", "fwtestd", kEnded, false, "", -3},
      {"ended but not reaped", "fwtestd", kZombie, false, "", -3},
      {"init", "fwtestd", kNone, false, "1\n", -2},
      {"negative, would reach every process", "fwtestd", kNone, false, "-1\n", -2},
      {"zero, would reach our group", "fwtestd", kNone, false, "0\n", -2},
      {"empty", "fwtestd", kNone, false, "", -2},
      {"garbage", "fwtestd", kNone, false, "pid=1234\n", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = c.process == kDaemon    ? Child::exec(daemon_exe, "30")
                  : c.process == kRenamed ? Child::renamed("fwrenamedd")
                  : c.process == kOther   ? Child::exec("/usr/bin/sleep", "30")
                  : c.process == kEnded   ? Child::exec(daemon_exe, "30")
                  : c.process == kZombie  ? Child::zombie()
                                          : Child::none();
    if (c.process != kNone) {
      ASSERT_GT(child.pid(), 0);
    }
    // Kept separately because reap resets the child's own copy, while the pid file still needs the
    // number.
    const pid_t pid = child.pid();
    if (c.process == kEnded) {
      // Killing and reaping removes the process completely, unlike the zombie case, where the
      // number still exists in /proc.
      kill(pid, SIGKILL);
      child.reap();
    }
    // The leading space also checks that the signal path accepts white space before the number.
    const std::string path = pid_file(c.daemon, c.process == kNone ? c.content : " " + std::to_string(pid) + "\n");
    if (c.older) set_mtime(path, time(nullptr) - 3600);
    EXPECT_EQ(send_signal(path.c_str(), SIGTERM), c.rc);
    if (c.rc == 0) {
      // reap waits for the end and reports the signal, which proves that this process received
      // SIGTERM and did not merely finish.
      EXPECT_EQ(child.reap(), SIGTERM);
    } else if (c.process == kOther || c.process == kDaemon) {
      // In this table only the reused "syslogd" case gets here: the unrelated process must have
      // been spared.
      EXPECT_TRUE(child.alive());
    }
  }
  EXPECT_EQ(send_signal(vk_pid_file_path("absent").c_str(), SIGTERM), -1);
}

TEST_F(PidFileTest, ProcessIsRecognisedByExecutableCommandNameOrCommandLine) {
  const std::string proc = root / "/fixture/proc";
  // Each row offers one or more of the three sources of a name. The kernel keeps 15 characters of
  // a command name, so "fwverylongdaemo" has to match "fwverylongdaemon1", yet "fwtestdx" must not
  // match "fwtestd". Explicit string lengths, such as 19 for the process title, keep the
  // terminating zero bytes that a real cmdline contains.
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
    // A new number for each row gives it an empty directory, so files from an earlier case cannot
    // influence it.
    const std::string dir = proc + "/" + std::to_string(++pid);
    std::filesystem::create_directories(dir);
    if (c.exe != nullptr) {
      // The link target need not exist; only its text is of interest.
      ASSERT_EQ(symlink(c.exe, (dir + "/exe").c_str()), 0);
    }
    if (c.comm != nullptr) spit(dir + "/comm", c.comm);
    if (!c.cmdline.empty()) spit(dir + "/cmdline", c.cmdline);
    EXPECT_EQ(vk_process_runs(proc.c_str(), pid, c.program), c.runs);
  }
}

// The reuse decision read from a proc fixture (boot time, state and start
// time), applied to a real live process that the fixture describes.
TEST_F(PidFileTest, ReuseIsDecidedFromTheStartTimeAndStateOfTheStatLine) {
  const std::string proc = root / "/fixture/proc";
  constexpr long long kBoot = 1000000000;
  // The stat line counts start times in clock ticks since boot, so the fixture has to multiply
  // seconds by this rate.
  const long hz = sysconf(_SC_CLK_TCK);
  Child daemon = Child::exec(daemon_exe, "30");
  const std::string dir = proc + "/" + std::to_string(daemon.pid());
  std::filesystem::create_directories(dir);
  spit(proc + "/stat", "cpu  1 2 3\nintr 5\nbtime " + std::to_string(kBoot) + "\nprocesses 9\n");
  const std::string path = pid_file("fwtestd", std::to_string(daemon.pid()));
  set_mtime(path, kBoot + 500);  // the pid file was written 500 s after boot
  // The start time is field 22, after the number, the name in parentheses, the state and 18 more
  // fields. At 100 ticks per second, 501 becomes 50100, which is one second later than the pid
  // file.
  const auto stat_line = [&](const char* name, char state, long long start_seconds) {
    return std::to_string(daemon.pid()) + " (" + name + ") " + state + " 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(start_seconds * hz) + " 1000 50\n";
  };
  // The file dates from second 500, so a differently named process started at 501 is a reuse and
  // one from 499 is not. A name may itself contain ") ", so fields have to be counted from the
  // last closing parenthesis. State Z gives -3 even for the right name, while an unreadable start
  // time is no proof of reuse and the signal goes out.
  const struct {
    const char* what;
    const char* comm;
    std::string stat;
    int rc;
  } cases[] = {
      {"another name, started after the file", "otherd\n", stat_line("otherd", 'S', 501), -3},
      {"a name that looks like more fields", "x) S 1\n", stat_line("x) S 1 1 1 0 ) 3", 'S', 501), -3},
      {"ended, not reaped", "fwtestd\n", stat_line("fwtestd", 'Z', 10), -3},
      {"start not readable", "otherd\n", "garbage", 0},
      {"same name, started after the file", "fwtestd\n", stat_line("fwtestd", 'S', 900), 0},
      {"another name, started before the file", "otherd\n", stat_line("otherd", 'S', 499), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture has no exe or cmdline, so the command name alone decides whether the names
    // agree.
    spit(dir + "/comm", c.comm);
    spit(dir + "/stat", c.stat);
    // SIGCONT changes nothing for a running process, so each case can reach it.
    EXPECT_EQ(send_signal_in(proc.c_str(), path.c_str(), SIGCONT, "fwtestd"), c.rc);
    EXPECT_TRUE(daemon.alive());
  }
}
