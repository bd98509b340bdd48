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
