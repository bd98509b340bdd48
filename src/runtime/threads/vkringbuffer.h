// A first-in first-out queue of fixed-size elements copied in and out by
// value, with its own recursive lock, that can grow while it holds data.
//
// Every operation but init and destroy takes the ring's lock.  A caller that
// needs several operations to act as one (top then pop) brackets them with
// vkringbuffer_lock / vkringbuffer_unlock.
#pragma once

#include "runtime/types/vktypes.h"

struct VkRingBuffer;

enum {
  RBE_SUCCESS = 0,
  RBE_WRONG_ARGS = -1,        // argument missing or zero; a resize that would not grow a ring with data
  RBE_NO_MEMORY = -2,         // allocating the storage failed
  RBE_NO_SPACE_OR_DATA = -3,  // push on a full ring; top or pop on an empty one; find without a match
  RBE_CANT_INIT_MUTEX = -4,
  RBE_LOCK_ERROR = -5,
};

// Returns 0 at the element the caller looks for; anything else goes on.
typedef int (*vkringbuffer_hook)(const void* element, void* userdata);

// A zeroed ring for `n_elements` elements of `size` bytes.  -1 also when the
// storage ((n_elements + 1) * size bytes) does not fit in 32 bits.
int vkringbuffer_init(VkRingBuffer** rb, vku32 n_elements, vku32 size);
// Frees the ring and clears the caller's handle; nothing for a null handle.
void vkringbuffer_destroy(VkRingBuffer** rb);

// 1 yes, 0 no, -1 null handle.
int vkringbuffer_empty(VkRingBuffer* rb);
int vkringbuffer_full(VkRingBuffer* rb);

// Copies `size` bytes in at the back; never waits for room.
int vkringbuffer_push(VkRingBuffer* rb, const void* element);
// Copies the oldest element out and keeps it.
int vkringbuffer_top(VkRingBuffer* rb, void* element);
// Drops the oldest element.
int vkringbuffer_pop(VkRingBuffer* rb);

// A ring that holds data only grows, keeping its elements in order; an
// empty ring may take any count and starts over at offset 0.
int vkringbuffer_resize(VkRingBuffer* rb, vku32 n_elements);

int vkringbuffer_lock(VkRingBuffer* rb);
int vkringbuffer_unlock(VkRingBuffer* rb);

// Calls `hook` on each element from oldest to newest while holding the lock:
// 0 at the first call that returns 0, -3 when none does.  The hook must not
// wait for another thread that uses the ring.
int vkringbuffer_find(VkRingBuffer* rb, vkringbuffer_hook hook, void* userdata);
