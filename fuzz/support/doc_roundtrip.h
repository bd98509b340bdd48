// The invariant of every record-document fuzz target: an unpack either fails
// and hands back nothing, or gives records that pack, and whose document
// unpacks and packs again to stable bytes.  Everything read goes
// back through its release function, so the leak checker sees anything a
// table's release misses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"

namespace fuzz_doc {

// The text a packer handed over, as a string (empty for no document).
inline std::string take(int rc, char* text, int len) {
  if (rc != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

// `unpack(text, len, &obj)` gives a result; `pack(obj)` the document;
// `release(&obj)`; `clear(obj)` says the object holds nothing.
template <typename Obj, typename Unpack, typename Pack, typename Release, typename Clear>
int check(const uint8_t* data, size_t size, Unpack unpack, Pack pack, Release release, Clear clear) {
  if (size > (1 << 16)) return 0;
  Obj obj{};
  if (unpack(reinterpret_cast<const char*>(data), static_cast<int>(size), &obj) != 0) {
    if (!clear(obj)) std::abort();
    return 0;
  }
  // The first document may still differ from the next (a record read from
  // nothing packs as its defaults); from the second on, the bytes repeat
  // every round, or every other round for a list read back reversed.
  std::string docs[4];
  docs[0] = pack(obj);
  release(&obj);
  for (int round = 1; round < 4; round++) {
    const std::string& prev = docs[round - 1];
    if (prev.empty()) return 0;
    Obj again{};
    if (unpack(prev.c_str(), static_cast<int>(prev.size()), &again) != 0) std::abort();
    docs[round] = pack(again);
    release(&again);
  }
  if (docs[3] != docs[1]) std::abort();
  return 0;
}

// An array and its count, for the array documents.
template <typename T>
struct Array {
  T* recs = nullptr;
  int n = 0;
};

// An array document: unpack(text, len, &recs, &n), pack(&text, &len, recs,
// n) and release(&array); a failed unpack hands out no array and count 0.
template <typename T, typename Unpack, typename Pack, typename Release>
int check_array(const uint8_t* data, size_t size, Unpack unpack, Pack pack, Release release) {
  using A = Array<T>;
  return check<A>(
      data, size, [&](const char* t, int l, A* a) { return unpack(t, l, &a->recs, &a->n); },
      [&](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = pack(&text, &len, a.recs, a.n);
        return take(rc, text, len);
      },
      release, [](const A& a) { return a.recs == nullptr && a.n == 0; });
}

// A document of one record filled in place: unpack(text, len, &rec),
// pack(&text, &len, &rec); `clear` says a failed unpack left the record
// holding nothing.
template <typename T, typename Unpack, typename Pack, typename Release, typename Clear>
int check_one(const uint8_t* data, size_t size, Unpack unpack, Pack pack, Release release, Clear clear) {
  return check<T>(
      data, size, unpack,
      [&](const T& r) {
        char* text = nullptr;
        int len = 0;
        int rc = pack(&text, &len, &r);
        return take(rc, text, len);
      },
      release, clear);
}

}  // namespace fuzz_doc
