// XmlHelperStl: stateless helpers on plain libxml2 documents and nodes, for
// the code that works with node pointers and real XPath expressions (the URL
// category lists, the message catalogue, the VPN server profiles).
//
// Texts cross the interface in Latin-1 and are stored as UTF-8; the caller
// owns every document, XPath result and buffer it receives.  Nothing here
// throws; a null document, node or name gives a null node, an empty string
// or no action.  The builders take only ASCII XML names without a colon
// (for elements, attributes and the steps of a path they create): any other
// name gives a null node and leaves the document as it was.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <string>

class XmlHelperStl {
 public:
  // Result codes of the two array converters below.  They are not
  // parserXML::Error codes: these converters have no length limit and hand
  // back new[] arrays.
  enum ConvResult {
    CONV_OK = 0,
    CONV_NULL_ARGUMENT = 1,
    CONV_NO_MEMORY = 2,
    CONV_FAILED = 3,
  };

  // ---- finding and reading
  // The XPath result when the expression selects at least one node; null
  // without root element, for no node, a non-node-set or invalid expression.
  // Free with _xmlXPathFreeObject.
  static xmlXPathObjectPtr getXPathNodeSet(xmlDocPtr doc, const char* xpath);
  // The first selected node's text, references decoded to Latin-1 bytes.
  static std::string getXPathNodeText(xmlDocPtr doc, const char* xpath);
  static xmlNodePtr getFirstChild(xmlNodePtr parent, const char* name);
  static xmlNodePtr getNextSibling(xmlNodePtr node, const char* name);
  // The node's text in Latin-1, or in UTF-8 when it holds a character above U+00FF.
  static std::string getText(xmlDocPtr doc, xmlNodePtr node);
  static std::string getFirstChildText(xmlDocPtr doc, xmlNodePtr parent, const char* name);
  static std::string getNextSiblingText(xmlDocPtr doc, xmlNodePtr node, const char* name);
  // The attribute's value as stored (UTF-8).
  static std::string getAttrValue(xmlNodePtr node, const char* name);
  // The node's Base64 text decoded into a malloc'd buffer (free with free).
  static unsigned char* getBase64Text(xmlDocPtr doc, xmlNodePtr node, size_t* size);

  // ---- building and changing
  // A child element `name` of the element `xpath` designates (the last node
  // selected; when none, the expression is taken as a plain path and created).
  static xmlNodePtr insertXPathNode(xmlDocPtr doc, const char* xpath, const char* name, bool isUnique);
  static xmlNodePtr insertNode(xmlNodePtr parent, const char* name, bool isUnique);
  static xmlNodePtr insertXPathNodeText(xmlDocPtr doc, const char* xpath, const char* name, const char* text,
                                        bool isUnique);
  static xmlNodePtr insertNodeText(xmlNodePtr parent, const char* name, const char* text, bool isUnique);
  static xmlNodePtr insertBase64NodeText(xmlNodePtr parent, const char* name, const unsigned char* bytes, size_t length,
                                         bool isUnique);
  static xmlAttrPtr setAttrValue(xmlNodePtr node, const char* name, const char* value);
  static void deleteXPath(xmlDocPtr doc, const char* xpath);
  static void deleteNode(xmlNodePtr node, const char* name);

  // ---- documents, conversion, output
  // Parsed as ISO-8859-1 whatever the declaration names; null when not well formed.
  static xmlDocPtr createDocFromMemData(const char* buffer, int length);
  static xmlDocPtr createDocFromFile(const char* fileName);
  // Latin-1 to UTF-8 into a new[] array of 2 * length + 1 bytes (free with delete[]).
  static ConvResult latin1ToUTF8(const char* in, char** out);
  // UTF-8 to Latin-1 into a new[] array of length + 1 bytes; CONV_FAILED for
  // a character above U+00FF.
  static ConvResult UTF8Tolatin1(const char* in, char** out);

  // `value` as an XPath string literal standing for exactly that text, for
  // callers that put outside text into an expression.
  static std::string xpathStringLiteral(const std::string& value);

  // ---- libxml2 itself
  static xmlDocPtr _xmlNewDoc(const char* version);
  static void _xmlFreeDoc(xmlDocPtr doc);
  static void _xmlFree(void* p);
  static void _xmlXPathFreeObject(xmlXPathObjectPtr obj);
  static void _xmlBufferFree(xmlBufferPtr buf);
  static void _xmlDocDumpMemory(xmlDocPtr doc, xmlChar** text, int* length);
  static int _xmlSaveFormatFile(const char* fileName, xmlDocPtr doc, int format);
  static xmlBufferPtr _xmlBufferCreate();
  static int _xmlNodeDump(xmlBufferPtr buf, xmlDocPtr doc, xmlNodePtr node, int level, int format);
  static xmlNodePtr _xmlDocGetRootElement(xmlDocPtr doc);
};
