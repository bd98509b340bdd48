// A real IKE daemon for the IPsec tests: Debian's charon-systemd in a network
// namespace of the test's own, configured entirely under the test's root
// (its strongswan.conf, its VICI socket and its log), and swanctl talking to
// it over that socket.  Tests that need it skip where it cannot run: not
// root (no namespace), or the packages charon-systemd and
// strongswan-swanctl missing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys/vkprocess.h"
#include "standin/netns.h"
#include "support/testroot.h"

class CharonFixture {
 public:
  static constexpr const char* kCharon = "/usr/sbin/charon-systemd";
  static constexpr const char* kSwanctl = "/usr/sbin/swanctl";

  explicit CharonFixture(const TestRoot& root) : root_(root) {}
  ~CharonFixture() { stop(); }
  CharonFixture(const CharonFixture&) = delete;
  CharonFixture& operator=(const CharonFixture&) = delete;

  // Why charon cannot run here ("" when it can): the reason a test skips.
  static std::string unavailable() {
    if (geteuid() != 0) return "a network namespace for charon needs root";
    if (access(kCharon, X_OK) != 0) return std::string("no ") + kCharon + " (Debian package charon-systemd)";
    if (access(kSwanctl, X_OK) != 0) return std::string("no ") + kSwanctl + " (Debian package strongswan-swanctl)";
    return "";
  }

  // Moves the calling thread, and so the charon it starts, into a network
  // namespace of its own: "" when done, else why not (a reason to skip).
  static std::string enterOwnNetwork() { return standin_own_network(); }

  // Starts charon (after enterOwnNetwork); "" once its VICI socket answers,
  // else what went wrong with charon's log.
  std::string start() {
    std::filesystem::create_directories(root_ / "/var/run");
    std::filesystem::create_directories(root_ / "/var/log");
    root_.write("/etc/strongswan.conf", conf());
    const std::string env = "STRONGSWAN_CONF=" + (root_ / "/etc/strongswan.conf");
    // Everything the child needs is built before fork: it only execs.
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "STRONGSWAN_CONF=", 16) != 0 && std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
        envs.emplace_back(*e);
    envs.push_back(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kCharon), nullptr};
    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      // Its own process group, so stop() reaches the helpers it starts.
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execve(kCharon, argv, envp.data());
      _exit(127);
    }
    // Charon loads some forty plug-ins before it opens the socket; a loaded
    // machine may take long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "charon ended before its socket answered; its log:\n" + log();
      }
      if (socketAnswers()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "charon's socket did not answer within 60 s; its log:\n" + log();
  }

  // Ends charon by its pid and reaps it, by force when it lingers.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  std::string socketPath() const { return root_ / "/var/run/charon.vici"; }
  std::string uri() const { return "unix://" + socketPath(); }
  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(root_ / "/var/log/charon.log", ec) ? root_.read("/var/log/charon.log") : "(no log)";
  }

  // swanctl with `args` and the fixture's socket; out and err filled.
  int swanctl(std::vector<std::string> args, VkRunResult* result) const {
    VkRunRequest req;
    req.argv = {kSwanctl};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.argv.insert(req.argv.end(), {"--uri", uri()});
    req.timeout_ms = 120 * 1000;
    return vk_run(req, result);
  }

 private:
  std::string conf() const {
    return "charon-systemd {\n"
           "  install_routes = no\n"
           "  journal {\n    default = -1\n  }\n"
           "  filelog {\n    charon {\n      path = " +
           (root_ / "/var/log/charon.log") +
           "\n      default = 1\n      flush_line = yes\n    }\n  }\n"
           "  plugins {\n"
           "    include /etc/strongswan.d/charon/*.conf\n"
           "    vici {\n      socket = " +
           uri() + "\n    }\n  }\n}\n";
  }

  bool socketAnswers() const {
    const std::string path = socketPath();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
  }

  const TestRoot& root_;
  pid_t pid_ = -1;
};
