/*
 * Checks UTF-8 with a table-driven state machine and turns Latin-1 text into UTF-8 through iconv.
 * vk_encd_convert_to_utf8 joins the two: text that passes the check is returned as it is, and
 * other text is converted into a buffer of the calling thread. Both the conversion descriptor and
 * that buffer are per thread, so no lock is needed.
 */
#include "runtime/text/vkencoding.h"

#include <iconv.h>

#include <cstdint>
#include <cstring>

namespace {

// Byte classes of the validator.
enum : uint8_t { ASC, C80, C90, CA0, BAD, L2, E0, L3, ED, F0, L4, F4, NCLASS };

// Bytes that the state machine treats alike share a class, which keeps kNext at 12 columns instead
// of 256. C0, C1 and F5 to FF can never occur in UTF-8 and are BAD.
struct ClassTable {
  uint8_t c[256];
  constexpr ClassTable() : c() {
    for (int b = 0; b < 256; ++b) {
      uint8_t k = BAD;
      if (b < 0x80) k = ASC;
      else if (b < 0x90) k = C80;
      else if (b < 0xA0) k = C90;
      else if (b < 0xC0) k = CA0;
      else if (b < 0xC2) k = BAD;
      else if (b < 0xE0) k = L2;
      else if (b == 0xE0) k = E0;
      else if (b == 0xED) k = ED;
      else if (b < 0xF0) k = L3;
      else if (b == 0xF0) k = F0;
      else if (b < 0xF4) k = L4;
      else if (b == 0xF4) k = F4;
      c[b] = k;
    }
  }
};
constexpr ClassTable kClass;

// States: 0 accept, 1 reject, 2/3/4 need 1/2/3 continuation bytes,
// 5 after E0 (A0-BF), 6 after ED (80-9F), 7 after F0 (90-BF), 8 after F4 (80-8F).
constexpr uint8_t kNext[9][NCLASS] = {
    //        ASC C80 C90 CA0 BAD L2 E0 L3 ED F0 L4 F4
    /* 0 */ {0, 1, 1, 1, 1, 2, 5, 3, 6, 7, 4, 8},
    /* 1 */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 2 */ {1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 3 */ {1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 4 */ {1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 5 */ {1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 6 */ {1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 7 */ {1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    /* 8 */ {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// One conversion descriptor per thread, opened on first use.
struct ThreadIconv {
  // iconv_open reports failure with the same value, so after a failed open the next call tries
  // again.
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~ThreadIconv() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  iconv_t get() {
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF8", "LATIN1");
    else iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }
};

}  // namespace

int vk_encd_validate_utf8(const unsigned char* bytes, size_t length) {
  uint8_t state = 0;
  for (size_t i = 0; i < length; ++i) {
    // E0 A0 80 goes through states 5, 2 and 0 and is accepted. E0 80 goes from 5 to 1, because
    // that would be an overlong form. State 1 has no way out, so stopping there loses nothing.
    state = kNext[state][kClass.c[bytes[i]]];
    if (state == VK_UTF8_INVALID) break;
  }
  return state;
}

int vk_encd_trnslt_latin1_to_utf8(char** in, char** out, size_t room) {
  thread_local ThreadIconv conv;
  iconv_t cd = conv.get();
  if (cd == reinterpret_cast<iconv_t>(-1)) return VK_ENCD_OPEN_FAILED;
  size_t in_left = std::strlen(*in) + 1;
  size_t out_left = room;
  // This also fails when `room` runs out; *in and *out may then have advanced part of the way.
  if (iconv(cd, in, &in_left, out, &out_left) == static_cast<size_t>(-1)) return VK_ENCD_CONVERT_FAILED;
  return VK_ENCD_OK;
}

const char* vk_encd_convert_to_utf8(const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = std::strlen(text);
  // Text cut off inside a sequence (states 2 to 8) counts as Latin-1 too: a final E9 after ASCII
  // ends in state 3 and is converted to C3 A9.
  if (vk_encd_validate_utf8(reinterpret_cast<const unsigned char*>(text), len) == VK_UTF8_VALID) return text;
  thread_local char buffer[VK_ENCD_BUFFER_SIZE];
  std::memset(buffer, 0, sizeof buffer);
  char* in = const_cast<char*>(text);
  char* out = buffer;
  // A Latin-1 byte from 0x80 up takes two bytes, so any text of up to 511 characters fits with its
  // terminator. 512 such bytes would need 1025.
  if (vk_encd_trnslt_latin1_to_utf8(&in, &out, sizeof buffer) != VK_ENCD_OK) return text;
  return buffer;
}
