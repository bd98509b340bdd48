// The stricter invariant of the plain-array documents (arrays released with
// free): an unpack that fails or reads nothing hands back NULL and 0, and
// records that read keep their count when written and read again, and from
// the second writing on give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/doc_roundtrip.h"

namespace fuzz_doc {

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
