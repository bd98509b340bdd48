// The stored DNS record on arbitrary bytes: refused with a zeroed record,
// or one whose texts are terminated inside their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libvktcpip/vktcpipstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vk_dns d;
  std::memset(&d, 'x', sizeof d);
  if (vktcpip_parse_dns(data, size, &d) != 0) {
    const vk_dns zero{};
    if (std::memcmp(&d, &zero, sizeof d) != 0) std::abort();
    return 0;
  }
  if (size != sizeof d || std::memchr(d.hostname, '\0', sizeof d.hostname) == nullptr) std::abort();
  for (const auto& s : d.server)
    if (std::memchr(s, '\0', sizeof s) == nullptr) std::abort();
  return 0;
}
