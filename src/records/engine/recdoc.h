// The document the record engine works on: the XML toolkit's parserXML, with
// the few conveniences the engine needs on top (the system's 64-bit types,
// Base64 read into a vector of bytes).  Results are the toolkit's codes,
// which every pack and unpack operation passes on unchanged.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/types/vktypes.h"
#include "runtime/xml/parserxml.h"

enum RecXmlError {
  REC_OK = parserXML::OK,
  REC_PARSE_ERROR = parserXML::PARSE_ERROR,
  REC_INVALID_PARAMETER = parserXML::INVALID_PARAMETER,
  REC_OUT_OF_MEMORY = parserXML::OUT_OF_MEMORY,
  REC_XPATH_NOT_FOUND = parserXML::XPATH_NOT_FOUND,
  REC_NAME_NOT_FOUND = parserXML::NAME_NOT_FOUND,
  REC_ATTRIBUTE_NOT_FOUND = parserXML::ATTRIBUTE_NOT_FOUND,
  REC_INVALID_DEEP = parserXML::INVALID_DEEP,
  REC_ENCODING_CONVERSION_ERROR = parserXML::ENCODING_CONVERSION_ERROR,
  REC_NULL_POINTER = parserXML::NULL_POINTER
};

class RecDoc : public parserXML {
 public:
  // A new, empty document of version "1.0"; *err receives 0 or -4.
  explicit RecDoc(int* err) : parserXML(err, "1.0") {}
  // Parses `len` bytes of document text; *err receives 0, -2 or -3.
  RecDoc(const char* text, int len, int* err);
  // The parser's message when the last document this thread parsed was not
  // well formed; NULL after a parse that succeeded.
  static const char* lastParseMessage();

  using parserXML::getTAGValue;
  using parserXML::insertChild;
  int insertChild(const char* parent, const char* name, vki64 value) {
    return parserXML::insertChild(parent, name, static_cast<long long>(value));
  }
  int insertChild(const char* parent, const char* name, vku64 value) {
    return parserXML::insertChild(parent, name, static_cast<unsigned long long>(value));
  }
  // The document indented, one element per line: the root's own empty text,
  // which keeps the toolkit's text on one line, is dropped first.
  int getXmlTreeIndented(char** text, int* len);
  // The decoded bytes of a Base64 element (an empty element gives none).
  int getTAGBytes(const char* path, std::vector<vku8>* out, int depth = 0);
  // Inserts text that is already UTF-8, escaped as every text is (control
  // bytes other than the line feed as spaces; the same limit of the escaped
  // form) but not converted again.  -3 when the text is not UTF-8 or holds
  // a character XML cannot carry.
  int insertUtf8Child(const char* parent, const char* name, const char* utf8);
};
