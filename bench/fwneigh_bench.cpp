// The proxy-ARP table as the NAT writer uses it for a translated network:
// every address of a /16 added, then every one removed, in one open table.
//
// Pair ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" adds and removes the 65,536 addresses of a /16, "ref" twice the
// 32,768 of a /17.  1.0 is linear; a table that searched its list on every
// removal, or read the interfaces on every addition, would fall towards 0.5
// and below.  The goal is a ratio of at least 0.8.
//
// Runs as root in a network namespace of its own (a veth pair holding
// 10.0.0.1/8) with the heartbeat status of the fwpulsed stand-in present;
// otherwise it reports why and measures nothing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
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

void add_and_remove(const std::vector<std::string>& addrs) {
  if (fw_init_arp() != 0) std::abort();
  for (const std::string& a : addrs)
    if (fw_acrescenta_arp(a.c_str()) != 0) std::abort();
  for (const std::string& a : addrs) fw_remove_arp(a.c_str());
  if (fw_close_arp() != 0) std::abort();
}

void slash16_ours(benchmark::State& st) {
  if (!setting().why.empty()) return st.SkipWithError(setting().why.c_str());
  const std::vector<std::string> addrs = network(1, 65536);
  for (auto _ : st) add_and_remove(addrs);
}

void slash16_ref(benchmark::State& st) {
  if (!setting().why.empty()) return st.SkipWithError(setting().why.c_str());
  const std::vector<std::string> a = network(2, 32768), b = network(3, 32768);
  for (auto _ : st) {
    add_and_remove(a);
    add_and_remove(b);
  }
}

}  // namespace

BENCHMARK(slash16_ours)->Name("add_remove_slash16/ours")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(slash16_ref)->Name("add_remove_slash16/ref")->Unit(benchmark::kMillisecond)->MinTime(2.0);
