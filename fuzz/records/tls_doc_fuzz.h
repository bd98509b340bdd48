// Readings for the fuzz targets of the domain-join, HTTPS and SSL documents
// (see proxy_doc_fuzz.h for the invariant they share).
#pragma once

#include <cstring>
#include <string>

#include "records/proxy_doc_fuzz.h"

// One record that the reader allocates, released with its libera_ function.
template <typename T, int (*Unpack)(const char*, int, T**), int (*Pack)(char**, int*, const T*), void (*Release)(T**)>
struct FuzzNewDoc {
  T* rec = reinterpret_cast<T*>(1);
  FuzzNewDoc() = default;
  FuzzNewDoc(const FuzzNewDoc&) = delete;
  FuzzNewDoc& operator=(const FuzzNewDoc&) = delete;
  ~FuzzNewDoc() {
    if (rec != reinterpret_cast<T*>(1)) Release(&rec);
  }
  int read(const char* text, int len) { return Unpack(text, len, &rec); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = Pack(&text, &len, rec);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return rec == nullptr; }
};

// One record of the caller's that the reader fills; after a failure it must
// be all zero.
template <typename T, int (*Unpack)(const char*, int, T*), int (*Pack)(char**, int*, const T*),
          void (*Release)(T*, int)>
struct FuzzFilledDoc {
  T rec;
  FuzzFilledDoc() { std::memset(&rec, 0x5A, sizeof rec); }
  FuzzFilledDoc(const FuzzFilledDoc&) = delete;
  FuzzFilledDoc& operator=(const FuzzFilledDoc&) = delete;
  ~FuzzFilledDoc() { Release(&rec, 0); }
  int read(const char* text, int len) { return Unpack(text, len, &rec); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = Pack(&text, &len, &rec);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const {
    static const T zero{};
    return std::memcmp(&rec, &zero, sizeof rec) == 0;
  }
};
