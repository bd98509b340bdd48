// Shared pieces of the mail-proxy context tests: packing a list to text,
// an unpacked list released with its own function, and the check that a
// written document is well formed (xmllint) and pure ASCII.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "records/engine/recdoc.h"
#include "support/testroot.h"

template <typename T>
std::string pack_list(int (*pack)(char**, int*, const T*), const T* first) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(pack(&text, &len, first), 0);
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

template <typename T, int (*Unpack)(const char*, int, T**), void (*Release)(T*)>
struct UnpackedList {
  T* head = nullptr;
  int rc = 0;
  explicit UnpackedList(const std::string& doc) { rc = Unpack(doc.c_str(), static_cast<int>(doc.size()), &head); }
  ~UnpackedList() { Release(head); }
  UnpackedList(const UnpackedList&) = delete;
  UnpackedList& operator=(const UnpackedList&) = delete;
};

inline void expect_valid_ascii(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
  for (char c : doc) ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << doc;
}
