// Arbitrary text as /proc/net/if_inet6: at most one entry per line, and an
// entry with a device has a prefix and a name that fits an interface name,
// without blanks or zero bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/cluster/fwneigh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<FwIfInet6> v = fwneigh_parse_if_inet6(text.data(), text.size());
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (v.size() > lines + 1) std::abort();
  for (const FwIfInet6& e : v) {
    if (e.dev.empty() != (e.prefix < 0)) std::abort();
    if (e.dev.size() >= IFNAMSIZ || e.dev.find_first_of(std::string(" \t\n\0", 4)) != std::string::npos) std::abort();
  }
  return 0;
}
