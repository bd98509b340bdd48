// The capture reader draining its device: one read fetches a buffer full of
// records and the packets are handed out in place.
//
// Pair ("<case>/ours" against "<case>/ref", ratio printed = ref / ours): both
// refill a pipe that stands for the device with the same 131000-byte batch
// of records (packets of `Arg` bytes) and drain it.  "ours" drains through
// clfwbpf_get_pkt_ptr, which marks the buffer's pages, checks every length
// and hands out each packet; "ref" is the least any reader can do: one
// read() of the batch and a walk over its headers.  A reader that copied
// each packet or read the device once per packet would fall far below; the
// goal is at least 0.8.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/bpf/clfwbpf_dev.h"

namespace {

struct Pipe {
  int rd = -1, wr = -1;
  std::vector<vku8> batch;
  Pipe(size_t pkt_len) {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    rd = p[0];
    wr = p[1];
    fwbpf_pkt_hdr h{};
    h.pkt_len = h.pkt_wire_len = static_cast<vku32>(pkt_len);
    while (batch.size() + sizeof h + pkt_len <= CLFWBPF_BUF_LEN) {
      const vku8* hb = reinterpret_cast<const vku8*>(&h);
      batch.insert(batch.end(), hb, hb + sizeof h);
      batch.insert(batch.end(), pkt_len, 0x45);
    }
  }
  ~Pipe() {
    close(rd);
    close(wr);
  }
  void fill() const {
    if (write(wr, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) std::abort();
  }
};

void drain_ours(benchmark::State& st) {
  Pipe pipe(static_cast<size_t>(st.range(0)));
  auto dev = std::make_unique<clfwbpf_dev>();
  dev->d = pipe.rd;
  size_t pkts = 0;
  for (auto _ : st) {
    pipe.fill();
    const vku8* p = nullptr;
    const fwbpf_pkt_hdr* h = nullptr;
    while (clfwbpf_get_pkt_ptr(dev.get(), &p, &h) == 0) {
      benchmark::DoNotOptimize(p[0]);
      ++pkts;
    }
  }
  dev->d = -1;  // the pipe closes its own ends
  st.SetItemsProcessed(static_cast<int64_t>(pkts));
}

void drain_ref(benchmark::State& st) {
  Pipe pipe(static_cast<size_t>(st.range(0)));
  std::vector<vku8> buf(CLFWBPF_BUF_LEN);
  size_t pkts = 0;
  for (auto _ : st) {
    pipe.fill();
    const ssize_t n = read(pipe.rd, buf.data(), buf.size());
    for (size_t at = 0; n > 0 && at + sizeof(fwbpf_pkt_hdr) <= static_cast<size_t>(n);) {
      vku32 len;
      std::memcpy(&len, buf.data() + at + offsetof(fwbpf_pkt_hdr, pkt_len), sizeof len);
      benchmark::DoNotOptimize(buf[at + sizeof(fwbpf_pkt_hdr)]);
      at += sizeof(fwbpf_pkt_hdr) + len;
      ++pkts;
    }
    if (read(pipe.rd, buf.data(), buf.size()) >= 0) std::abort();  // as ours, it finds the pipe empty
  }
  st.SetItemsProcessed(static_cast<int64_t>(pkts));
}

}  // namespace

BENCHMARK(drain_ours)->Name("drain/ours")->Arg(60)->Arg(1500);
BENCHMARK(drain_ref)->Name("drain/ref")->Arg(60)->Arg(1500);
