// What every system document test checks of a written text: a complete
// document that xmllint accepts, in pure ASCII.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testroot.h"

inline std::string take_text(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  std::free(text);
  return s;
}

inline void expect_sound_doc(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
  for (unsigned char c : doc) ASSERT_LT(c, 0x80) << doc;
}

inline int doc_len(const std::string& doc) { return static_cast<int>(doc.size()); }
