// Arbitrary bytes as a captured Ethernet frame for the client filter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "roamlink/flt_frames_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is seen.
  std::vector<uint8_t> exact(data, data + size);
  FLT_pkt pkt;
  std::memset(&pkt, 0xA5, sizeof pkt);
  const int rc = flt_parse(exact.data(), static_cast<vku32>(size), &pkt);
  if (rc == 0 && (pkt.buf != exact.data() || pkt.len != size)) std::abort();
  flt_fuzz::check(rc, pkt, exact.data(), size);
  return 0;
}
