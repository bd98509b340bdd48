// Arbitrary frames through the capture device stand-in, on a descriptor that
// is bound and has a packet waiting: the first four bytes are the request
// number, the rest the body (the head is built around them).  The input is
// then queued as a packet, through any program the frame installed, and a
// read follows.
// Every answer must be a frame the client's reader accepts, followed by at
// most one notice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpfdev/bpfdevstandin.h"
#include "support/kdev_frames.h"

namespace {

std::vector<vku8> serve(BpfDevStandIn* dev, const std::vector<vku8>& frame) {
  std::vector<vku8> answer = dev->handle_frame(1, frame.data(), frame.size());
  const size_t end = kdev_check_answer(frame, answer);
  // At most one notice follows.
  if (answer.size() != end && answer.size() != end + KDEV_HEAD_BYTES) std::abort();
  if (answer.size() > end && std::memcmp(answer.data() + end, kdev_build_notice().data(), KDEV_HEAD_BYTES) != 0)
    std::abort();
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  BpfDevStandIn dev;
  KdevRequest bind;
  bind.request = FWBPF_IOC_BIND;
  fwbpf_bind_info b{};
  b.bind_pos = FWBPF_BEFORE;
  bind.record.assign(reinterpret_cast<const vku8*>(&b), reinterpret_cast<const vku8*>(&b) + sizeof b);
  serve(&dev, kdev_build_request(bind));
  dev.queue_packet(fwbpf_pkt_hdr{}, std::vector<vku8>(60, 0x45));

  const std::vector<vku8> frame = kdev_fuzz_frame(data, size);
  serve(&dev, frame);
  dev.queue_packet(fwbpf_pkt_hdr{}, std::vector<vku8>(data, data + size));  // through any program it took

  KdevRequest read;
  read.request = KDEV_READ;
  read.record.assign(sizeof(KdevReadRecord), 0);
  read.bufs.push_back(KdevBuf{0, KDEV_BUF_OUT, 1000, {}});
  serve(&dev, kdev_build_request(read));
  return 0;
}
