#include "runtime/sys/vkpidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"

namespace {

constexpr const char* kRunDir = "/vekmar/bin/firewall/run/";
// The kernel keeps at most this many characters of a command name.
constexpr size_t kCommLen = 15;

// Up to `cap` bytes of a small file, and when asked the time it was last
// written; false when it cannot be opened.
bool read_small(const std::string& path, size_t cap, std::string* out, timespec* written = nullptr) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (written != nullptr) *written = fstat(fd, &st) == 0 ? st.st_mtim : timespec{};
  out->resize(cap);
  size_t got = 0;
  while (got < cap) {
    ssize_t n = read(fd, out->data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(got);
  return true;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program a pid file belongs to: its file name without ".pid".
std::string program_of(const char* pidfile) {
  std::string name = base_name(pidfile);
  if (name.size() > 4 && name.ends_with(".pid")) name.resize(name.size() - 4);
  return name;
}

bool exe_is(const std::string& dir, const std::string& program) {
  char target[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, static_cast<size_t>(n));
  // A daemon whose binary was replaced by an update runs on.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return base_name(exe) == program;
}

bool comm_is(const std::string& dir, const std::string& program) {
  std::string comm;
  read_small(dir + "/comm", 64, &comm);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return !comm.empty() && comm == program.substr(0, kCommLen);
}

// argv[0] as started ("/path/prog") or as the process title rewrote it
// ("prog: what it does").
bool cmdline_is(const std::string& dir, const std::string& program) {
  std::string cmd;
  read_small(dir + "/cmdline", 4096, &cmd);
  std::string argv0 = cmd.substr(0, cmd.find('\0'));
  return !argv0.empty() && (base_name(argv0) == program || argv0.starts_with(program + ": "));
}

// The pid at the start of the text: 0, or -2 when there is none.
int parse_pid(const std::string& text, pid_t* pid) {
  size_t i = 0;
  while (i < text.size() && std::strchr(" \t\n\r\v\f", text[i]) != nullptr) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  long value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return -2;
  }
  if (digits == 0 || value <= 0) return -2;
  *pid = static_cast<pid_t>(value);
  return 0;
}

// What the proc file system tells of a process that matters before signalling it.
struct ProcInfo {
  bool ended = false;      // a zombie: no longer runs, a signal reaches nobody
  bool has_start = false;  // whether `start` is known
  double start = 0;        // seconds since the epoch, never later than the real start
};

// The boot time in whole seconds since the epoch ("btime" of <proc>/stat);
// -1 when unknown.
long long boot_time(const std::string& proc_root) {
  std::string text;
  read_small(proc_root + "/stat", 1 << 16, &text);
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str() + at + 7, &end, 10);
  return end != text.c_str() + at + 7 && v > 0 ? v : -1;
}

// State and start of `pid` from <proc>/<pid>/stat: the command name may hold
// any character, so the fields are counted from its closing parenthesis.
ProcInfo proc_info(const std::string& proc_root, pid_t pid) {
  ProcInfo info;
  std::string text;
  read_small(proc_root + "/" + std::to_string(pid) + "/stat", 4096, &text);
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return info;
  // Fields after the name: 1 state (field 3 of the file) ... 20 start time in
  // clock ticks since boot (field 22).
  const char* p = text.c_str() + close_paren + 1;
  unsigned long long ticks = 0;
  bool have_ticks = false;
  for (int field = 1; field <= 20 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    if (field == 1) info.ended = *p == 'Z' || *p == 'X';
    if (field == 20) {
      char* end = nullptr;
      ticks = std::strtoull(p, &end, 10);
      have_ticks = end != p;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  const long long boot = boot_time(proc_root);
  if (have_ticks && hz > 0 && boot >= 0) {
    // The boot time is cut to whole seconds and the ticks are rounded down,
    // so this start is never later than the real one: a pid is only ever
    // taken for reused when it surely is.
    info.has_start = true;
    info.start = static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
  }
  return info;
}

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// Whether the process holding the pid of a pid file written at `written` is
// one to signal.  One running `program` is.  Any other name is accepted too,
// since many daemons keep a pid file named otherwise (syslogd.pid for
// rsyslogd, openvpn-<name>.pid), unless the process started after the pid
// file was last written: then the number has passed to another process.
bool may_signal(const std::string& proc_root, pid_t pid, const char* program, const timespec& written) {
  const ProcInfo info = proc_info(proc_root, pid);
  if (info.ended) return false;
  if (program != nullptr && vk_process_runs(proc_root.c_str(), pid, program)) return true;
  return !(info.has_start && info.start > seconds_of(written));
}

// The pidfd calls by number: the C library's header declares them without C
// linkage in some releases, which then fail to link from C++.
int pidfd_open_sys(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send_signal_sys(int pfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0u));
}

}  // namespace

std::string vk_pid_file_path(const char* daemon) {
  return vk_root_path(std::string(kRunDir) + (daemon != nullptr ? daemon : "") + ".pid");
}

std::string vk_run_file_path(const char* name) {
  return vk_root_path(std::string(kRunDir) + (name != nullptr ? name : ""));
}

int create_pid_file(const char* path) {
  return vk_savef_file(path, 0, nullptr, nullptr, "%u\n", static_cast<unsigned>(getpid()));
}

int acquire_lock_file(const char* path) {
  if (path == nullptr) return -1;
  int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -2;
  }
  return fd;
}

VkLockFile::VkLockFile(const std::string& path, bool exclusive) {
  fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0444);
  if (fd_ < 0) return;
  int r;
  do r = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    close(fd_);
    fd_ = -1;
  }
}

VkLockFile::VkLockFile(const std::string& path, bool exclusive, VkLockOn on, long wait_ms) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (on == VkLockOn::lock_file ? O_CREAT : 0);
  fd_ = open(path.c_str(), flags, 0444);
  if (fd_ < 0) return;
  constexpr long kStepMs = 20;
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (long waited = 0;; waited += kStepMs) {
    if (flock(fd_, op) == 0) return;
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= wait_ms) break;
    vk_pause_ms(kStepMs);
  }
  close(fd_);
  fd_ = -1;
}

VkLockFile::~VkLockFile() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

int vk_read_pid_file(const char* path, pid_t* pid) {
  if (pid != nullptr) *pid = 0;
  if (path == nullptr || pid == nullptr) return -1;
  std::string text;
  if (!read_small(path, 64, &text)) return -1;
  return parse_pid(text, pid);
}

bool vk_process_runs(const char* proc_root, pid_t pid, const char* program) {
  if (proc_root == nullptr || program == nullptr || *program == '\0' || pid <= 0) return false;
  const std::string dir = std::string(proc_root) + "/" + std::to_string(pid);
  const std::string prog(program);
  return exe_is(dir, prog) || comm_is(dir, prog) || cmdline_is(dir, prog);
}

int send_signal(const char* pidfile, int sig) {
  return send_signal_in("/proc", pidfile, sig, pidfile != nullptr ? program_of(pidfile).c_str() : nullptr);
}

int send_signal_to(const char* pidfile, int sig, const char* program) {
  return send_signal_in("/proc", pidfile, sig, program);
}

int send_signal_in(const char* proc_root, const char* pidfile, int sig, const char* program) {
  if (proc_root == nullptr || pidfile == nullptr) return -1;
  std::string text;
  timespec written{};
  if (!read_small(pidfile, 64, &text, &written)) return -1;
  pid_t pid = 0;
  if (parse_pid(text, &pid) != 0 || pid <= 1) return -2;
  // Holding the process by a pidfd before checking it means a pid reused
  // between the check and the signal cannot be hit: the signal then goes to
  // the process we checked, or fails because it has ended.
  int pfd = pidfd_open_sys(pid);
  if (pfd < 0 && errno == ESRCH) return -3;
  bool ok = may_signal(proc_root, pid, program, written);
  if (ok) ok = (pfd >= 0 ? pidfd_send_signal_sys(pfd, sig) : kill(pid, sig)) == 0;
  if (pfd >= 0) close(pfd);
  return ok ? 0 : -3;
}
