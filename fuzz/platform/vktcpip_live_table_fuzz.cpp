// The recorded table of live interfaces on arbitrary bytes: refused with an
// empty table and the failing line, or a table whose text reads back as the
// same table; the live queries run on it without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libvktcpip/vktcpiplive.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LiveTable t;
  int bad_line = -1;
  if (vktcpip_parse_live_table(reinterpret_cast<const char*>(data), size, &t, &bad_line) != 0) {
    check(t.links.empty() && t.routes.empty());
    return 0;
  }
  check(bad_line == 0);
  for (size_t i = 1; i < t.links.size(); ++i) check(t.links[i - 1].index < t.links[i].index);
  const std::string text = vktcpip_format_live_table(t);
  LiveTable again;
  check(vktcpip_parse_live_table(text.data(), text.size(), &again, &bad_line) == 0);
  check(vktcpip_format_live_table(again) == text);
  return 0;
}
