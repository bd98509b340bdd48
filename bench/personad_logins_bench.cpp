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
// "logins_vs_rsa_crt": the same logins against the number of cores times
// the rate of the RSA-1024 private operation with CRT and blinding through
// the calls the daemon makes (prof_rsa_key, prof_rsa_decrypt).  Goal: at
// least 0.6.
//
// "login_cpu_vs_rsa": the processor time of one such RSA operation against
// the daemon's processor time per login (user and system, from
// /proc/PID/stat over the run), both measured here.  The goal is a daemon
// that spends at most 2.5 RSA operations per login: a ratio of at least 0.4.
//
// "logins_vs_radius": the same logins against FreeRADIUS (Debian's
// freeradius, users-file PAP, over loopback) driven by radblast, the rate
// an operator gets from the usual network-login server on this machine.
// The server runs from a private configuration in a temporary directory,
// started and stopped here.  PAP does no RSA, so parity is not the goal;
// the counters also give each server's processor time per accepted login.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "personad/clfwpersona.h"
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

// User and system time of a process so far, in seconds; -1 when unreadable.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Logins per second of kClients side by side, after a warm-up, and the
// daemon's processor seconds per login; 0 with `why`.
double login_rate(std::string* why, long* refused, long* lost, double* cpu_per_login) {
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
  const double cpu0 = cpu_seconds(site.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
  const long ok1 = counts.ok;
  const double cpu1 = cpu_seconds(site.pid());
  const double elapsed = seconds_since(t0);
  *cpu_per_login = ok1 > ok0 && cpu0 >= 0 ? (cpu1 - cpu0) / static_cast<double>(ok1 - ok0) : 0;
  *refused = counts.refused - refused0;
  *lost = counts.lost - lost0;
  stop = true;
  for (std::thread& t : clients) t.join();
  if (ok1 == ok0) *why = "no login succeeded";
  return static_cast<double>(ok1 - ok0) / elapsed;
}

// One run of the logins, shared by the cases that set it beside a reference.
struct LoginRun {
  std::string why;
  long refused = 0, lost = 0;
  double rate = 0, cpu_per_login = 0;
};

const LoginRun& login_run() {
  static const LoginRun run = [] {
    LoginRun r;
    r.rate = login_rate(&r.why, &r.refused, &r.lost, &r.cpu_per_login);
    return r;
  }();
  return run;
}

void report_logins(benchmark::State& st) {
  const LoginRun& r = login_run();
  for (auto _ : st) st.SetIterationTime(r.rate > 0 ? 1.0 / r.rate : 1.0);
  if (!r.why.empty()) {
    st.SkipWithError(r.why.c_str());
    return;
  }
  st.counters["logins_per_s"] = r.rate;
  st.counters["refused"] = static_cast<double>(r.refused);
  st.counters["lost"] = static_cast<double>(r.lost);
  st.counters["daemon_cpu_us_per_login"] = r.cpu_per_login * 1e6;
}

// Private operations per second on one core through the daemon's own calls
// (CRT, blinding), and the thread's processor seconds per operation.
double rsa_crt_rate(double* cpu_per_op) {
  const std::string& k = key_file();
  const auto* cert = reinterpret_cast<const fwpersonad_cert*>(k.data());
  const auto* priv = reinterpret_cast<const vku8*>(k.data() + sizeof(fwpersonad_cert));
  ProfRsaKeyPtr key = prof_rsa_key(*cert, priv);
  if (!key) return 0;
  vku8 block[FWPERSONAD_RSA_BYTES] = {1, 2, 3};
  long ops = 0;
  timespec c0{}, c1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  const auto t0 = Clock::now();
  double elapsed = 0;
  while ((elapsed = seconds_since(t0)) < 2.0) {
    for (int i = 0; i < 16; ++i) {
      vku8 b[FWPERSONAD_RSA_BYTES];
      std::memcpy(b, block, sizeof b);
      benchmark::DoNotOptimize(prof_rsa_decrypt(*key, b));
    }
    ops += 16;
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  *cpu_per_op = (static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9) /
                static_cast<double>(ops);
  return static_cast<double>(ops) / elapsed;
}

void logins_vs_rsa_crt_ours(benchmark::State& st) { report_logins(st); }

void logins_vs_rsa_crt_ref(benchmark::State& st) {
  const double cores = std::thread::hardware_concurrency();
  double rate = 0, cpu = 0;
  for (auto _ : st) {
    rate = rsa_crt_rate(&cpu);
    st.SetIterationTime(rate > 0 ? 1.0 / (rate * cores) : 1.0);
  }
  st.counters["rsa_crt_per_s_one_core"] = rate;
  st.counters["rsa_crt_per_s_x_cores"] = rate * cores;
}

void login_cpu_vs_rsa_ours(benchmark::State& st) {
  const LoginRun& r = login_run();
  for (auto _ : st) st.SetIterationTime(r.cpu_per_login > 0 ? r.cpu_per_login : 1.0);
  if (!r.why.empty() || r.cpu_per_login <= 0) {
    st.SkipWithError(r.why.empty() ? "no processor time read" : r.why.c_str());
    return;
  }
  st.counters["daemon_cpu_us_per_login"] = r.cpu_per_login * 1e6;
}

void login_cpu_vs_rsa_ref(benchmark::State& st) {
  double cpu = 0;
  for (auto _ : st) {
    rsa_crt_rate(&cpu);
    st.SetIterationTime(cpu > 0 ? cpu : 1.0);
  }
  st.counters["rsa_cpu_us"] = cpu * 1e6;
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

// Access-Accepts per second that radblast gets, and the server's processor
// seconds per accept; 0 with `why`.
double radius_rate(std::string* why, std::string* line, double* cpu_per_accept) {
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
  const double cpu0 = cpu_seconds(pid);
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
    const double cpu1 = cpu_seconds(pid);
    long accepts = 0;
    const size_t said = res.out.find("accepts ");
    if (said != std::string::npos && std::sscanf(res.out.c_str() + said, "accepts %ld", &accepts) == 1 && accepts > 0 &&
        cpu0 >= 0)
      *cpu_per_accept = (cpu1 - cpu0) / static_cast<double>(accepts);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return why->empty() ? rate : 0;
}

void logins_vs_radius_ref(benchmark::State& st) {
  std::string why, line;
  double rate = 0, cpu = 0;
  for (auto _ : st) {
    rate = radius_rate(&why, &line, &cpu);
    st.SetIterationTime(rate > 0 ? 1.0 / rate : 1.0);
  }
  if (!why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  st.counters["accepts_per_s"] = rate;
  st.counters["radius_cpu_us_per_accept"] = cpu * 1e6;
  std::fprintf(stderr, "radblast: %s", line.c_str());
}

}  // namespace

BENCHMARK(logins_vs_rsa_ours)->Name("logins_vs_rsa/ours")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_rsa_ref)->Name("logins_vs_rsa/ref")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_rsa_crt_ours)->Name("logins_vs_rsa_crt/ours")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_rsa_crt_ref)->Name("logins_vs_rsa_crt/ref")->UseManualTime()->Iterations(1);
BENCHMARK(login_cpu_vs_rsa_ours)->Name("login_cpu_vs_rsa/ours")->UseManualTime()->Iterations(1);
BENCHMARK(login_cpu_vs_rsa_ref)->Name("login_cpu_vs_rsa/ref")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_radius_ref)->Name("logins_vs_radius/ref")->UseManualTime()->Iterations(1);
BENCHMARK(logins_vs_radius_ours)->Name("logins_vs_radius/ours")->UseManualTime()->Iterations(1);
