// Small helpers shared by the XML toolkit's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/xml/parserxml.h"
#include "support/testroot.h"

// The document's text (getXmlTree), or "<error N>".
inline std::string treeOf(parserXML& x) {
  char* text = nullptr;
  int size = 0;
  int rc = x.getXmlTree(&text, &size);
  if (rc != parserXML::OK) return "<error " + std::to_string(rc) + ">";
  std::string s(text, static_cast<size_t>(size));
  parserXML::_xmlFree(text);
  return s;
}

// A parsed document; fails the test when it does not parse.
inline std::unique_ptr<parserXML> parsed(const std::string& text) {
  int err = 1;
  const char* msg = nullptr;
  auto x = std::make_unique<parserXML>(text.data(), static_cast<int>(text.size()), nullptr, false, &err, &msg, "1.0");
  EXPECT_EQ(err, parserXML::OK) << (msg != nullptr ? msg : "") << " for " << text;
  return x;
}

// Exit status of xmllint with `args` over `text` on its standard input.
inline int xmllint(const std::vector<std::string>& args, const std::string& text, std::string* out = nullptr) {
  std::vector<std::string> argv{"xmllint"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-");
  return run_tool(argv, out, &text);
}

// The allocating getTAGString as a std::string ("<null>" for no text).
inline std::string textAt(parserXML& x, const char* path, int depth, int* rc) {
  char* s = nullptr;
  int size = -1;
  *rc = x.getTAGString(path, &s, &size, depth);
  if (*rc != parserXML::OK) return "<rc " + std::to_string(*rc) + ">";
  if (s == nullptr) return "<null>";
  std::string out(s);
  EXPECT_EQ(size, static_cast<int>(out.size()) + 1);
  std::free(s);
  return out;
}
