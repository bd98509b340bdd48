#include "runtime/sys/vkbacktrace.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/sys/vkroot.h"

// The build line is fixed when this unit is compiled; a build may pass its
// own revision and label as compile definitions.
#ifndef VK_BUILD_REVISION
#define VK_BUILD_REVISION "r0"
#endif
#ifndef VK_BUILD_LABEL
#define VK_BUILD_LABEL "vekmar-auth"
#endif

namespace {

constexpr char kBuildInfo[] = "Revision " VK_BUILD_REVISION " build " VK_BUILD_LABEL " " __DATE__ " " __TIME__;
constexpr char kFaultDir[] = "/var/spool/fault";
constexpr int kMaxFrames = 16;
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGSTKFLT};

// Set at install time, only read by the handler.
char fault_dir[PATH_MAX];
vkbacktrace_callback final_callback = nullptr;

// Async-signal-safe pieces: no stdio, no allocation, no locale.
struct Text {
  char* buf;
  size_t cap;
  size_t len = 0;
  bool overflow = false;
  void add(const char* s, size_t n) {
    if (len + n >= cap) {
      overflow = true;
      return;
    }
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  void add_number(long v) {
    char digits[24];
    size_t n = 0;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do digits[sizeof digits - 1 - n++] = static_cast<char>('0' + u % 10);
    while ((u /= 10) != 0);
    if (v < 0) digits[sizeof digits - 1 - n++] = '-';
    add(digits + sizeof digits - n, n);
  }
};

// The last "/"-separated part of the first argument as the kernel reports
// it, or "cant-get-name".
void program_name(char* out, size_t cap) {
  char cmd[256];
  ssize_t n = -1;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = read(fd, cmd, sizeof cmd - 1);
    close(fd);
  }
  const char* name = "cant-get-name";
  if (n > 0) {
    cmd[n] = '\0';
    const char* slash = std::strrchr(cmd, '/');
    name = slash != nullptr ? slash + 1 : cmd;
    if (*name == '\0') name = "cant-get-name";
  }
  Text t{out, cap};
  t.add(name);
  if (t.overflow) out[0] = '\0';
}

void* faulting_address(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  char name[256];
  program_name(name, sizeof name);
  char path[PATH_MAX];
  Text p{path, sizeof path};
  p.add(fault_dir);
  p.add("/");
  p.add(name);
  p.add(".");
  p.add_number(static_cast<long>(getpid()));
  // The report never follows a link planted at its predictable name.
  int fd = p.overflow ? -1 : open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) _exit(1);

  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Frame 1 is the signal trampoline; show where the fault happened instead.
  if (n > 1) {
    if (void* at = faulting_address(context)) frames[1] = at;
  }
  backtrace_symbols_fd(frames, n, fd);
  write_all(fd, kBuildInfo, sizeof kBuildInfo - 1);
  if (final_callback != nullptr) final_callback(path);
  close(fd);

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

}  // namespace

const char* vk_build_info() { return kBuildInfo; }

int vkbacktrace(vkbacktrace_callback callback) {
  if (vk_root_path_buf(kFaultDir, fault_dir, sizeof fault_dir) != 0) return -1;
  final_callback = callback;
  // The first backtrace() loads the unwinder (and allocates): do it now.
  void* warm[2];
  (void)backtrace(warm, 2);

  struct sigaction sa = {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals)
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  return 0;
}
