/*
 * Connects the device framing to the frame server: one function finds where a request ends, the
 * other parses it, runs the handler and builds the answer frame.
 */
#include "standin/kdevframes.h"

#include <cerrno>

#include "standin/frameserver.h"

size_t kdev_request_length(const vku8* p, size_t have) {
  if (have < KDEV_HEAD_BYTES) return 0;
  vku32 request = 0, body_len = 0;
  if (kdev_parse_head(p, KDEV_MAGIC_REQUEST, &request, &body_len) != 0) return UnixFrameServer::kMalformed;
  return KDEV_HEAD_BYTES + body_len;
}

std::vector<vku8> kdev_answer_frame(const vku8* frame, size_t len,
                                    const std::function<KdevAnswer(const KdevRequest&)>& handle, bool* malformed) {
  *malformed = false;
  vku32 request = 0, body_len = 0;
  // The body length in the head must match the frame exactly; otherwise the result is empty and
  // *malformed stays false.
  if (len < KDEV_HEAD_BYTES || kdev_parse_head(frame, KDEV_MAGIC_REQUEST, &request, &body_len) != 0 ||
      body_len != len - KDEV_HEAD_BYTES)
    return {};
  KdevRequest rq;
  if (kdev_parse_request(request, frame + KDEV_HEAD_BYTES, body_len, &rq) != 0) {
    *malformed = true;
    KdevAnswer an;
    an.result = -1;
    an.err = EINVAL;
    return kdev_build_answer(request, an);
  }
  return kdev_build_answer(request, handle(rq));
}
