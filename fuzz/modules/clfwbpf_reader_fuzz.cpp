// Device reads of any length and content through the capture reader.
//
// The input is a run of reads, each a 16-bit little-endian length and that
// many bytes (the last one cut at the input's end).  Each read is put in a
// pipe that stands for the device, and the reader drains it: packets in
// place, copies and pcap records in turn, until it says nothing is ready.
// Every packet it hands out lies inside the bytes read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/bpf/clfwbpf_dev.h"

namespace {

struct Rig {
  clfwbpf_dev dev;
  int wr = -1;
  FILE* sink = nullptr;
  Rig() {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    dev.d = p[0];
    wr = p[1];
    sink = fopen("/dev/null", "w");
    if (sink == nullptr) std::abort();
  }
};

void check_packet(const clfwbpf_dev& dev, const vku8* p, const fwbpf_pkt_hdr* h) {
  const vku8* start = dev.buf;
  const vku8* end = dev.buf + dev.endpos;
  const vku8* hp = reinterpret_cast<const vku8*>(h);
  if (hp < start || p != hp + sizeof *h || p > end || h->pkt_len > static_cast<size_t>(end - p)) std::abort();
  unsigned sum = 0;
  for (vku32 i = 0; i < h->pkt_len; ++i) sum += p[i];  // every byte is readable
  if (sum == 0xFFFFFFFFu) std::abort();
}

// Drains what the pipe holds; the reader must end on "nothing ready".
void drain(Rig* rig) {
  static vku8 copy[1500];
  for (int turn = 0;; ++turn) {
    if (turn > 10000) std::abort();  // a read of at most 64 KiB holds fewer records
    int r = 0;
    if (turn % 3 == 0) {
      const vku8* p = nullptr;
      const fwbpf_pkt_hdr* h = nullptr;
      r = clfwbpf_get_pkt_ptr(&rig->dev, &p, &h);
      if (r == 0) check_packet(rig->dev, p, h);
      if (r != 0 && (p != nullptr || h != nullptr)) std::abort();
    } else if (turn % 3 == 1) {
      vku32 len = sizeof copy;
      r = clfwbpf_get_pkt(&rig->dev, copy, &len);
      if (r == 0 && len > sizeof copy) std::abort();
    } else {
      r = clfwbpf_write_pkt_to_pcap_file(rig->sink, &rig->dev);
    }
    if (r == 1) return;
    if (r != 0 && r != -3 && r != -4) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  rig->dev.pos = rig->dev.endpos = 0;
  while (size >= 2) {
    size_t n = data[0] | size_t{data[1]} << 8;
    data += 2;
    size -= 2;
    if (n > size) n = size;
    if (n > 0 && write(rig->wr, data, n) != static_cast<ssize_t>(n)) std::abort();
    data += n;
    size -= n;
    drain(rig);
  }
  return 0;
}
