// The unpack wrapper the linked-list proxy documents share: the engine's
// list handed to the caller's typed head, set on every path.
#pragma once

#include "records/engine/recfield.h"

namespace proxy_doc_detail {

template <typename T>
int unpack_list(const RecDocSpec* spec, const char* text, int len, T** head) {
  if (head == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(spec, text, len, &out, &n, nullptr);
  *head = static_cast<T*>(out);
  return rc;
}

}  // namespace proxy_doc_detail
