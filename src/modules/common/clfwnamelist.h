// Entity-name lists inside the module clients' binary stores: names each
// ended by a zero byte, the list closed by an empty name (an empty list is
// two zero bytes on disk).  The stores are read whole and walked with a
// cursor, so a list that a damaged file leaves unclosed fails instead of
// running on into the next record.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

#include "runtime/types/vkcursor.h"

// Appends a list as fw_grava_ents writes it: null or empty gives two zero
// bytes.
void clfw_put_list(std::string* out, const char* names);

// Takes a list up to and including its two consecutive zero bytes, as
// fw_le_ents reads it, into a new buffer (released with rec_free) padded so
// that it always ends with an empty name.  False, nothing consumed and no
// buffer, when the bytes left hold no such end or memory runs out.
bool clfw_take_list(VkCursor* c, char** out);

// A list that fw_expande_ents made, freed when it goes.
struct ClfwExpanded {
  char* list = nullptr;
  ClfwExpanded() = default;
  ClfwExpanded(const ClfwExpanded&) = delete;
  ClfwExpanded& operator=(const ClfwExpanded&) = delete;
  ~ClfwExpanded() { std::free(list); }
};

// True when the `n` bytes at `p` hold a whole list: its empty name lies
// within them.
bool clfw_list_closed(const char* p, size_t n);

// No bound but the list's own end: for lists this library built or read.
constexpr size_t kClfwListMax = static_cast<size_t>(-1) >> 1;

// Calls `fn` with each name of a list, looking at no more than `n` bytes;
// stops early when `fn` returns false.
template <typename Fn>
void clfw_each_name(const char* names, size_t n, Fn fn) {
  if (names == nullptr) return;
  for (size_t at = 0; at < n && names[at] != '\0';) {
    size_t len = 0;
    while (at + len < n && names[at + len] != '\0') len++;
    if (at + len == n) return;  // a name cut by the end: not a name
    if (!fn(names + at)) return;
    at += len + 1;
  }
}
