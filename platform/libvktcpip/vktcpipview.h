// The test side of this TCP/IP configuration library: what a test seeds
// and reads back under the sandbox root, through the same readers the
// library uses, so a test checks what the library keeps and not a copy.
#pragma once

#include <string>
#include <vector>

#include "libvktcpip/vktcpiplive.h"
#include "store/vktcpip/vktcpipt.h"

class VktcpipView {
 public:
  // Writes the recorded table of live interfaces (its text, see
  // vktcpip_parse_live_table).
  static void seed_live(const std::string& table_text);
  // The recorded table as the library reads it; false when it does not parse.
  static bool live(LiveTable* out);

  // The stored records of member `id`, in stored order.
  static std::vector<vk_interface> stored(vkid id);

  // The journal's lines, in order (none when nothing was started).
  static std::vector<std::string> journal();
};
