// The stand-in side of the kernel-device framing (store/kernel/fwkdevwire.h),
// shared by the stand-ins of the module's devices.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "store/kernel/fwkdevwire.h"

// The whole length of the request whose first `have` bytes are at `p`, as
// UnixFrameServer asks it: 0 while the head is incomplete, kMalformed for a
// head that is not a request's (the stream cannot be followed after it).
size_t kdev_request_length(const vku8* p, size_t have);

// Answers one whole request frame with `handle`.  A body that does not parse
// is answered with EINVAL and `*malformed` set; a frame without a request head
// gets no answer.
std::vector<vku8> kdev_answer_frame(const vku8* frame, size_t len,
                                    const std::function<KdevAnswer(const KdevRequest&)>& handle, bool* malformed);
