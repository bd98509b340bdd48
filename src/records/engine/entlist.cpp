/*
 * Measures, allocates and copies name lists; measuring and copying walk to the empty name, so a
 * list passed in must already end with one.
 */
#include "records/engine/entlist.h"

#include <cstring>

#include "records/engine/recmem.h"

int ent_list_size(const char* list) {
  if (list == nullptr) return 0;
  size_t total = 0;
  const char* p = list;
  while (*p != '\0') {
    size_t n = std::strlen(p) + 1;
    total += n;
    p += n;
  }
  return static_cast<int>(total + 1);
}

char* ent_list_alloc(size_t size) {
  size_t bytes = 0;
  // The second test catches a size within two of the maximum, where size + 2 wraps to 0 or 1.
  if (!rec_mul(size + 2, 1, &bytes) || size + 2 < size) return nullptr;
  return static_cast<char*>(rec_calloc(bytes, 1));
}

char* ent_list_dup(const char* list) {
  if (list == nullptr) return nullptr;
  size_t n = static_cast<size_t>(ent_list_size(list));
  char* p = static_cast<char*>(rec_alloc(n));
  if (p != nullptr) std::memcpy(p, list, n);
  return p;
}
