#include "records/engine/recmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// Set only by tests; atomic so that records built in several threads do not
// race on it.
std::atomic<rec_alloc_hook> g_hook{nullptr};
std::atomic<unsigned long> g_calls{0};

bool hook_allows() {
  rec_alloc_hook h = g_hook.load(std::memory_order_acquire);
  if (h == nullptr) return true;
  return h(g_calls.fetch_add(1, std::memory_order_relaxed) + 1);
}
}  // namespace

bool rec_mul(size_t n, size_t size, size_t* out) {
  size_t r = 0;
  if (__builtin_mul_overflow(n, size, &r)) return false;
  // A count that came from a signed field and was negative shows up here as
  // a huge size_t: refuse anything no allocator could give.
  if (r > (static_cast<size_t>(-1) >> 1)) return false;
  *out = r;
  return true;
}

void* rec_calloc(size_t n, size_t size) {
  size_t bytes = 0;
  if (n == 0 || size == 0 || !rec_mul(n, size, &bytes)) return nullptr;
  if (!hook_allows()) return nullptr;
  return std::calloc(n, size);
}

void* rec_alloc(size_t size) {
  if (size == 0 || size > (static_cast<size_t>(-1) >> 1)) return nullptr;
  if (!hook_allows()) return nullptr;
  return std::malloc(size);
}

char* rec_strdup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(rec_alloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

void rec_free(void* p) { std::free(p); }

void rec_set_alloc_hook(rec_alloc_hook hook) {
  g_calls.store(0, std::memory_order_relaxed);
  g_hook.store(hook, std::memory_order_release);
}
