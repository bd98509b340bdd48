// Arbitrary bytes as a DHCP client's lease file.  The router found is the
// one of the last routers line, each line read on its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/ballink/clfwballink_easy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const vku32 gw = clfwballink_lease_gateway(text, size);
  vku32 last = 0;
  size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(text + pos, '\n', size - pos);
    const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) : size;
    vku32 one = 0xdeadbeef;
    if (clfwballink_lease_router(text + pos, end - pos, &one)) {
      if (one == 0xdeadbeef) std::abort();
      last = one;
    } else if (one != 0xdeadbeef) {
      std::abort();  // a line that is no routers option leaves the output alone
    }
    pos = end + 1;
  }
  if (gw != last) std::abort();
  return 0;
}
