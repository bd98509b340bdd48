// The interface documents' fuzz targets: every reader hands back a record
// or nothing, and what it reads packs, unpacks and packs again to stable
// bytes; the record goes back through its release function and free.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "records/netif/vktcpippack.h"
#include "support/doc_roundtrip.h"

namespace fuzz_netif {

template <typename T>
int check(const uint8_t* data, size_t size, int (*unpack)(const char*, int, T**), int (*pack)(char**, int*, const T*),
          void (*release)(T*)) {
  return fuzz_doc::check<T*>(
      data, size, [&](const char* t, int l, T** out) { return unpack(t, l, out); },
      [&](T* const& rec) {
        char* text = nullptr;
        int len = 0;
        int rc = pack(&text, &len, rec);
        return fuzz_doc::take(rc, text, len);
      },
      [&](T** rec) {
        if (*rec == nullptr) return;
        if (release != nullptr) release(*rec);
        std::free(*rec);
        *rec = nullptr;
      },
      [](T* const& rec) { return rec == nullptr; });
}

}  // namespace fuzz_netif
