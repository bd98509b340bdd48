/*
 * Keeps fixed-size elements in one circular block of bytes, addressed by the offsets front and
 * back. Push writes at back and pop advances front, both wrapping at capacity; top and find read
 * without moving either. Equal offsets mean empty, so one slot is always left unused to make a
 * full ring look different. Operations on a live ring check their arguments, hold the recursive
 * lock through RingLock and then test the state, so the test and the change are one step.
 */
#include "runtime/threads/vkringbuffer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/threads/vkthreads.h"

// front and back are always multiples of size and below capacity, and capacity is itself a
// multiple of size. An element therefore never straddles the end of the storage and can be copied
// in one piece. For 3 elements of 4 bytes, capacity is 16 and the offsets are 0, 4, 8 and 12.
struct VkRingBuffer {
  vku32 capacity;  // bytes of storage: size * (elements + 1), one slot kept spare
  vku32 size;      // bytes of one element
  vku32 front;     // offset of the oldest element
  vku32 back;      // offset where the next element goes
  pthread_mutex_t rg_lock;
  vku8* data;
};

namespace {

// Storage bytes for `n_elements`, or 0 when the count is zero or the size
// does not fit in 32 bits.
vku32 storage_bytes(vku32 n_elements, vku32 size) {
  if (n_elements == 0 || size == 0) return 0;
  // Computed in 64 bits, where even the largest count and size cannot wrap, so the 32-bit limit
  // can be tested afterwards.
  vku64 bytes = (static_cast<vku64>(n_elements) + 1) * size;
  return bytes > UINT32_MAX ? 0 : static_cast<vku32>(bytes);
}

// The sum cannot wrap: an offset is at most capacity - size, so it reaches capacity at most.
vku32 next_slot(const VkRingBuffer* rb, vku32 offset) { return (offset + rb->size) % rb->capacity; }
bool is_empty(const VkRingBuffer* rb) { return rb->front == rb->back; }
bool is_full(const VkRingBuffer* rb) { return next_slot(rb, rb->back) == rb->front; }

// Holds the ring's lock for one operation.
class RingLock {
 public:
  // ok_ remembers whether the lock was taken, so the destructor never unlocks a mutex this object
  // does not hold.
  explicit RingLock(VkRingBuffer* rb) : rb_(rb), ok_(pthread_mutex_lock(&rb->rg_lock) == 0) {}
  ~RingLock() {
    if (ok_) pthread_mutex_unlock(&rb_->rg_lock);
  }
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;
  bool ok() const { return ok_; }

 private:
  VkRingBuffer* rb_;
  bool ok_;
};

// Moves the part of the held data that wrapped to the start of the storage
// so that it follows the oldest part again, now that `added` bytes follow
// the old end `old_capacity`.
void unwrap_after_growth(VkRingBuffer* rb, vku32 old_capacity, vku32 added) {
  // Growing one-byte elements from capacity 4 to 6 with front 3 and back 2 copies offsets 0 and 1
  // to 4 and 5, and back becomes (4 + 2) % 6 = 0. Growing only to 5 leaves room for one: offset 0
  // goes to 4, offset 1 slides down to 0, and back becomes 6 % 5 = 1.
  vku32 wrapped = rb->back;
  vku32 moved = std::min(wrapped, added);
  std::memcpy(rb->data + old_capacity, rb->data, moved);
  // The rest slides down within the same bytes, so source and target may overlap and memcpy would
  // not do.
  if (wrapped > added) std::memmove(rb->data, rb->data + added, wrapped - added);
  rb->back = static_cast<vku32>((static_cast<vku64>(old_capacity) + rb->back) % rb->capacity);
}

}  // namespace

int vkringbuffer_init(VkRingBuffer** out, vku32 n_elements, vku32 size) {
  if (out == nullptr) return RBE_WRONG_ARGS;
  vku32 capacity = storage_bytes(n_elements, size);
  if (capacity == 0) return RBE_WRONG_ARGS;
  auto* rb = static_cast<VkRingBuffer*>(std::calloc(1, sizeof(VkRingBuffer)));
  if (rb == nullptr) return RBE_NO_MEMORY;
  rb->data = static_cast<vku8*>(std::calloc(capacity, 1));
  if (rb->data == nullptr) {
    std::free(rb);
    return RBE_NO_MEMORY;
  }
  // The mutex comes last, so a failure here has only the two allocations to undo. *out is written
  // only on success.
  if (VkStdInitCriticalSess(&rb->rg_lock) != 0) {
    std::free(rb->data);
    std::free(rb);
    return RBE_CANT_INIT_MUTEX;
  }
  rb->capacity = capacity;
  rb->size = size;
  *out = rb;
  return RBE_SUCCESS;
}

void vkringbuffer_destroy(VkRingBuffer** rb) {
  if (rb == nullptr || *rb == nullptr) return;
  // No lock is taken, since the mutex itself goes away. The caller must make sure that no thread
  // holds it or still uses the ring.
  pthread_mutex_destroy(&(*rb)->rg_lock);
  std::free((*rb)->data);
  std::free(*rb);
  *rb = nullptr;
}

int vkringbuffer_empty(VkRingBuffer* rb) {
  if (rb == nullptr) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  // Errors are negative, so a caller has to compare with 1 rather than test for non-zero.
  return is_empty(rb) ? 1 : 0;
}

int vkringbuffer_full(VkRingBuffer* rb) {
  if (rb == nullptr) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  return is_full(rb) ? 1 : 0;
}

int vkringbuffer_push(VkRingBuffer* rb, const void* element) {
  if (rb == nullptr || element == nullptr) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  if (is_full(rb)) return RBE_NO_SPACE_OR_DATA;
  std::memcpy(rb->data + rb->back, element, rb->size);
  rb->back = next_slot(rb, rb->back);
  return RBE_SUCCESS;
}

int vkringbuffer_top(VkRingBuffer* rb, void* element) {
  if (rb == nullptr || element == nullptr) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  if (is_empty(rb)) return RBE_NO_SPACE_OR_DATA;
  std::memcpy(element, rb->data + rb->front, rb->size);
  return RBE_SUCCESS;
}

int vkringbuffer_pop(VkRingBuffer* rb) {
  if (rb == nullptr) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  if (is_empty(rb)) return RBE_NO_SPACE_OR_DATA;
  // Only the offset moves; the old bytes stay in place until a later push overwrites them.
  rb->front = next_slot(rb, rb->front);
  return RBE_SUCCESS;
}

int vkringbuffer_resize(VkRingBuffer* rb, vku32 n_elements) {
  if (rb == nullptr) return RBE_WRONG_ARGS;
  // size can be read before locking because it never changes after init.
  vku32 capacity = storage_bytes(n_elements, rb->size);
  if (capacity == 0) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  bool empty = is_empty(rb);
  // Shrinking would have to drop or reorder held elements.
  if (!empty && capacity <= rb->capacity) return RBE_WRONG_ARGS;
  // When realloc fails, the old block remains valid and no field has been changed, so the ring
  // goes on working with its elements.
  auto* data = static_cast<vku8*>(std::realloc(rb->data, capacity));
  if (data == nullptr) return RBE_NO_MEMORY;
  vku32 old_capacity = rb->capacity;
  rb->data = data;
  rb->capacity = capacity;
  // Only an empty ring gets here. Its offsets must be reset because they could lie beyond the
  // smaller storage.
  if (capacity <= old_capacity) {
    std::memset(rb->data, 0, capacity);
    rb->front = rb->back = 0;
    return RBE_SUCCESS;
  }
  std::memset(rb->data + old_capacity, 0, capacity - old_capacity);
  // With back behind front the data wraps around the old end and must be joined up again.
  // Otherwise it is already contiguous and the new room simply follows it.
  if (rb->back < rb->front) unwrap_after_growth(rb, old_capacity, capacity - old_capacity);
  return RBE_SUCCESS;
}

int vkringbuffer_lock(VkRingBuffer* rb) {
  if (rb == nullptr) return RBE_WRONG_ARGS;
  // The mutex is recursive, so the holder can call the other operations in between. Each
  // successful lock needs its own unlock.
  return pthread_mutex_lock(&rb->rg_lock) == 0 ? RBE_SUCCESS : RBE_LOCK_ERROR;
}

int vkringbuffer_unlock(VkRingBuffer* rb) {
  if (rb == nullptr) return RBE_WRONG_ARGS;
  return pthread_mutex_unlock(&rb->rg_lock) == 0 ? RBE_SUCCESS : RBE_LOCK_ERROR;
}

int vkringbuffer_find(VkRingBuffer* rb, vkringbuffer_hook hook, void* userdata) {
  if (rb == nullptr || hook == nullptr || userdata == nullptr) return RBE_WRONG_ARGS;
  RingLock lock(rb);
  if (!lock.ok()) return RBE_LOCK_ERROR;
  // The hook gets a pointer into the ring's storage, not a copy, so it should not keep that
  // pointer after the lock is released.
  for (vku32 at = rb->front; at != rb->back; at = next_slot(rb, at))
    if (hook(rb->data + at, userdata) == 0) return RBE_SUCCESS;
  return RBE_NO_SPACE_OR_DATA;
}
