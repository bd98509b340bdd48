// Invariants the fuzz targets check on what a reader hands on.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

// A text field holds its terminating zero, or the target aborts.
template <size_t N>
void check_text(const char (&field)[N]) {
  if (std::memchr(field, 0, N) == nullptr) std::abort();
}

inline bool all_zero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}
