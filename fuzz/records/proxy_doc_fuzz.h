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
