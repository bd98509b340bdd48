// The invariant every proxy document target checks: an unpack either fails
// and hands back nothing, or gives records that pack to a document which
// reads back and packs to the same bytes.  `Doc` holds one reading and
// releases it: read(text, len) -> code, write() -> document text,
// empty() -> nothing is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/engine/recdoc.h"

inline std::string fuzz_take_doc(int rc, char* text, int len) {
  if (rc != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

template <typename Doc>
int fuzz_proxy_doc(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  Doc first;
  if (first.read(reinterpret_cast<const char*>(data), static_cast<int>(size)) != 0) {
    if (!first.empty()) std::abort();
    return 0;
  }
  std::string text = first.write();
  Doc again;
  if (again.read(text.c_str(), static_cast<int>(text.size())) != 0) std::abort();
  if (again.write() != text) std::abort();
  return 0;
}

// One reading of a linked-list document, released with its libera_ function.
template <typename T, int (*Unpack)(const char*, int, T**), int (*Pack)(char**, int*, const T*), void (*Release)(T**)>
struct FuzzListDoc {
  T* head = reinterpret_cast<T*>(1);
  FuzzListDoc() = default;
  FuzzListDoc(const FuzzListDoc&) = delete;
  FuzzListDoc& operator=(const FuzzListDoc&) = delete;
  ~FuzzListDoc() {
    if (head != reinterpret_cast<T*>(1)) Release(&head);
  }
  int read(const char* text, int len) { return Unpack(text, len, &head); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = Pack(&text, &len, head);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return head == nullptr; }
};
