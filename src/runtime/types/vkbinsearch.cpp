/*
 * Keeps a caller's array of fixed-size records sorted by binary search. The context holds the
 * addresses of the caller's array pointer and count, not copies, so the caller may reallocate the
 * array between calls, and an insertion updates the caller's count directly. vkbinsearch_insert
 * searches first and inserts only when no equal record exists.
 */
#include "runtime/types/vkbinsearch.h"

#include <cstdlib>
#include <cstring>

namespace {

vku8* record_at(vkbinsearch_ctx ctx, vku32 index) {
  return static_cast<vku8*>(*ctx->array) + static_cast<size_t>(index) * ctx->key_size;
}

}  // namespace

int vkbinsearch_init(vkbinsearch_ctx* ctx, void** array, vku32 key_size, vku32* n_elements, cmp_func func) {
  if (ctx == nullptr || array == nullptr || key_size == 0 || n_elements == nullptr || func == nullptr) return -1;
  auto* c = static_cast<vkbinsearch_ctx>(std::malloc(sizeof(vkbinsearch_ctx_s)));
  if (c == nullptr) return -1;
  // Both stored addresses must stay valid for as long as the context is used.
  c->array = array;
  c->key_size = key_size;
  c->n_elements = n_elements;
  c->func = func;
  *ctx = c;
  return 0;
}

int vkbinsearch_get_pos(vkbinsearch_ctx ctx, const void* key, vku32* pos) {
  // Signed bounds: high starts at -1 for an empty array.
  vki64 low = 0;
  vki64 high = static_cast<vki64>(*ctx->n_elements) - 1;
  vki64 mid = 0;
  int last = 0;
  // With records 10, 20, 30 and key 25, the probes are 1 and then 2, the last one being greater
  // than the key, so the position is 2. Key 35 ends above record 2 and gives 3. An empty array
  // makes no probe and gives 0.
  while (high >= low) {
    mid = (low + high) / 2;
    last = ctx->func(key, record_at(ctx, static_cast<vku32>(mid)));
    if (last < 0) {
      high = mid - 1;
    } else if (last > 0) {
      low = mid + 1;
    } else {
      *pos = static_cast<vku32>(mid);
      return 1;
    }
  }
  // The insertion point is beside the last record probed.
  *pos = static_cast<vku32>(last > 0 ? mid + 1 : mid);
  return 0;
}

void vkbinsearch_insert_pos(vkbinsearch_ctx ctx, const void* key, vku32 pos) {
  vku32 count = *ctx->n_elements;
  vku8* slot = record_at(ctx, pos);
  // Nothing here checks the capacity: the array must have room for one more record, and pos must
  // not exceed the count. The ranges overlap, hence memmove.
  std::memmove(slot + ctx->key_size, slot, static_cast<size_t>(count - pos) * ctx->key_size);
  std::memcpy(slot, key, ctx->key_size);
  *ctx->n_elements = count + 1;
}

vku32 vkbinsearch_insert(vkbinsearch_ctx ctx, const void* key) {
  vku32 pos = 0;
  // An equal record already present is kept unchanged, and its position is returned.
  if (vkbinsearch_get_pos(ctx, key, &pos) == 0) vkbinsearch_insert_pos(ctx, key, pos);
  return pos;
}

void vkbinsearch_foreach(vkbinsearch_ctx ctx, handle_func func) {
  if (func == nullptr) return;
  for (vku32 i = 0; i < *ctx->n_elements; ++i) func(record_at(ctx, i));
}
