// Checks shared by the proxy document tests: the text a packer hands back,
// checked as XML by xmllint and as pure ASCII, and queried with XPath.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "support/testroot.h"

// The document text (empty for none), released.
inline std::string take_doc(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

// Well formed for xmllint and pure ASCII.
inline void expect_clean_doc(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
  for (unsigned char c : doc) {
    if (c >= 0x80) {
      ADD_FAILURE() << "not ASCII: " << doc;
      break;
    }
  }
}

// The value of an XPath expression over the document, by xmllint.
inline std::string xpath(const std::string& doc, const std::string& expr) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", expr, "-"}, &out, &doc), 0) << expr << "\n" << doc;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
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
