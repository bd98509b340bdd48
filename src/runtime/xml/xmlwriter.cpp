/*
 * Builds an XML document through parserXML's insert calls and turns a status other than OK into an
 * exception. The constructor creates the document, the insertChild and insertXMLChild overloads
 * add to it by parent path, and getXML returns the text.
 */
#include "runtime/xml/xmlwriter.h"

#include <stdexcept>

namespace {

[[noreturn]] void failInsert(const std::string& child, const std::string& parent) {
  throw std::runtime_error("erro ao inserir no' <" + child + "> como filho de " + parent);
}

}  // namespace

// As the base constructor fills error before the member's own initialisation, error must stay
// without an initialiser.
XMLWriter::XMLWriter(const std::string& version) : parserXML(&error, version.c_str()) {
  if (error != OK) throw std::runtime_error("Erro ao instanciar parserXML");
}

XMLWriter::~XMLWriter() = default;

std::string XMLWriter::getXML() {
  char* text = nullptr;
  int size = 0;
  if (getXmlTree(&text, &size) != OK) throw std::runtime_error("erro ao obter XML");
  // The text is copied by its reported size before _xmlFree releases the parser's buffer.
  std::string xml(text, static_cast<size_t>(size));
  _xmlFree(text);
  return xml;
}

void XMLWriter::insertChild(const std::string& child) {
  // The parserXML:: qualifier is needed because the overloads declared in this class hide the
  // base's; the null parent asks for a root element.
  if (parserXML::insertChild(nullptr, child.c_str(), "") != OK)
    throw std::runtime_error("erro ao inserir no' <" + child + ">");
}

void XMLWriter::insertChild(const std::string& parent, const std::string& child) {
  if (parserXML::insertChild(parent.c_str(), child.c_str(), "") != OK)
    throw std::runtime_error("erro ao inserir no' <" + child + "> como filho de <" + parent + ">");
}

void XMLWriter::insertChild(const std::string& parent, const std::string& child, int value) {
  if (parserXML::insertChild(parent.c_str(), child.c_str(), value) != OK) failInsert(child, parent);
}

void XMLWriter::insertChild(const std::string& parent, const std::string& child, const std::string& value) {
  if (parserXML::insertChild(parent.c_str(), child.c_str(), value.c_str()) != OK) failInsert(child, parent);
}

// An empty vector inserts nothing. When one value fails, the elements inserted before it remain in
// the document.
void XMLWriter::insertChild(const std::string& parent, const std::string& child,
                            const std::vector<std::string>& values) {
  for (const std::string& v : values) insertChild(parent, child, v);
}

void XMLWriter::insertXMLChild(const std::string& parent, const xmlNode* node) {
  if (insertNodeCopy(parent.c_str(), node) != OK)
    throw std::runtime_error("erro ao inserir XML como filho de " + parent);
}

void XMLWriter::insertXMLChild(const std::string& parent, const std::string& xml) {
  if (insertXMLChunk(parent.c_str(), xml.data(), static_cast<int>(xml.size())) != OK)
    throw std::runtime_error("erro ao inserir XML '" + xml + "' como filho de " + parent);
}
