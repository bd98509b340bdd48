/*
 * Writes lists of zero-ended names into a byte string, cuts them back out of a cursor and checks
 * raw buffers for the closing empty name.
 */
#include "modules/common/clfwnamelist.h"

#include <cstring>

#include "records/engine/entlist.h"
#include "records/engine/recmem.h"

void clfw_put_list(std::string* out, const char* names) {
  if (names == nullptr || names[0] == '\0') {
    out->append(2, '\0');
    return;
  }
  for (const char* n = names; *n != '\0'; n += std::strlen(n) + 1) out->append(n, std::strlen(n) + 1);
  out->push_back('\0');
}

bool clfw_take_list(VkCursor* c, char** out) {
  *out = nullptr;
  const vku8* p = c->data();
  const size_t left = c->left();
  size_t end = 0;
  // Two zeros in a row end the list: the bytes a 0 b 0 0 give end = 5, and an empty list's 0 0
  // gives 2.
  for (size_t i = 1; i < left && end == 0; i++)
    if (p[i] == 0 && p[i - 1] == 0) end = i + 1;
  if (end == 0) return false;
  char* list = ent_list_alloc(end);
  if (list == nullptr || !c->get_bytes(list, end)) {
    rec_free(list);
    return false;
  }
  *out = list;
  return true;
}

bool clfw_list_closed(const char* p, size_t n) {
  size_t at = 0;
  // Steps name by name: a 0 0 is closed, a 0 is not, and a single zero byte counts as closed.
  while (at < n) {
    if (p[at] == '\0') return true;
    const void* z = std::memchr(p + at, '\0', n - at);
    if (z == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(z) - p) + 1;
  }
  return false;
}
