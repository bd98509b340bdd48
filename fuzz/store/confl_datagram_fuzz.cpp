// Arbitrary peer datagrams and answer heads through the readers of the
// cluster-state and generic-state clients: a delivered change or an
// acknowledgement as a dealer reads it, and the head of a cluster data
// answer.  Whatever they accept must lie inside the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/confl/clfwadminlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vki32 st = 0;
  const void* at = nullptr;
  int len = -1;
  int r = confl_parse_st(data, size, &st, &at, &len);
  if (r == 0) {
    if (len < 0 || len > CONFL_ST_MAX_DATA) std::abort();
    if ((at == nullptr) != (len == 0)) std::abort();
    if (at != nullptr) {
      const uint8_t* p = static_cast<const uint8_t*>(at);
      if (p < data || p + len != data + size) std::abort();
      volatile uint8_t sink = p[len - 1];
      (void)sink;
    }
  } else if (st != 0 || at != nullptr || len != 0) {
    std::abort();  // nothing half-read
  }

  RespConvHeader head{};
  int h = confl_parse_conv_head(data, size, &head);
  if (h == 0 && (head.totallen < 0 || head.totallen > FWSTATEX_MAX_TOTALLEN)) std::abort();
  if (h < -33 || h > 1) std::abort();
  return 0;
}
