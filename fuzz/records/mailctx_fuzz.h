// The shared check of the mail-proxy context fuzzers: an unpack either fails
// and hands back nothing, or gives contexts whose document reads back; from
// the second writing on the bytes are stable.  Every list goes back through
// its release function, so the leak checker sees anything a table misses.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/engine/recdoc.h"

template <typename T>
std::string mailctx_pack(int (*pack)(char**, int*, const T*), const T* head) {
  char* text = nullptr;
  int len = 0;
  if (pack(&text, &len, head) != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

template <typename T>
int mailctx_check(const uint8_t* data, size_t size, int (*unpack)(const char*, int, T**),
                  int (*pack)(char**, int*, const T*), void (*release)(T*)) {
  if (size > (1 << 16)) return 0;
  T* head = reinterpret_cast<T*>(1);
  int rc = unpack(reinterpret_cast<const char*>(data), static_cast<int>(size), &head);
  if (rc != 0) {
    if (head != nullptr) std::abort();
    return 0;
  }
  std::string prev = mailctx_pack(pack, head);
  release(head);
  for (int round = 0; round < 2; round++) {
    T* back = nullptr;
    if (unpack(prev.c_str(), static_cast<int>(prev.size()), &back) != 0) std::abort();
    std::string again = mailctx_pack(pack, back);
    release(back);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
