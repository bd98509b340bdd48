// The syslog forwarding file reader on arbitrary file contents: every slot
// stays terminated within its size, holds only valid hosts, and the table
// written back reads the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vksyslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vksyslog_conf conf;
  std::memset(&conf, 0x55, sizeof conf);
  vksyslog_parse(std::string_view(reinterpret_cast<const char*>(data), size), &conf);
  for (const auto& slot : conf.host) {
    size_t len = strnlen(slot, sizeof slot);
    if (len > VKSYSLOG_SLOT_SIZE - 1) std::abort();
    for (size_t i = 0; i < len; ++i)
      if (static_cast<unsigned char>(slot[i]) < 0x20 || slot[i] == '\n') std::abort();
  }
  std::string text;
  if (vksyslog_format(&conf, &text) != 0) std::abort();
  vksyslog_conf again;
  vksyslog_parse(text, &again);
  for (int f = 0; f < VKSYSLOG_LOCALMAX; ++f)
    if (std::strcmp(conf.host[f], again.host[f]) != 0) std::abort();
  return 0;
}
