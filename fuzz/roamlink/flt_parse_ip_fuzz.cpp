// Arbitrary bytes as a bare IP packet for the client filter; the first byte
// chooses whether the call stands for one inside a frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "roamlink/flt_frames_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int encapsulated = data[0] & 1;
  std::vector<uint8_t> exact(data + 1, data + size);
  const size_t n = exact.size();
  FLT_pkt pkt;
  std::memset(&pkt, 0xA5, sizeof pkt);
  const int rc = flt_parse_ip(exact.data(), static_cast<vku32>(n), &pkt, encapsulated);
  if (rc != 0 && rc != 1 && rc != -3 && rc != -4 && rc != -5) std::abort();
  // Inside a frame the caller sets the state; here it is set for the check.
  if (encapsulated != 0 && rc == 0) pkt.state = ST_PARSED;
  flt_fuzz::check(rc, pkt, exact.data(), n);
  return 0;
}
