// Arbitrary frames through the kernel stand-in's request reader and its
// handling: the first four bytes are the request number, the rest the body
// (the head is built around them so that the body reader is what is tested).
// Whatever the input, the answer must be a frame the client's reader accepts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel/kernelstandin.h"
#include "support/kdev_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::vector<vku8> frame = kdev_fuzz_frame(data, size);
  KernelStandIn kernel;
  const std::vector<vku8> answer = kernel.handle_frame(frame.data(), frame.size());
  if (kdev_check_answer(frame, answer) != answer.size()) std::abort();
  return 0;
}
