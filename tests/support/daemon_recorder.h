// A stand-in daemon for the signal tests: a real child process whose pid file
// lies where the system looks for the daemon's, and which reports the signals
// it received.  The child blocks every signal it records, so they stay
// pending until the test asks; a kill() has made its signal pending by the
// time it returns, so asking after the call under test sees all of them.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "runtime/sys/vkpidfile.h"

class DaemonRecorder {
 public:
  static constexpr int kSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGPWR, SIGIO,
                                     SIGTERM, SIGPIPE, SIGURG,  SIGTSTP,  SIGALRM};

  // A pid file's full path, already under the root.
  struct PidFile {
    std::string path;
  };

  // Starts the child and writes its pid file under the current root.
  explicit DaemonRecorder(const char* daemon) : DaemonRecorder(PidFile{vk_pid_file_path(daemon)}) {}
  // The same for a daemon whose pid file lies elsewhere (squid's
  // /var/run/squid.pid).
  explicit DaemonRecorder(const PidFile& pid_file) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    int ask[2], tell[2];
    if (pipe(ask) != 0 || pipe(tell) != 0) return;
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    pid_ = fork();
    if (pid_ == 0) {
      // Keep nothing else open: another recorder's pipe held here would
      // keep that recorder's child from seeing its end.
      for (int fd = 3; fd < 1024; fd++)
        if (fd != ask[0] && fd != tell[1]) close(fd);
      serve(ask[0], tell[1]);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(ask[0]);
    close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
    create_pid_file(pid_file.path);
  }
  ~DaemonRecorder() {
    close(ask_);
    close(tell_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DaemonRecorder(const DaemonRecorder&) = delete;
  DaemonRecorder& operator=(const DaemonRecorder&) = delete;

  // The signals received since the last call.
  std::set<int> take() {
    std::set<int> got;
    char c = 'd';
    if (write(ask_, &c, 1) != 1) return got;
    unsigned char s = 0;
    while (read(tell_, &s, 1) == 1 && s != 0) got.insert(s);
    return got;
  }

 private:
  [[noreturn]] static void serve(int ask, int tell) {
    char c;
    while (read(ask, &c, 1) == 1) {
      sigset_t pending;
      sigpending(&pending);
      for (int s : kSignals) {
        if (sigismember(&pending, s) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        timespec zero{0, 0};
        if (sigtimedwait(&one, nullptr, &zero) == s) {
          unsigned char b = static_cast<unsigned char>(s);
          (void)!write(tell, &b, 1);
        }
      }
      unsigned char end = 0;
      (void)!write(tell, &end, 1);
    }
    _exit(0);
  }

  void create_pid_file(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    for (size_t i = 1; i <= dir.size(); i++)
      if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "%d\n", static_cast<int>(pid_));
    std::fclose(f);
  }

  pid_t pid_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};
