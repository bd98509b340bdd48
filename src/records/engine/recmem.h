// Memory of the configuration records.  Every buffer, node and array that a
// record owns is taken through rec_alloc/rec_calloc and given back with
// rec_free (the C library's free), so that a record built here can be released
// by any holder with plain free and vice versa.  Tests install a hook that
// makes the n-th allocation fail, to prove that every failure path of a
// packer or unpacker releases what it built exactly once.
#pragma once

#include <cstddef>

// Overflow-checked byte count of `n` items of `size` bytes; false when the
// product does not fit in a size_t (or `n` is negative when read as signed).
bool rec_mul(size_t n, size_t size, size_t* out);

// Zero-filled `n` × `size` bytes, or NULL when memory runs out, the product
// overflows, or the test hook refuses.  `n` 0 gives NULL.
void* rec_calloc(size_t n, size_t size);
// `size` uninitialised bytes, with the same rules.
void* rec_alloc(size_t size);
// A new copy of a NUL-terminated text (NULL for NULL or on failure).
char* rec_strdup(const char* s);
void rec_free(void* p);

// Test hook: called before every allocation with the running call number
// (from 1); returning false makes that allocation fail.  NULL removes it.
typedef bool (*rec_alloc_hook)(unsigned long call);
void rec_set_alloc_hook(rec_alloc_hook hook);
