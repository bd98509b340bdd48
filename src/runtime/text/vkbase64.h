// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).  Both functions
// allocate their result for the caller to free() and return 1 on success,
// 0 on failure; on failure nothing is left with the caller.
#pragma once

#include <cstddef>

// Null bytes or zero length: *out is null and the result is 1.
int VkBase64Encode(const unsigned char* bytes, size_t length, char** out);

// Decoding stops at the terminator or the first "="; any character outside
// the alphabet fails.  The buffer is not terminated.
int VkBase64Decode(const char* text, unsigned char** out, size_t* out_length);

// The cores of the two functions above, writing into caller buffers; they
// allocate nothing.
//
// Writes the encoding of `length` bytes and a terminator into `out`, which
// holds VkBase64EncodedSize(length) bytes; returns the text's length.
size_t VkBase64EncodeTo(const unsigned char* bytes, size_t length, char* out);
constexpr size_t VkBase64EncodedSize(size_t length) { return (length + 2) / 3 * 4 + 1; }

// Decodes up to the terminator or the first "=" into `out` (room for
// `out_size` bytes).  1 with *out_length set; 0 for a character outside the
// alphabet or when the bytes do not fit (then *out_length is 0).
int VkBase64DecodeTo(const char* text, unsigned char* out, size_t out_size, size_t* out_length);
