#include "runtime/sys/vkprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// A caller that has closed its standard descriptors would get them back for
// our pipes and /dev/null; the child's dup2 onto the same number then keeps
// close-on-exec (the child starts without that stream) or overwrites the
// report pipe.  So every descriptor we hand the child is moved above 2.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

// Both ends set, or false with errno and nothing left open.
bool adopt_pair(int p[2], Fd& a, Fd& b) {
  a.reset(above_stdio(p[0]));
  b.reset(above_stdio(p[1]));
  if (a.fd >= 0 && b.fd >= 0) return true;
  int e = errno;
  a.reset();
  b.reset();
  errno = e;
  return false;
}

bool make_pipe(Fd& rd, Fd& wr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  return adopt_pair(p, rd, wr);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_exec(char* const* argv, char* const* envp, int in_fd, int out_fd, int err_fd, int report_fd) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Everything else the parent had open stays behind, except the report pipe
  // (close-on-exec), which tells the parent whether exec succeeded.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  if (envp != nullptr)
    ::execve(argv[0], argv, envp);
  else
    ::execv(argv[0], argv);
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

std::vector<char*> c_vector(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int vk_run(const VkRunRequest& rq, VkRunResult* result) {
  VkRunResult local;
  VkRunResult& r = result != nullptr ? *result : local;
  r = VkRunResult{};
  if (rq.argv.empty() || rq.argv[0].empty()) {
    r.error = EINVAL;
    return VK_RUN_NOT_STARTED;
  }
  for (const auto& a : rq.argv)
    if (a.find('\0') != std::string::npos) {
      r.error = EINVAL;
      return VK_RUN_NOT_STARTED;
    }

  Fd in_parent, in_child, out_rd, out_wr, err_rd, err_wr, rep_rd, rep_wr, devnull;
  devnull.reset(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devnull.fd < 0) {
    r.error = errno;
    return VK_RUN_NOT_STARTED;
  }
  if (rq.has_input) {
    // A socket pair rather than a pipe, so that writing to a child that has
    // stopped reading gives EPIPE through MSG_NOSIGNAL instead of SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || !adopt_pair(sv, in_parent, in_child)) {
      r.error = errno;
      return VK_RUN_NOT_STARTED;
    }
    ::shutdown(in_child.fd, SHUT_WR);
  }
  if (rq.capture && (!make_pipe(out_rd, out_wr) || !make_pipe(err_rd, err_wr))) {
    r.error = errno;
    return VK_RUN_NOT_STARTED;
  }
  if (!make_pipe(rep_rd, rep_wr)) {
    r.error = errno;
    return VK_RUN_NOT_STARTED;
  }

  std::vector<char*> argv = c_vector(rq.argv);
  std::vector<char*> envp = c_vector(rq.env);
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = errno;
    return VK_RUN_NOT_STARTED;
  }
  if (pid == 0)
    child_exec(argv.data(), rq.env.empty() ? nullptr : envp.data(), rq.has_input ? in_child.fd : devnull.fd,
               rq.capture ? out_wr.fd : devnull.fd, rq.capture ? err_wr.fd : devnull.fd, rep_wr.fd);
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill

  in_child.reset();
  out_wr.reset();
  err_wr.reset();
  rep_wr.reset();

  int exec_errno = 0;
  ssize_t n;
  do n = ::read(rep_rd.fd, &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  bool exec_failed = n == static_cast<ssize_t>(sizeof exec_errno);

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(rq.timeout_ms > 0 ? rq.timeout_ms : 0);
  size_t in_off = 0;
  if (in_parent.fd >= 0) ::fcntl(in_parent.fd, F_SETFL, O_NONBLOCK);
  if (in_parent.fd >= 0 && rq.input.empty()) in_parent.reset();

  while (!exec_failed && (in_parent.fd >= 0 || out_rd.fd >= 0 || err_rd.fd >= 0)) {
    pollfd pf[3];
    int np = 0;
    if (in_parent.fd >= 0) pf[np++] = {in_parent.fd, POLLOUT, 0};
    if (out_rd.fd >= 0) pf[np++] = {out_rd.fd, POLLIN, 0};
    if (err_rd.fd >= 0) pf[np++] = {err_rd.fd, POLLIN, 0};
    int wait_ms = -1;
    if (rq.timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    int rc = ::poll(pf, np, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (int i = 0; i < np; ++i) {
      if (pf[i].revents == 0) continue;
      if (pf[i].fd == in_parent.fd) {
        ssize_t w = ::send(in_parent.fd, rq.input.data() + in_off, rq.input.size() - in_off, MSG_NOSIGNAL);
        if (w > 0) in_off += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == rq.input.size()) in_parent.reset();
        continue;
      }
      Fd& src = pf[i].fd == out_rd.fd ? out_rd : err_rd;
      std::string& dst = pf[i].fd == out_rd.fd ? r.out : r.err;
      char buf[8192];
      ssize_t got = ::read(src.fd, buf, sizeof buf);
      if (got > 0) {
        size_t room = rq.max_output > dst.size() ? rq.max_output - dst.size() : 0;
        dst.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
  in_parent.reset();

  int status = 0;
  for (;;) {
    if (r.timed_out) ::kill(-pid, SIGKILL);
    pid_t w = rq.timeout_ms > 0 && !r.timed_out ? ::waitpid(pid, &status, WNOHANG) : ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      r.error = errno;
      return VK_RUN_NOT_STARTED;
    }
    // Still running after its output closed: wait out the time limit.
    if (Clock::now() >= deadline) {
      r.timed_out = true;
      continue;
    }
    ::usleep(2000);
  }

  if (exec_failed) {
    r.error = exec_errno;
    return VK_RUN_NOT_STARTED;
  }
  r.started = true;
  if (r.timed_out) return VK_RUN_TIMED_OUT;
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
    return r.exit_code;
  }
  r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return VK_RUN_SIGNALED;
}

int vk_run_argv(const std::vector<std::string>& argv, int timeout_ms) {
  VkRunRequest rq;
  rq.argv = argv;
  rq.timeout_ms = timeout_ms;
  rq.capture = false;
  return vk_run(rq, nullptr);
}
