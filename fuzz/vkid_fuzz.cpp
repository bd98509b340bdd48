// Identity texts: whatever is accepted must print back as the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // terminated copy
  vkid id = 0;
  if (vkid_parse(text.c_str(), &id) == 0) {
    char back[VKID_TEXT_SIZE];
    vkid_show(id, back);
    if (std::strcmp(back, text.c_str()) != 0) std::abort();
  } else if (id != 0 || vkid_str2bin(text.c_str()) != 0) {
    std::abort();
  }
  return 0;
}
