// Arbitrary frames through the kernel stand-in's request reader and its
// handling: the first four bytes are the request number, the rest the body
// (the head is built around them so that the body reader is what is tested).
// Whatever the input, the answer must be a frame the client's reader accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/kernelstandin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  vku32 request;
  std::memcpy(&request, data, 4);
  std::vector<vku8> frame(KDEV_HEAD_BYTES);
  const vku32 head[3] = {KDEV_MAGIC_REQUEST, request, static_cast<vku32>(size - 4)};
  std::memcpy(frame.data(), head, sizeof head);
  frame.insert(frame.end(), data + 4, data + size);

  KernelStandIn kernel;
  std::vector<vku8> answer = kernel.handle_frame(frame.data(), frame.size());
  if (answer.size() < KDEV_HEAD_BYTES) std::abort();
  vku32 echoed = 0, body_len = 0;
  if (kdev_parse_head(answer.data(), KDEV_MAGIC_ANSWER, &echoed, &body_len) != 0 || echoed != request) std::abort();

  // The answer must fit the request as the client would have sent it.
  KdevRequest sent;
  if (kdev_parse_request(request, frame.data() + KDEV_HEAD_BYTES, frame.size() - KDEV_HEAD_BYTES, &sent) != 0) {
    sent.request = request;
    sent.record.assign(kdev_record_size(request), 0);
  }
  KdevAnswer an;
  if (kdev_parse_answer(sent, answer.data() + KDEV_HEAD_BYTES, body_len, &an) != 0) std::abort();
  return 0;
}
