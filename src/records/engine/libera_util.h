// Helpers shared by the release functions.
#pragma once

#include "records/engine/recmem.h"

namespace records_detail {

// Releases a chain of nodes linked through `link`: for each node, reads the
// link first, then releases what the node owns with `parts`, then the node.
template <typename T, typename F>
void free_chain(T* node, T* T::*link, F&& parts) {
  while (node != nullptr) {
    T* next = node->*link;
    parts(node);
    rec_free(node);
    node = next;
  }
}

template <typename T>
void free_chain(T* node, T* T::*link) {
  free_chain(node, link, [](T*) {});
}

// Frees *p and clears it.
template <typename T>
void free_clear(T*& p) {
  rec_free(p);
  p = nullptr;
}

}  // namespace records_detail
