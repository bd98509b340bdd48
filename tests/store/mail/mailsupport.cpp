/*
 * Starts and watches the helper programs the mail tests talk to, and reads back what they
 * recorded. Background forks a program with pipes on its standard input and output; start_dnsmasq
 * and start_sink build argument vectors for it and return true once the program has shown that it
 * is up. The msmtp script leaves one folder per run, which msmtp_runs turns into records and
 * wait_runs_done polls. The script finds its folders through VEKMAR_ROOT, so that variable must
 * name the same root the callers pass.
 */
#include "mailsupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/mail/vksendmail.h"

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

bool Background::start(const std::vector<std::string>& argv) {
  int out[2], in[2];
  // Close-on-exec keeps these pipe ends out of the programs started. The copies dup2 makes on 0
  // and 1 do not carry the flag and stay open in the child.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. start has still returned true by then, and the caller notices
    // through the end of output in wait_line.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would never report the end of output
  // after the child exits.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
  return pid_ > 0;
}

// Lines are consumed as they are compared, so a line passed over here cannot be waited for later.
// Text after the match stays in seen_ for the next call.
bool Background::wait_line(const std::string& want, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (size_t nl; (nl = seen_.find('\n')) != std::string::npos;) {
      std::string line = seen_.substr(0, nl);
      seen_.erase(0, nl + 1);
      if (line == want) return true;
    }
    // The time left is worked out anew in each round, so a program that keeps printing other lines
    // cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
  }
}

// The fields go back to -1, so a second call, such as the destructor's after an explicit stop,
// does nothing. waitpid blocks until the child has ended.
void Background::stop() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

int free_port(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  // The port in the address is 0, which makes the kernel pick a free one, and getsockname tells
  // which. The result is -1 if either call fails.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool start_dnsmasq(Background* dns, int* port, const std::vector<std::string>& mx_hosts,
                   const std::string& probe_domain) {
  // A free port can be taken by a test running beside this one before
  // dnsmasq binds it: a few ports are tried, each a fresh one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    *port = free_port(SOCK_DGRAM);
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--pid-file=",
                                     "--user=root",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(*port)};
    argv.insert(argv.end(), mx_hosts.begin(), mx_hosts.end());
    if (!dns->start(argv)) return false;
    sockaddr_in ns{};
    ns.sin_family = AF_INET;
    ns.sin_port = htons(static_cast<uint16_t>(*port));
    ns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Up to 60 lookups with pauses of 50 ms allow at least 3 seconds. If dnsmasq lost the port it
    // never answers, and the next attempt takes another.
    for (int i = 0; i < 60; i++) {
      std::string host;
      if (vk_mx_lookup_at(&ns, probe_domain.c_str(), &host) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dns->stop();
  }
  return false;
}

bool start_sink(Background* sink, const std::string& host, int port, const std::string& outdir, const std::string& user,
                const std::string& password) {
  mkdir(outdir.c_str(), 0755);
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VK_SOURCE_DIR) + "/tests/store/mail/smtp_sink.py",
                                   host, std::to_string(port), outdir};
  if (!user.empty()) argv.insert(argv.end(), {user, password});
  return sink->start(argv) && sink->wait_line("ready", 15000);
}

void install_msmtp_standin(const std::string& root) {
  const std::string dir = root + "/usr/bin";
  mkdir((root + "/usr").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  // The done mark is made after the arguments and the input are stored, so a finished run can be
  // read whole.
  std::ofstream(dir + "/msmtp") << R"SH(#!/bin/sh
runs="$VEKMAR_ROOT/msmtp-runs"
mkdir -p "$runs"
run="$runs/$(date +%s%N)"
mkdir "$run"
printf '%s\n' "$@" > "$run/args"
cat > "$run/input"
if [ -p "$VEKMAR_ROOT/msmtp-block" ]; then read line < "$VEKMAR_ROOT/msmtp-block"; fi
touch "$run/done"
exit "$(cat "$VEKMAR_ROOT/msmtp-status" 2>/dev/null || echo 0)"
)SH";
  chmod((dir + "/msmtp").c_str(), 0755);
}

std::vector<MsmtpRun> msmtp_runs(const std::string& root) {
  std::vector<std::string> names;
  const std::string runs = root + "/msmtp-runs";
  if (DIR* d = opendir(runs.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // Folder names are seconds followed by nine digits of nanoseconds, so sorting them as text gives
  // the order of starting.
  std::sort(names.begin(), names.end());
  std::vector<MsmtpRun> out;
  for (const std::string& n : names) {
    MsmtpRun r;
    std::stringstream args(slurp(runs + "/" + n + "/args"));
    for (std::string line; std::getline(args, line);) r.args.push_back(line);
    r.input = slurp(runs + "/" + n + "/input");
    r.done = exists(runs + "/" + n + "/done");
    out.push_back(std::move(r));
  }
  return out;
}

bool wait_runs_done(const std::string& root, size_t n, int ms) {
  for (int waited = 0;; waited += 20) {
    auto runs = msmtp_runs(root);
    // Every run found must be done, not just the first n, so one extra busy run keeps this
    // waiting.
    if (runs.size() >= n && std::all_of(runs.begin(), runs.end(), [](const MsmtpRun& r) { return r.done; }))
      return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
