// A checked reader over a received or loaded buffer: (pointer, bytes left).
//
// Wire and file records are read only through it, so no code indexes a raw
// buffer with a length that came from outside: every get either takes all of
// its bytes or fails, consuming nothing, and leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/types/vktypes.h"

class VkCursor {
 public:
  VkCursor(const void* p, size_t left) : p_(static_cast<const vku8*>(p)), left_(p != nullptr ? left : 0) {}

  // Numbers in the machine's order, as the records that hold them.
  bool get_u8(vku8* v) { return get_bytes(v, sizeof *v); }
  bool get_u16(vku16* v) { return get_bytes(v, sizeof *v); }
  bool get_u32(vku32* v) { return get_bytes(v, sizeof *v); }
  bool get_i32(vki32* v) { return get_bytes(v, sizeof *v); }

  // `n` bytes into `out` (a fixed-layout record or field).
  bool get_bytes(void* out, size_t n) {
    if (n > left_) return false;
    if (n != 0) std::memcpy(out, p_, n);
    advance(n);
    return true;
  }
  // A fixed record of plain fields, read whole or not at all.
  template <typename T>
  bool get(T* rec) {
    return get_bytes(rec, sizeof *rec);
  }
  bool get_vec(std::vector<vku8>* out, size_t n) {
    if (n > left_) return false;
    out->assign(p_, p_ + n);
    advance(n);
    return true;
  }
  bool skip(size_t n) {
    if (n > left_) return false;
    advance(n);
    return true;
  }
  // The next byte without consuming it; false at the end.
  bool peek(vku8* c) const {
    if (left_ == 0) return false;
    *c = *p_;
    return true;
  }

  const vku8* data() const { return p_; }
  size_t left() const { return left_; }

 private:
  void advance(size_t n) {
    p_ += n;
    left_ -= n;
  }

  const vku8* p_;
  size_t left_;
};
