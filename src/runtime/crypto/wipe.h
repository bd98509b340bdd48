// Clearing of secrets (keys, chaining blocks, hash states) that the compiler
// may not drop as a dead store.
#pragma once

#include <cstddef>
#include <cstring>

inline void vk_wipe(void* p, size_t n) { explicit_bzero(p, n); }
