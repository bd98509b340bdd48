// Checks shared by the proxy document tests (beside those of every record
// document in support/docfixtures.h): documents queried with XPath.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "support/docfixtures.h"
#include "support/testroot.h"

// One reading of a linked-list document, released with its libera_ function
// (which must leave the head NULL).
template <typename T, int (*Unpack)(const char*, int, T**), void (*Release)(T**)>
struct ListReading {
  T* head = reinterpret_cast<T*>(1);
  int rc = 0;
  ListReading(const char* text, int len) { rc = Unpack(text, len, &head); }
  explicit ListReading(const std::string& doc) : ListReading(doc.c_str(), static_cast<int>(doc.size())) {}
  ~ListReading() {
    Release(&head);
    EXPECT_EQ(head, nullptr);
  }
  ListReading(const ListReading&) = delete;
  ListReading& operator=(const ListReading&) = delete;
};

// The document of a list, which must pack.
template <typename T>
std::string pack_list(int (*pack)(char**, int*, const T*), const T* first) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(pack(&text, &len, first), 0);
  return take_doc(text, len);
}

// Makes the n-th record allocation from now on fail, while it lives.
class AllocFailure {
 public:
  explicit AllocFailure(unsigned long n) {
    fail_at() = n;
    rec_set_alloc_hook(hook);
  }
  ~AllocFailure() { rec_set_alloc_hook(nullptr); }
  AllocFailure(const AllocFailure&) = delete;
  AllocFailure& operator=(const AllocFailure&) = delete;

 private:
  static unsigned long& fail_at() {
    static unsigned long n = 0;
    return n;
  }
  static bool hook(unsigned long call) { return call != fail_at(); }
};
