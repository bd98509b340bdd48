// Arbitrary bytes as a numeric setting file: a number is taken only when the
// text is that number's digits with blanks around them, and then it reads
// back the same from its own decimal text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/sys/vksetting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  long long v = -1;
  if (!vk_parse_setting_number(text, size, &v)) return 0;
  if (v < 0) std::abort();
  size_t i = 0;
  while (i < size && std::isspace(data[i])) i++;
  while (i < size && data[i] == '0' && i + 1 < size && std::isdigit(data[i + 1])) i++;
  const std::string digits = std::to_string(v);
  if (std::string(text + i, std::min(size - i, digits.size())) != digits) std::abort();
  long long again = -1;
  if (!vk_parse_setting_number(digits.data(), digits.size(), &again) || again != v) std::abort();
  return 0;
}
