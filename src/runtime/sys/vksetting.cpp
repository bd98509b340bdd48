/*
 * Reads a short file under the root and parses it strictly, with the caller's default as the
 * answer when the read, the parse or the range check fails.
 */
#include "runtime/sys/vksetting.h"

#include <cctype>
#include <climits>
#include <string>

#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

namespace {

// A setting file is a line; anything longer is not one.
constexpr size_t kMaxSettingBytes = 64;

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool vk_parse_setting_number(const char* text, size_t len, long long* value) {
  if (text == nullptr || value == nullptr) return false;
  size_t i = 0;
  while (i < len && blank(text[i])) i++;
  const size_t first = i;
  long long v = 0;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
    const int d = text[i] - '0';
    // Tested before multiplying, as signed overflow is undefined: after 922337203685477580 a 7
    // passes, an 8 fails.
    if (v > (LLONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == first) return false;
  while (i < len && blank(text[i])) i++;
  // Text left over, as in "12 34", refuses the whole setting instead of yielding 12.
  if (i != len) return false;
  *value = v;
  return true;
}

long long vk_setting_number(const char* sys_path, long long def, long long lo, long long hi) {
  if (sys_path == nullptr) return def;
  std::string text;
  long long v = 0;
  if (vk_read_bounded(vk_root_path(sys_path), kMaxSettingBytes, &text) != 0 ||
      !vk_parse_setting_number(text.data(), text.size(), &v) || v < lo || v > hi)
    return def;
  return v;
}
