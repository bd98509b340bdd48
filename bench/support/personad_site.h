// The session daemon in a sandbox root for the benchmarks that drive the
// real program: the whole process in a network namespace of its own (port
// 1022 and a raw socket need root), the key file and one access profile, the
// stand-ins of fwverifyd (answering at once), the kernel, fwledgerd and
// fweventd, and the fwpersonad program of this build.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/clfwpersona.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/profiles/acl_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "standin/netns.h"
#include "store/profiles/clfwverify_acl.h"
#include "verifyd/verifydstandin.h"

namespace personad_site {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;
// Not two characters long: g++ 12 gives a false maybe-uninitialized warning
// on copying a two-character literal into a std::string at -O3.
constexpr const char* kUser = "alice.silva";
constexpr const char* kPassword = "pw-of-alice";
constexpr const char* kProfile = "P1";

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline std::string exe_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// The whole program in a network namespace of its own with loopback up,
// once: "" when done, else why not.
inline const std::string& own_network() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("needs root: port 1022 and a raw socket");
    const std::string net = standin_own_network();
    if (!net.empty()) return net;
    // The namespace starts with the kernel's built-in depth of 10 datagrams
    // per unix datagram socket; a Debian system that boots with systemd
    // runs with the 512 of its sysctl defaults, as the appliance would.
    // Set here before any socket of the run exists.
    std::ofstream qlen("/proc/sys/net/unix/max_dgram_qlen");
    if (!(qlen << "512\n" << std::flush))
      return std::string("cannot set net.unix.max_dgram_qlen in the run's own network namespace");
    // The detached daemon becomes our child, so that it can be reaped.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("PR_SET_CHILD_SUBREAPER");
    return std::string();
  }();
  return why;
}

inline sockaddr_in inet(vku32 host_order, vku16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order);
  a.sin_port = htons(port);
  return a;
}

// A fresh temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vkbench.XXXXXX").string();
    if (mkdtemp(t.data()) != nullptr) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The key file's 400 bytes: two safe primes take seconds, so once a run.
inline const std::string& key_file() {
  static const std::string bytes = [] {
    fwpersonad_cert cert;
    vku8 priv[FWPERSONAD_RSA_BYTES];
    if (fw_gera_prof_cert(&cert, priv) != 0) std::abort();
    std::string b(reinterpret_cast<const char*>(&cert), sizeof cert);
    b.append(reinterpret_cast<const char*>(priv), sizeof priv);
    return b;
  }();
  return bytes;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

// The key file and the one access profile the users get.
inline bool write_config() {
  write_file(vk_root_path(PROF_CERT_FILE), key_file(), 0600);
  fs::create_directories(vk_root_path("/vekmar/bin/firewall/run"));
  auto* a = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
  std::snprintf(a->nome, sizeof a->nome, "%s", kProfile);
  a->prof_serial = 11;
  char* text = nullptr;
  int len = 0;
  const bool packed = empacota_acl(&text, &len, a, 100) == 0;
  libera_acl(&a);
  if (!packed) return false;
  const std::string path = vk_root_path(kAclFile);
  fs::create_directories(fs::path(path).parent_path());
  const bool saved = save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, text, len) == 0;
  RecDoc::_xmlFree(text);
  return saved;
}

// The daemon with its platform, in a sandbox root of its own.
class Site {
 public:
  // "" once the daemon serves, else why not.
  std::string start() {
    if (root_.path.empty()) return "no temporary directory";
    setenv("VEKMAR_ROOT", root_.path.c_str(), 1);
    if (!write_config()) return "the access profiles cannot be written";
    VerifydUser u;
    u.name = kUser;
    u.secret = kPassword;
    u.profile = kProfile;
    u.groups = {"staff"};
    verifyd_.add_user(u);
    if (!start_standins()) return "a stand-in does not start";
    VkRunRequest rq;
    rq.argv = {exe_dir() + "/../src/personad/fwpersonad"};
    rq.timeout_ms = kWaitMs;
    VkRunResult res;
    if (vk_run(rq, &res) != 0) return "fwpersonad does not start: " + res.err;
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (vk_read_pid_file(vk_pid_file_path("fwpersonad").c_str(), &pid_) != 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid_ > 0 ? "" : "fwpersonad wrote no pid file";
  }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_.path; }
  EventdStandIn& eventd() { return eventd_; }
  ~Site() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    verifyd_.stop();
    ledger_.stop();
    eventd_.stop();
    kernel_.stop();
    unsetenv("VEKMAR_ROOT");
  }

 private:
  // The kernel stand-in is a segment: a device request runs in the daemon's
  // own thread, as on the appliance.  fwverifyd's stand-in answers at once,
  // as the brief asks of it: on a loaded machine a stand-in thread waiting
  // for a processor behind the clients would be measured as the daemon's
  // time.  Its threads inherit a real-time policy from the thread that
  // starts them; they only ever wait on sockets.  fwledgerd and fweventd take
  // what the daemon sends without an answer the daemon waits for (the
  // login's commit does not wait), so they run as ordinary daemons: raised,
  // each datagram to them would stop the sending thread until they had read
  // it.
  bool start_standins() {
    if (ledger_.start(root_.path) != 0 || eventd_.start(root_.path) != 0) return false;
    sched_param rt{};
    rt.sched_priority = 1;
    const bool raised = sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
    const bool ok = kernel_.start(root_.path) == 0 && verifyd_.start(root_.path) == 0;
    sched_param normal{};
    if (raised) sched_setscheduler(0, SCHED_OTHER, &normal);
    return ok;
  }

  TempDir root_;
  KernelStandIn kernel_;
  EventdStandIn eventd_;
  LedgerStandIn ledger_;
  VerifydStandIn verifyd_;
  pid_t pid_ = 0;
};

}  // namespace personad_site
