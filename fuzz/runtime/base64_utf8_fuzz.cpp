// Base64 decoding and the UTF-8 check on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/text/vkbase64.h"
#include "runtime/text/vkencoding.h"

// Gives the same input to both checks in different forms: the decoder gets a C string, which ends
// at the first zero byte, while the UTF-8 check gets the raw bytes and their full size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // terminated copy
  unsigned char* out = nullptr;
  size_t n = 0;
  if (VkBase64Decode(text.c_str(), &out, &n) == 1 && out != nullptr) {
    // Four Base64 characters carry at most three bytes, so decoded data can't outgrow its text.
    if (n > std::strlen(text.c_str())) std::abort();
    char* again = nullptr;
    if (VkBase64Encode(out, n, &again) != 1) std::abort();
    std::free(again);
  }
  std::free(out);
  int state = vk_encd_validate_utf8(data, size);
  if (state < 0 || state > 8) std::abort();
  (void)vk_encd_convert_to_utf8(text.c_str());
  return 0;
}
