// Member access of the record engine: numbers of every width and pointers,
// read and written through memcpy, because records such as the filter rule
// are packed and a member may not sit on its natural boundary.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>

#include "records/engine/recfield.h"

namespace rec_detail {

inline char* at(void* rec, size_t off) { return static_cast<char*>(rec) + off; }
inline const char* at(const void* rec, size_t off) { return static_cast<const char*>(rec) + off; }

template <typename T>
T load(const void* rec, size_t off) {
  T v;
  std::memcpy(&v, at(rec, off), sizeof(v));
  return v;
}

template <typename T>
void store(void* rec, size_t off, T v) {
  std::memcpy(at(rec, off), &v, sizeof(v));
}

inline bool is_int_kind(RecKind k) { return k <= RK_U64; }
inline bool is_signed_kind(RecKind k) { return k == RK_I8 || k == RK_I16 || k == RK_I32 || k == RK_I64; }

inline size_t int_size(RecKind k) {
  switch (k) {
    case RK_I8:
    case RK_U8:
      return 1;
    case RK_I16:
    case RK_U16:
      return 2;
    case RK_I32:
    case RK_U32:
    case RK_FLOAT:
      return 4;
    default:
      return 8;
  }
}

// An integer member widened to 64 bits (unsigned 64-bit members keep their
// bits).
inline vki64 load_int(const void* rec, size_t off, RecKind k) {
  switch (k) {
    case RK_I8:
      return load<vki8>(rec, off);
    case RK_U8:
      return load<vku8>(rec, off);
    case RK_I16:
      return load<vki16>(rec, off);
    case RK_U16:
      return load<vku16>(rec, off);
    case RK_I32:
      return load<vki32>(rec, off);
    case RK_U32:
      return load<vku32>(rec, off);
    default:
      return load<vki64>(rec, off);
  }
}

// Keeps only the member's width of the value, as the toolkit's reader does.
inline void store_int(void* rec, size_t off, RecKind k, vki64 v) {
  auto u = static_cast<vku64>(v);
  size_t n = int_size(k);
  for (size_t i = 0; i < n; i++) at(rec, off)[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Whether a count or length fits the member that must hold it.
inline bool int_fits(RecKind k, vki64 v) {
  if (v < 0) return false;
  switch (k) {
    case RK_I8:
      return v <= std::numeric_limits<vki8>::max();
    case RK_U8:
      return v <= std::numeric_limits<vku8>::max();
    case RK_I16:
      return v <= std::numeric_limits<vki16>::max();
    case RK_U16:
      return v <= std::numeric_limits<vku16>::max();
    case RK_I32:
      return v <= std::numeric_limits<vki32>::max();
    case RK_U32:
      return v <= std::numeric_limits<vku32>::max();
    default:
      return true;
  }
}

// The rows of a variant that apply to this record, or NULL.
inline const RecTable* pick_case(const RecVariantSpec* v, const void* rec) {
  for (; v != nullptr; v = v->otherwise) {
    vki64 sel = load_int(rec, v->sel_off, v->sel_kind);
    if (v->mask != 0) sel &= v->mask;
    for (size_t i = 0; i < v->n_cases; i++)
      if (v->cases[i].value == sel) return v->cases[i].rows;
  }
  return nullptr;
}

// Whether a row applies to this record (its presence condition).
inline bool row_applies(const RecField& f, const void* rec) {
  return f.cond_off == kRecNoOff || load_int(rec, f.cond_off, f.cond_kind) > 0;
}

}  // namespace rec_detail
