// The invariant every document fuzz target checks: an unpack that fails
// hands back nothing, and records that read are written again, read back,
// and from the second writing on give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_doc {

// A packer's text as a string, the text freed; a failed pack is a fault.
inline std::string take(int rc, char* text, int len) {
  if (rc != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  std::free(text);
  return s;
}

// For array documents: `unpack(text, len, &recs, &n)` and `pack(recs, n)`
// giving the text; arrays are released with free.
template <typename T, typename Unpack, typename Pack>
void array_round_trip(const uint8_t* data, size_t size, Unpack unpack, Pack pack) {
  T* recs = reinterpret_cast<T*>(1);
  int n = -1;
  if (unpack(reinterpret_cast<const char*>(data), static_cast<int>(size), &recs, &n) != 0 || n == 0) {
    if (recs != nullptr || n != 0) std::abort();
    return;
  }
  std::string prev = pack(recs, n);
  std::free(recs);
  for (int round = 0; round < 2; round++) {
    T* back = nullptr;
    int m = 0;
    if (unpack(prev.c_str(), static_cast<int>(prev.size()), &back, &m) != 0 || m != n) std::abort();
    std::string again = pack(back, m);
    std::free(back);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
}

}  // namespace fuzz_doc
