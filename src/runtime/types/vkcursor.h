// Checked reading of wire and file records: a cursor over (pointer, bytes
// left) whose every get fails cleanly when the bytes are not there, so no
// parser indexes a raw buffer with a length that came from outside.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/types/vktypes.h"

class VkCursor {
 public:
  VkCursor(const void* p, size_t left) : p_(static_cast<const vku8*>(p)), left_(left) {}
  bool get_u32(vku32* v) { return get_bytes(v, sizeof *v); }
  bool get_i32(vki32* v) { return get_bytes(v, sizeof *v); }
  bool get_bytes(void* out, size_t n) {
    if (n > left_) return false;
    if (n != 0) std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool get_vec(std::vector<vku8>* out, size_t n) {
    if (n > left_) return false;
    out->assign(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return true;
  }
  // A fixed record of plain fields, read whole or not at all.
  template <typename T>
  bool get(T* rec) {
    return get_bytes(rec, sizeof *rec);
  }
  bool skip(size_t n) {
    if (n > left_) return false;
    p_ += n;
    left_ -= n;
    return true;
  }
  // The next byte without consuming it; false at the end.
  bool peek(vku8* c) const {
    if (left_ == 0) return false;
    *c = *p_;
    return true;
  }
  // Where the next get reads (for texts read in place after a skip check).
  const vku8* data() const { return p_; }
  size_t left() const { return left_; }

 private:
  const vku8* p_;
  size_t left_;
};
