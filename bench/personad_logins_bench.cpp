// Password logins per second through the session daemon's UDP port, end to
// end: the fwpersonad program of this build in a sandbox root, with the
// stand-ins of fwverifyd (answering at once), the kernel, fwledgerd and
// fweventd, and clients of the independent test client over loopback, each
// from an address of its own in 127/8 (the daemon keeps one pending request
// per source address) with one login in flight.  The daemon runs its 15
// request workers.  Needs root (port 1022, a raw socket): the program moves
// itself into a network namespace of its own first.
//
// "logins_vs_rsa": logins against the number of cores times the rate of the
// RSA-1024 private decryption without CRT through OpenSSL BN (constant-time
// exponentiation, Montgomery form made once), both measured here.  The
// time printed for "ours" is the wall time per login, for "ref" the time
// per decryption divided by the cores.  Goal: at least 0.8.
//
// "logins_vs_radius": the same logins against FreeRADIUS (Debian's
// freeradius, users-file PAP, over loopback) driven by radblast, the rate
// an operator gets from the usual network-login server on this machine.
// The server runs from a private configuration in a temporary directory,
// started and stopped here.  Goal: at least 1.0.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "support/personad_site.h"

using namespace personad_site;

namespace {

constexpr int kClients = 48;
constexpr double kWarmSeconds = 1.0;
constexpr double kRunSeconds = 8.0;
constexpr vku16 kRadiusPort = 18121;
constexpr const char* kRadiusSecret = "testing123";
constexpr long kRadiusRequests = 150000;

struct Counts {
  std::atomic<long> ok{0}, refused{0}, lost{0};
};

// One workstation logging in again and again from 127.0.1.(n + 1).
void client(int n, const std::atomic<bool>& stop, Counts* counts) {
  PersonaClient c(inet(INADDR_LOOPBACK, FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  if (!c.ok() || c.bind_local(inet(0x7F000101u + static_cast<vku32>(n), 0)) != 0 || c.fetch_key(kWaitMs) != 0) {
    counts->lost++;
    return;
  }
  std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1);
  while (!stop) {
    PersonaLogin l;
    l.user = kUser;
    l.password = kPassword;
    for (vku8& b : l.key) b = static_cast<vku8>(rng());
    for (vku8& b : l.iv) b = static_cast<vku8>(rng());
    if (c.send(FWP_REQ_SESS_V2, c.session_payload(FWP_REQ_SESS_V2, l, false)) != 0) {
      counts->lost++;
      continue;
    }
    // Replies to earlier, timed-out logins may still come: skip them.
    for (;;) {
      PersonaReply r;
      if (c.receive(&r, 1000) != 0) {
        counts->lost++;
        break;
      }
      PersonaSession s;
      if (c.open_session_reply(r, l, false, &s) != 0) continue;
      (s.sessao_ok == 0 ? counts->ok : counts->refused)++;
      break;
    }
  }
}

// Logins per second of kClients side by side, after a warm-up; 0 with `why`.
double login_rate(std::string* why, long* refused, long* lost) {
  *why = own_network();
  if (!why->empty()) return 0;
  Site site;
  *why = site.start();
  if (!why->empty()) return 0;
  Counts counts;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(client, i, std::cref(stop), &counts);
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmSeconds));
  const long ok0 = counts.ok, refused0 = counts.refused, lost0 = counts.lost;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
  const long ok1 = counts.ok;
  const double elapsed = seconds_since(t0);
  *refused = counts.refused - refused0;
  *lost = counts.lost - lost0;
  stop = true;
  for (std::thread& t : clients) t.join();
  if (ok1 == ok0) *why = "no login succeeded";
  return static_cast<double>(ok1 - ok0) / elapsed;
}

void report_logins(benchmark::State& st) {
  std::string why;
  long refused = 0, lost = 0;
  double rate = 0;
  for (auto _ : st) {
    rate = login_rate(&why, &refused, &lost);
    st.SetIterationTime(rate > 0 ? 1.0 / rate : 1.0);
  }
  if (!why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  st.counters["logins_per_s"] = rate;
  st.counters["refused"] = static_cast<double>(refused);
  st.counters["lost"] = static_cast<double>(lost);
}

// Private decryptions per second on one core: c^d mod n in constant time
// through BN, with n, e and d only (no CRT).
double rsa_plain_rate() {
  const std::string& k = key_file();
  const auto* cert = reinterpret_cast<const fwpersonad_cert*>(k.data());
  const auto* priv = reinterpret_cast<const vku8*>(k.data() + sizeof(fwpersonad_cert));
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = BN_lebin2bn(priv, 128, nullptr);
  BIGNUM* n = BN_lebin2bn(cert->modulo_rsa, 128, nullptr);
  BIGNUM* c = BN_new();
  BIGNUM* m = BN_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_set_flags(d, BN_FLG_CONSTTIME);
  BN_MONT_CTX_set(mont, n, ctx);
  BN_rand_range(c, n);
  long ops = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  while ((elapsed = seconds_since(t0)) < 2.0) {
    for (int i = 0; i < 16; ++i) BN_mod_exp_mont_consttime(m, c, d, n, ctx, mont);
    ops += 16;
  }
  BN_MONT_CTX_free(mont);
  BN_free(m);
  BN_free(c);
  BN_free(n);
  BN_clear_free(d);
  BN_CTX_free(ctx);
  return static_cast<double>(ops) / elapsed;
}

void logins_vs_rsa_ours(benchmark::State& st) { report_logins(st); }

void logins_vs_rsa_ref(benchmark::State& st) {
  const double cores = std::thread::hardware_concurrency();
  double rate = 0;
  for (auto _ : st) {
    rate = rsa_plain_rate();
    st.SetIterationTime(1.0 / (rate * cores));
  }
  st.counters["rsa_per_s_one_core"] = rate;
  st.counters["cores"] = cores;
  st.counters["rsa_per_s_x_cores"] = rate * cores;
}

void logins_vs_radius_ours(benchmark::State& st) { report_logins(st); }

// FreeRADIUS with a configuration of its own: PAP against a users file, one
// client (loopback), no logging of each request.
std::string radius_config(const std::string& dir) {
  std::ostringstream c;
  c << "prefix = /usr\nlocalstatedir = " << dir << "\nlogdir = " << dir << "\nrun_dir = " << dir
    << "\nraddbdir = " << dir << "\nlibdir = /usr/lib/freeradius\ndictdir = /usr/share/freeradius\n"
    << "pidfile = " << dir << "/radiusd.pid\nmax_request_time = 30\ncleanup_delay = 0\nmax_requests = 65536\n"
    << "hostname_lookups = no\nlog {\n destination = files\n file = " << dir << "/radius.log\n auth = no\n}\n"
    << "security {\n allow_core_dumps = no\n reject_delay = 0\n status_server = no\n}\n"
    << "thread pool {\n start_servers = 8\n max_servers = 32\n min_spare_servers = 4\n max_spare_servers = 16\n"
    << " max_requests_per_server = 0\n}\n"
    << "client local {\n ipaddr = 127.0.0.1\n secret = " << kRadiusSecret << "\n}\n"
    << "modules {\n pap {\n }\n files {\n  filename = " << dir << "/users\n }\n}\n"
    << "server default {\n listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = " << kRadiusPort << "\n }\n"
    << " authorize {\n  files\n  pap\n }\n authenticate {\n  Auth-Type PAP {\n   pap\n  }\n }\n}\n";
  return c.str();
}

// Access-Accepts per second that radblast gets; 0 with `why`.
double radius_rate(std::string* why, std::string* line) {
  *why = own_network();
  if (!why->empty()) return 0;
  const std::string server = "/usr/sbin/freeradius", blast = exe_dir() + "/radblast";
  if (access(server.c_str(), X_OK) != 0 || access(blast.c_str(), X_OK) != 0) {
    *why = "no " + server + " or " + blast + " (scripts/setup installs freeradius)";
    return 0;
  }
  TempDir dir;
  write_file(dir.path + "/radiusd.conf", radius_config(dir.path), 0640);
  write_file(dir.path + "/users", std::string(kUser) + " Cleartext-Password := \"" + kPassword + "\"\n", 0640);
  write_file(dir.path + "/dictionary", "", 0640);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(server.c_str(), server.c_str(), "-f", "-d", dir.path.c_str(), "-n", "radiusd", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ready once its log says so.
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  auto ready = [&] {
    std::ifstream in(dir.path + "/radius.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("Ready to process requests") != std::string::npos;
  };
  while (!ready() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double rate = 0;
  if (!ready()) {
    *why = "freeradius did not come up";
  } else {
    VkRunRequest rq;
    rq.argv = {blast, "127.0.0.1", std::to_string(kRadiusPort),    kRadiusSecret,
               kUser, kPassword,   std::to_string(kRadiusRequests)};
    rq.timeout_ms = 120000;
    VkRunResult res;
    const int rc = vk_run(rq, &res);
    *line = res.out;
    const size_t at = res.out.rfind(" s, ");
    if (rc < 0 || at == std::string::npos || std::sscanf(res.out.c_str() + at + 4, "%lf", &rate) != 1)
      *why = "radblast: " + res.out + res.err;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return why->empty() ? rate : 0;
}

void logins_vs_radius_ref(benchmark::State& st) {
  std::string why, line;
  double rate = 0;
  for (auto _ : st) {
    rate = radius_rate(&why, &line);
    st.SetIterationTime(rate > 0 ? 1.0 / rate : 1.0);
  }
  if (!why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  st.counters["accepts_per_s"] = rate;
  std::fprintf(stderr, "radblast: %s", line.c_str());
}

}  // namespace

BENCHMARK(logins_vs_rsa_ours)->Name("logins_vs_rsa/ours")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_rsa_ref)->Name("logins_vs_rsa/ref")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_radius_ref)->Name("logins_vs_radius/ref")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_radius_ours)->Name("logins_vs_radius/ours")->UseManualTime()->Iterations(1);
