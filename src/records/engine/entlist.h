// Entity-name lists: names one after another, each ended by a NUL, the whole
// ended by an empty name (one more NUL).  Records hold their entity references
// in this form; the two text lists of a blocked-file definition use it too.
#pragma once

#include <cstddef>

// Byte size of a list: every name's length plus one, plus one for the final
// empty name.  NULL gives 0; a list holding only the empty name gives 1.
int ent_list_size(const char* list);

// A zero-filled buffer for `size` bytes of list read from outside, with two
// more zero bytes behind them, so that whatever the bytes hold the buffer
// always ends with an empty name and no reader walks past it.  NULL when
// memory runs out or `size` is out of range.
char* ent_list_alloc(size_t size);

// A new copy of a list (exactly its ent_list_size bytes); NULL for NULL or
// when memory runs out.
char* ent_list_dup(const char* list);
