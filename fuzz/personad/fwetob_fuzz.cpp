// Arbitrary text as typed S/Key words.  Whatever the reader accepts must be
// a key whose own six words read back to it; whatever it refuses leaves the
// output zero.  The result is always one of the four codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "personad/fwbtoe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded zero
  unsigned char key[8];
  std::memset(key, 0xEE, sizeof key);
  const int r = fwetob(key, text.c_str());
  static const unsigned char zero[8] = {};
  if (r != 1) {
    if ((r != 0 && r != -1 && r != -2) || std::memcmp(key, zero, 8) != 0) std::abort();
    return 0;
  }
  char words[FWBTOE_TEXT];
  fwbtoe(words, key);
  if (std::strlen(words) >= FWBTOE_TEXT) std::abort();
  unsigned char back[8];
  if (fwetob(back, words) != 1 || std::memcmp(back, key, 8) != 0) std::abort();
  // The hexadecimal reader never runs past a text it was given.
  unsigned char hex[8] = {};
  const char* end = fwatob8(hex, text.c_str());
  if (end != nullptr && (end < text.c_str() || end > text.c_str() + std::strlen(text.c_str()))) std::abort();
  return 0;
}
