#include "runtime/sys/vkpidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"

namespace {

// By system call number: the <sys/pidfd.h> of some glibc releases declares
// these without C linkage, so C++ code calling them does not link.
int sys_pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

constexpr const char* kRunDir = "/vekmar/bin/firewall/run/";
// The kernel keeps at most this many characters of a command name.
constexpr size_t kCommLen = 15;

// Up to `cap` bytes of a small file; false when it cannot be opened.
bool read_small(const std::string& path, size_t cap, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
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

int vk_read_pid_file(const char* path, pid_t* pid) {
  if (pid != nullptr) *pid = 0;
  if (path == nullptr || pid == nullptr) return -1;
  std::string text;
  if (!read_small(path, 64, &text)) return -1;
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
  pid_t pid;
  int rc = vk_read_pid_file(pidfile, &pid);
  if (rc != 0) return rc;
  if (pid <= 1) return -2;
  // Holding the process by a pidfd before checking what it runs means a pid
  // reused between the check and the signal cannot be hit: the signal then
  // goes to the process we checked, or fails because it has ended.
  int pfd = sys_pidfd_open(pid, 0);
  if (pfd < 0 && errno == ESRCH) return -3;
  bool ok = vk_process_runs(proc_root, pid, program);
  if (ok) ok = (pfd >= 0 ? sys_pidfd_send_signal(pfd, sig) : kill(pid, sig)) == 0;
  if (pfd >= 0) close(pfd);
  return ok ? 0 : -3;
}
