/*
 * Turns the status codes of parserXML lookups into exceptions and hands its C strings back as
 * standard ones. Both constructors parse at once and throw on a bad status, so an object that
 * exists holds a parsed document. Text goes through getStringTag, on which the integer,
 * default-value and array getters build. getTagInnerXML takes another route: findXPath evaluates
 * an expression with libxml2 and the chosen node is serialised from that result.
 */
#include "runtime/xml/xmlreader.h"

#include <libxml/xmlsave.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "runtime/xml/xmltext.h"

// The base constructor writes error and message before these members' own initialisation, so a
// default initialiser on either would overwrite the parse result.
XMLReader::XMLReader(const std::string& xml)
    : parserXML(xml.data(), static_cast<int>(xml.size()), nullptr, false, &error, &message, "1.0") {
  if (error != OK) throw std::runtime_error(message != nullptr ? message : "XML parse error");
}

XMLReader::XMLReader(const char* buffer, int length)
    : parserXML(buffer, length, nullptr, false, &error, &message, "1.0") {
  if (error != OK) throw std::runtime_error(message != nullptr ? message : "XML parse error");
}

XMLReader::~XMLReader() = default;

std::string XMLReader::getStringTag(const std::string& path, int index) {
  char* text = nullptr;
  int size = 0;
  if (getTAGString(path.c_str(), &text, &size, index) != OK)
    throw std::runtime_error("xpath ou profundidade inexistente para a tag " + path);
  // A found element without text arrives as null and gives "", not an exception.
  if (text == nullptr) return "";
  std::string s(text);
  std::free(text);
  return s;
}

// The default stands in for a failed lookup; an element that exists but is empty still gives "".
std::string XMLReader::getStringTagOr(const std::string& def, const std::string& path, int index) {
  try {
    return getStringTag(path, index);
  } catch (const std::exception&) {
    return def;
  }
}

int XMLReader::getIntTag(const std::string& path, int index) {
  std::string text = getStringTag(path, index);
  long long v = 0;
  // Text such as "abc" gives 0 here, so getIntTagOr returns its default for a failed lookup but
  // not for text without a number.
  if (!vkxml::scan_lld(text.c_str(), &v)) return 0;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

int XMLReader::getIntTagOr(int def, const std::string& path, int index) {
  try {
    return getIntTag(path, index);
  } catch (const std::exception&) {
    return def;
  }
}

int XMLReader::getNChildren(const std::string& path) {
  int n = getQtdeNodeChild(path.c_str());
  // Tested ahead of the general error check, so that a path naming nothing counts as zero children
  // instead of throwing.
  if (n == XPATH_NOT_FOUND) return 0;
  if (n < 0) throw std::runtime_error("tag <" + path + "> nao encontrada");
  return n;
}

// Appends to out without clearing it; if a lookup throws midway, the strings already added stay.
void XMLReader::getArrayTag(std::vector<std::string>& out, const std::string& path) {
  int n = getNChildren(path);
  for (int i = 0; i < n; ++i) out.push_back(getStringTag(path, i));
}

std::vector<std::string> XMLReader::getArrayTag(const std::string& path) {
  std::vector<std::string> out;
  getArrayTag(out, path);
  return out;
}

xmlXPathObjectPtr XMLReader::findXPath(const std::string& xpath) {
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc()), &xmlXPathFreeContext);
  if (!ctx) throw std::runtime_error("falha ao alocar contexto XML");
  // Relative expressions start at the document node, as absolute ones do.
  ctx->node = reinterpret_cast<xmlNodePtr>(doc());
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get());
  if (obj == nullptr || obj->type != XPATH_NODESET || obj->nodesetval == nullptr || obj->nodesetval->nodeNr == 0) {
    // Freeing accepts null, so one call serves both a failed evaluation and an empty or non-node
    // result.
    xmlXPathFreeObject(obj);
    throw std::runtime_error("tag inexistente: " + xpath);
  }
  return obj;
}

std::string XMLReader::getTagInnerXML(const std::string& xpath, int index) {
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> obj(findXPath(xpath), &xmlXPathFreeObject);
  // findXPath has already ruled out a null or empty node set, so the index is the one thing left
  // to check.
  if (index < 0 || index >= obj->nodesetval->nodeNr)
    throw std::runtime_error("profundidade inexistente para a tag " + xpath);
  xmlNodePtr node = obj->nodesetval->nodeTab[index];
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), &xmlBufferFree);
  // A namespace entry of a node set is not a node and cannot be written.
  if (!buf || node == nullptr || node->type == XML_NAMESPACE_DECL)
    throw std::runtime_error("falha ao escrever chunk para buffer");
  // Written like the whole document: characters outside ASCII as character
  // references, so the chunk means the same when a reader takes it as
  // ISO-8859-1 (xmlNodeDump would write raw UTF-8).
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buf.get(), nullptr, XML_SAVE_NO_DECL);
  bool written = save != nullptr && xmlSaveTree(save, node) >= 0;
  // Closing flushes the pending output into buf, so it must come before the buffer is read, and
  // its failure counts as a write failure.
  if (save != nullptr && xmlSaveClose(save) < 0) written = false;
  if (!written) throw std::runtime_error("falha ao escrever chunk para buffer");
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                     static_cast<size_t>(xmlBufferLength(buf.get())));
}
