// UTF-8 checking and Latin-1 to UTF-8 conversion of the encoding converter.
#pragma once

#include <cstddef>

// Size of the converter's per-thread output buffer, terminator included.
constexpr size_t VK_ENCD_BUFFER_SIZE = 1024;

enum {
  VK_UTF8_VALID = 0,
  VK_UTF8_INVALID = 1,
  // 2 to 8: the bytes end inside a sequence that is well formed so far.
};

// 0 for well-formed, complete UTF-8 (RFC 3629); 1 at the first offending
// byte; 2 to 8 when the input ends inside a sequence.
int vk_encd_validate_utf8(const unsigned char* bytes, size_t length);

enum {
  VK_ENCD_OK = 0,
  VK_ENCD_OPEN_FAILED = -1,
  VK_ENCD_CONVERT_FAILED = -2,
};

// Converts the zero-terminated Latin-1 text at *in, terminator included, to
// UTF-8 at *out using at most `room` bytes, advancing both positions.
int vk_encd_trnslt_latin1_to_utf8(char** in, char** out, size_t room);

// The text itself when it is valid UTF-8; otherwise its conversion from
// Latin-1 in the calling thread's buffer (valid until the thread's next
// call); the text itself when the conversion does not fit.
const char* vk_encd_convert_to_utf8(const char* text);
