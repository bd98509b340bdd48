// Helpers for the record-document tests: the text a packer handed over, and
// the checks every written document passes (well formed for xmllint, pure
// ASCII).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "support/testroot.h"

// The document text as a string; the packer's buffer is released.
inline std::string take_doc(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

inline void expect_valid_doc(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
  for (unsigned char c : doc) {
    if (c >= 0x80) {
      ADD_FAILURE() << "not ASCII: " << doc;
      break;
    }
  }
}

inline bool has(const std::string& doc, const std::string& part) { return doc.find(part) != std::string::npos; }

// The document a packer gives for its arguments after the two outputs,
// which must give the result `want` (0: a document, or none for no input).
template <typename Pack, typename... Args>
std::string packed_with(int want, Pack pack, Args... args) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(pack(&text, &len, args...), want);
  return take_doc(text, len);
}
template <typename Pack, typename... Args>
std::string packed(Pack pack, Args... args) {
  return packed_with(0, pack, args...);
}

// The value of an XPath expression over the document, by xmllint.
inline std::string xpath(const std::string& doc, const std::string& expr) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", expr, "-"}, &out, &doc), 0) << expr << "\n" << doc;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs `attempt` with the 1st, 2nd, ... record allocation failing until it
// succeeds; `check` sees each failed attempt's result.  Returns the number
// of failed attempts.
template <typename Attempt, typename Check>
int each_allocation_failing(Attempt attempt, Check check) {
  static unsigned long fail_at = 0;
  int failures = 0;
  for (fail_at = 1; fail_at < 10000; fail_at++) {
    rec_set_alloc_hook([](unsigned long call) { return call != fail_at; });
    int rc = attempt();
    rec_set_alloc_hook(nullptr);
    if (rc == 0) break;
    check(rc);
    failures++;
  }
  return failures;
}

// An entity-name list as "[a,b,]", "[]" for a list without names, "null"
// for none.
inline std::string names_text(const char* list) {
  if (list == nullptr) return "null";
  std::string s = "[";
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) s += std::string(p) + ",";
  return s + "]";
}
