// XMLWriter: a new parserXML document for the exception-based code.  Every
// failure throws std::runtime_error with the system's (Portuguese) text.
#pragma once

#include <string>
#include <vector>

#include "runtime/xml/parserxml.h"

class XMLWriter : public parserXML {
 public:
  explicit XMLWriter(const std::string& version = "1.0");
  virtual ~XMLWriter();

  // The document as getXmlTree writes it.
  std::string getXML();
  // The root element (fails when there is one already and no prepended path).
  void insertChild(const std::string& child);
  void insertChild(const std::string& parent, const std::string& child);
  void insertChild(const std::string& parent, const std::string& child, int value);
  void insertChild(const std::string& parent, const std::string& child, const std::string& value);
  // One element per string, in order; stops at the first failure.
  void insertChild(const std::string& parent, const std::string& child, const std::vector<std::string>& values);
  // A copy of the root element of `xml` appended under the parent, unwrapped.
  void insertXMLChild(const std::string& parent, const std::string& xml);
  // A copy of an element of another document appended under the parent.
  void insertXMLChild(const std::string& parent, const xmlNode* node);

 protected:
  int error;
};
