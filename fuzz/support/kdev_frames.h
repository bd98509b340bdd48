// Kernel-device frames for the fuzz targets of the device stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/kernel/fwkdevwire.h"

// A request frame from fuzz input (at least 4 bytes): the first four bytes
// are the request number, the rest the body; the head is built around them,
// so that the body reader is what is tested.
inline std::vector<vku8> kdev_fuzz_frame(const uint8_t* data, size_t size) {
  vku32 request;
  std::memcpy(&request, data, 4);
  std::vector<vku8> frame(KDEV_HEAD_BYTES);
  const vku32 head[3] = {KDEV_MAGIC_REQUEST, request, static_cast<vku32>(size - 4)};
  std::memcpy(frame.data(), head, sizeof head);
  frame.insert(frame.end(), data + 4, data + size);
  return frame;
}

// Aborts unless `answer` starts with an answer frame to `frame` that the
// client's reader accepts for the request as it was sent; the answer
// frame's length.
inline size_t kdev_check_answer(const std::vector<vku8>& frame, const std::vector<vku8>& answer) {
  vku32 request = 0, len = 0, echoed = 0, body_len = 0;
  if (kdev_parse_head(frame.data(), KDEV_MAGIC_REQUEST, &request, &len) != 0) std::abort();
  if (answer.size() < KDEV_HEAD_BYTES) std::abort();
  if (kdev_parse_head(answer.data(), KDEV_MAGIC_ANSWER, &echoed, &body_len) != 0 || echoed != request) std::abort();
  if (answer.size() - KDEV_HEAD_BYTES < body_len) std::abort();
  KdevRequest sent;
  if (kdev_parse_request(request, frame.data() + KDEV_HEAD_BYTES, frame.size() - KDEV_HEAD_BYTES, &sent) != 0) {
    sent.request = request;
    sent.record.assign(kdev_record_size(request), 0);
  }
  KdevAnswer an;
  if (kdev_parse_answer(sent, answer.data() + KDEV_HEAD_BYTES, body_len, &an) != 0) std::abort();
  return KDEV_HEAD_BYTES + size_t{body_len};
}
