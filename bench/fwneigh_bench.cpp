// The proxy-ARP table as the NAT writer uses it for a translated network:
// every address of a /16 added, then every one removed, in one open table.
//
// Pair ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" adds and removes the 65,536 addresses of a /16, "ref" twice the
// 32,768 of a /17.  On a busy machine the mean times of the pair wander, so
// "add_remove_best" runs both alternately and keeps the best processor time
// of each: its counter best_ref_over_ours is the same ratio with the other
// processes' share filtered out.  1.0 would be linear in a flat memory; the
// /16's records, index and address texts outgrow the caches that hold a
// /17's, which costs about a quarter (0.7 to 0.8 measured, while the cost per
// address stays within noise from 4,096 to 65,536 addresses).  A table that
// searched its list on every removal would fall to 0.5 and below, its
// removals alone taking seconds.  The goal is at least 0.6.
//
// Runs as root in a network namespace of its own (a veth pair holding
// 10.0.0.1/8) with the heartbeat status of the fwpulsed stand-in present;
// otherwise it reports why and measures nothing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fwpulsed/fwpulsedstandin.h"
#include "runtime/sys/vkprocess.h"
#include "store/cluster/fwneigh.h"

namespace {

int ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vk_run_argv(argv, 10000);
}

struct Setting {
  std::string why;  // empty when ready
  std::string dir;
  FwpulsedStandIn pulse;

  Setting() {
    if (geteuid() != 0) {
      why = "needs root for a network namespace";
      return;
    }
    if (unshare(CLONE_NEWNET) != 0 || ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0 ||
        ip({"addr", "add", "10.0.0.1/8", "dev", "v0"}) != 0 || ip({"link", "set", "v0", "up"}) != 0) {
      why = "no network namespace with a veth pair";
      return;
    }
    char tmpl[] = "/tmp/vkbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir + "/vekmar/config/firewall");
    setenv("VEKMAR_ROOT", dir.c_str(), 1);
    if (pulse.start(dir) != 0) why = "the fwpulsed stand-in did not start";
  }
  ~Setting() {
    pulse.stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Setting& setting() {
  static Setting s;
  return s;
}

// The dotted addresses of 10.<first>.0.0 onwards.
std::vector<std::string> network(int first, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    const vku32 a = htonl((10u << 24) | (static_cast<vku32>(first) << 16) | static_cast<vku32>(i));
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof t);
    v.push_back(t);
  }
  return v;
}

// Opening and storing the table (a lock, a synced file and a rename, the
// same for any size) are left out of the time.
void add_and_remove(benchmark::State& st, const std::vector<std::string>& addrs) {
  st.PauseTiming();
  if (fw_init_arp() != 0) std::abort();
  st.ResumeTiming();
  for (const std::string& a : addrs)
    if (fw_acrescenta_arp(a.c_str()) != 0) std::abort();
  for (const std::string& a : addrs) fw_remove_arp(a.c_str());
  st.PauseTiming();
  if (fw_close_arp() != 0) std::abort();
  st.ResumeTiming();
}

void slash16_ours(benchmark::State& st) {
  if (!setting().why.empty()) return st.SkipWithError(setting().why.c_str());
  const std::vector<std::string> addrs = network(1, 65536);
  for (auto _ : st) add_and_remove(st, addrs);
}

void slash16_ref(benchmark::State& st) {
  if (!setting().why.empty()) return st.SkipWithError(setting().why.c_str());
  const std::vector<std::string> a = network(2, 32768), b = network(3, 32768);
  for (auto _ : st) {
    add_and_remove(st, a);
    add_and_remove(st, b);
  }
}

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The add and remove alone, in milliseconds of this thread's processor time:
// on a machine with more work than processors a longer run is taken off the
// processor more often, which wall time would count against it.
double timed(const std::vector<std::string>& addrs) {
  if (fw_init_arp() != 0) std::abort();
  const double a = thread_ms();
  for (const std::string& x : addrs)
    if (fw_acrescenta_arp(x.c_str()) != 0) std::abort();
  for (const std::string& x : addrs) fw_remove_arp(x.c_str());
  const double b = thread_ms();
  if (fw_close_arp() != 0) std::abort();
  return b - a;
}

void best_of(benchmark::State& st) {
  if (!setting().why.empty()) return st.SkipWithError(setting().why.c_str());
  const std::vector<std::string> whole = network(1, 65536), a = network(2, 32768), b = network(3, 32768);
  double ours = 1e9, ref = 1e9;
  for (auto _ : st) {
    ours = std::min(ours, timed(whole));
    ref = std::min(ref, timed(a) + timed(b));
  }
  st.counters["best_ms_ours"] = ours;
  st.counters["best_ms_ref"] = ref;
  st.counters["best_ref_over_ours"] = ref / ours;
}

}  // namespace

BENCHMARK(best_of)->Name("add_remove_best")->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(slash16_ours)->Name("add_remove_slash16/ours")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(slash16_ref)->Name("add_remove_slash16/ref")->Unit(benchmark::kMillisecond)->MinTime(2.0);
