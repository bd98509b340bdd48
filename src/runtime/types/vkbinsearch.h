// Binary search and sorted insertion over a caller-owned array of
// fixed-size records.  The unit never allocates, grows or frees the array:
// the context holds the addresses of the caller's array pointer and count and
// reads them on every use, so it follows the caller's reallocations.  No
// lock: the caller serialises every use of one context.
#pragma once

#include "runtime/types/vktypes.h"

// Negative when `key` sorts before `record`, 0 when equal, positive after.
// Must be a total order agreeing with the array's order, without side
// effects.
typedef int (*cmp_func)(const void* key, const void* record);
typedef void (*handle_func)(void* record);

struct vkbinsearch_ctx_s {
  void** array;
  vku32 key_size;
  vku32* n_elements;
  cmp_func func;
};
typedef vkbinsearch_ctx_s* vkbinsearch_ctx;

// Allocates a context (released by the caller with free): 0, or -1 when
// memory is short or an argument is missing.
int vkbinsearch_init(vkbinsearch_ctx* ctx, void** array, vku32 key_size, vku32* n_elements, cmp_func func);

// 1 and the index of a record equal to `key`; otherwise 0 and the index at
// which `key` keeps the order (0 for an empty array, the count after every
// record).
int vkbinsearch_get_pos(vkbinsearch_ctx ctx, const void* key, vku32* pos);

// Shifts the records from `pos` up by one, copies `key` into the freed slot
// and counts it.  Does not search: the caller guarantees room for one more
// record and a position (at most the count) that keeps the order.
void vkbinsearch_insert_pos(vkbinsearch_ctx ctx, const void* key, vku32 pos);

// Inserts `key` at its sorted position unless an equal record exists; the
// position of the existing or the new record.
vku32 vkbinsearch_insert(vkbinsearch_ctx ctx, const void* key);

// Calls `func` on each record from index 0 up; nothing for a null function.
void vkbinsearch_foreach(vkbinsearch_ctx ctx, handle_func func);
