// The client filter's parse-and-verdict rate against libpcap's
// pcap_offline_filter running a compiled filter that blocks the same
// packets, over the same frames in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "roamlink/flt.h"

namespace {

using Frame = std::vector<vku8>;

// An Ethernet frame holding IPv4 with a transport header of `tlen` bytes
// whose destination port (or ICMP type) is `port`.
Frame frame(vku8 proto, const char* dst, unsigned port, size_t tlen) {
  Frame f(14 + 20 + tlen, 0);
  f[12] = 0x08;
  vku8* ip = &f[14];
  ip[0] = 0x45;
  ip[2] = static_cast<vku8>((20 + tlen) >> 8);
  ip[3] = static_cast<vku8>(20 + tlen);
  ip[8] = 64;
  ip[9] = proto;
  const vku32 s = inet_addr("172.16.0.5"), d = inet_addr(dst);
  std::memcpy(ip + 12, &s, 4);
  std::memcpy(ip + 16, &d, 4);
  vku8* t = ip + 20;
  if (proto == 1) {
    t[0] = static_cast<vku8>(port);
  } else {
    t[2] = static_cast<vku8>(port >> 8);
    t[3] = static_cast<vku8>(port);
  }
  return f;
}

std::vector<Frame> frames() {
  const char* dsts[] = {"10.1.2.3", "192.0.2.1", "10.200.0.9", "198.51.100.7"};
  const unsigned ports[] = {80, 443, 8080, 22, 53, 3389};
  std::vector<Frame> out;
  for (const char* d : dsts)
    for (unsigned p : ports) {
      out.push_back(frame(6, d, p, 20));
      out.push_back(frame(17, d, p, 8));
    }
  out.push_back(frame(1, "10.1.2.3", 8, 8));
  return out;
}

// Block TCP to 10.0.0.0/8 on ports 1-1024 from the client; pass the rest of
// TCP; the default passes too.
struct Rules {
  FLT_net ten{inet_addr("10.0.0.0"), inet_addr("255.0.0.0")};
  FLT_net any{0, 0};
  FLT_serv_set low{1, 1024, TPT_TCP};
  FLT_serv_set all{0, 65535, TPT_TCP};
  FLT_rule rules[2] = {{DIR_FROM_CLI, ACT_BLOCK, &ten, 1, &low, 1}, {DIR_FROM_CLI, ACT_PASS, &any, 1, &all, 1}};
};
constexpr char kFilter[] = "ip and tcp and dst net 10.0.0.0/8 and tcp dst portrange 1-1024";

bool ours_blocks(const Rules& r, const Frame& f) {
  FLT_pkt pkt;
  FLT_action act = ACT_PASS;
  if (flt_parse(f.data(), static_cast<vku32>(f.size()), &pkt) != 0) return false;
  flt_analyse(r.rules, 2, &pkt, DIR_FROM_CLI, ACT_PASS, &act);
  return act == ACT_BLOCK;
}

struct Compiled {
  bpf_program prog{};
  Compiled() {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (pcap_compile(dead, &prog, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
      std::fprintf(stderr, "pcap_compile: %s\n", pcap_geterr(dead));
      std::abort();
    }
    pcap_close(dead);
  }
  ~Compiled() { pcap_freecode(&prog); }
};

// Both sides must give the same verdicts, or the comparison means nothing.
void check_same(const Rules& r, const Compiled& c, const std::vector<Frame>& fs) {
  for (const Frame& f : fs) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    if (ours_blocks(r, f) != (pcap_offline_filter(&c.prog, &h, f.data()) != 0)) {
      std::fprintf(stderr, "flt_bench: the two filters disagree\n");
      std::abort();
    }
  }
}

void verdict_ours(benchmark::State& st) {
  const Rules r;
  const std::vector<Frame> fs = frames();
  check_same(r, Compiled(), fs);
  for (auto _ : st)
    for (const Frame& f : fs) benchmark::DoNotOptimize(ours_blocks(r, f));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * fs.size()));
}

void verdict_ref(benchmark::State& st) {
  const Compiled c;
  const std::vector<Frame> fs = frames();
  std::vector<pcap_pkthdr> hs(fs.size());
  for (size_t i = 0; i < fs.size(); ++i) hs[i].caplen = hs[i].len = static_cast<bpf_u_int32>(fs[i].size());
  for (auto _ : st)
    for (size_t i = 0; i < fs.size(); ++i) benchmark::DoNotOptimize(pcap_offline_filter(&c.prog, &hs[i], fs[i].data()));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * fs.size()));
}

}  // namespace

BENCHMARK(verdict_ours)->Name("flt_verdict/ours");
BENCHMARK(verdict_ref)->Name("flt_verdict/ref");
