// XMLReader: a parsed parserXML for the exception-based code.  Failures throw
// std::runtime_error with the system's (Portuguese) texts; values come back
// as standard strings and vectors.  Paths, iteration and the typed getters
// are parserXML's own.
#pragma once

#include <libxml/xpath.h>

#include <string>
#include <vector>

#include "runtime/xml/parserxml.h"

class XMLReader : public parserXML {
 public:
  // Parses the text (ISO-8859-1, no DTD); throws the parser's message.
  explicit XMLReader(const std::string& xml);
  // The same on a memory buffer; a null buffer throws "missing buffer parameter".
  XMLReader(const char* buffer, int length);
  virtual ~XMLReader();

  // The element's text in Latin-1 ("" when it has none).
  std::string getStringTag(const std::string& path, int index = 0);
  std::string getStringTagOr(const std::string& def, const std::string& path, int index = 0);
  // The leading decimal number of the text, as atoi reads it but clamped to
  // the int range; 0 when the text has no number.
  int getIntTag(const std::string& path, int index = 0);
  int getIntTagOr(int def, const std::string& path, int index = 0);
  // Elements of the path's last name from the first one on; 0 when the
  // absolute path names nothing.
  int getNChildren(const std::string& path);
  void getArrayTag(std::vector<std::string>& out, const std::string& path);
  std::vector<std::string> getArrayTag(const std::string& path);
  // The index-th node an XPath expression selects, serialised on its own
  // (no declaration, no formatting).
  std::string getTagInnerXML(const std::string& xpath, int index = 0);

 protected:
  // The result of a node-set expression that selects at least one node
  // (free with xmlXPathFreeObject).
  xmlXPathObjectPtr findXPath(const std::string& xpath);

  // The parsing constructor's slots (no initialisers: the base writes them).
  int error;
  const char* message;
};
