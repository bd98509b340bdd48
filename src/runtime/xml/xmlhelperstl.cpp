/*
 * Reads, builds and deletes parts of libxml2 trees, with XPath expressions or node pointers saying
 * where. XPath calls go through one evaluator that gives either a non-empty node set or null, and
 * the XPath inserters first settle on a parent and then use the same functions as the node
 * inserters. The tree holds UTF-8: element text is converted from Latin-1 on the way in and back
 * on the way out, while attribute values pass through unchanged. Returned nodes belong to their
 * document; returned documents, XPath results and buffers belong to the caller.
 */
#include "runtime/xml/xmlhelperstl.h"

#include <libxml/encoding.h>
#include <libxml/xpathInternals.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "runtime/text/strhelperstl.h"
#include "runtime/text/vkbase64.h"
#include "runtime/xml/xmlparse.h"
#include "runtime/xml/xmltext.h"

namespace {

struct FreeXml {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, FreeXml>;
using XPathResult = std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>;

bool isEmpty(const char* s) { return s == nullptr || *s == '\0'; }

// Names are handed to libxml2, which writes whatever it is given: "a b" or
// "item[2]" would make a document that no reader accepts.
bool isName(const char* s) { return vkxml::is_xml_name(s); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character reference of one byte at `s` ("&#xE9;", "&#13;"): its value,
// or -1; *len receives the reference's length.
int byteReference(const char* s, size_t* len) {
  // Each test needs the one before it to succeed, so the reads never run past the end of a short
  // string.
  if (s[0] != '&' || s[1] != '#') return -1;
  bool hex = s[2] == 'x' || s[2] == 'X';
  size_t i = hex ? 3 : 2;
  int value = 0, digits = 0;
  // At most two hex or three decimal digits are read. "&#xE9;" gives 14 * 16 + 9 = 233 with length
  // 6. "&#x20AC;" has a digit where ";" is expected and gives -1, and so does "&#300;", being over
  // 255.
  for (; digits < (hex ? 2 : 3); ++i, ++digits) {
    int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + d;
  }
  if (digits == 0 || s[i] != ';' || value > 0xFF) return -1;
  *len = i + 1;
  return value;
}

// The escaped form of a node's children back to bytes: the markup
// references and the one-byte character references; anything else stays.
std::string decodeEscaped(const char* s) {
  static const struct {
    const char* ref;
    char c;
  } kNamed[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  while (*s != '\0') {
    if (*s != '&') {
      out.push_back(*s++);
      continue;
    }
    size_t len = 0;
    int byte = byteReference(s, &len);
    // Tried only while no byte has been found. A decoded reference is not scanned again, so
    // "&amp;lt;" becomes "&lt;" and not "<".
    for (const auto& n : kNamed)
      if (byte < 0 && std::strncmp(s, n.ref, std::strlen(n.ref)) == 0) {
        byte = static_cast<unsigned char>(n.c);
        len = std::strlen(n.ref);
      }
    if (byte < 0) {
      // An "&" that starts no known reference is copied alone, and the text after it goes through
      // the loop as usual.
      out.push_back(*s++);
    } else {
      out.push_back(static_cast<char>(byte));
      s += len;
    }
  }
  return out;
}

// Runs an XPath expression and returns its node set, or null when there is nothing to work on.
// Expressions that give a number, string or boolean, such as "count(//a)", also end as null, so
// callers may use nodeTab[0] without checking the count.
XPathResult evaluate(xmlDocPtr doc, const char* xpath) {
  XPathResult none(nullptr, &xmlXPathFreeObject);
  if (doc == nullptr || xpath == nullptr || xmlDocGetRootElement(doc) == nullptr) return none;
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc), &xmlXPathFreeContext);
  if (!ctx) return none;
  XPathResult obj(xmlXPathEvalExpression(BAD_CAST xpath, ctx.get()), &xmlXPathFreeObject);
  if (!obj || obj->type != XPATH_NODESET || obj->nodesetval == nullptr || obj->nodesetval->nodeNr == 0) return none;
  return obj;
}

// Replaces the element's content by literal text (no reference parsing).
void replaceText(xmlNodePtr node, const char* utf8) {
  // xmlNodeSetContent would parse references in a text, so it only empties the node here, child
  // elements included. xmlNodeAddContent then adds the characters literally, and "a&b" stays
  // "a&b".
  xmlNodeSetContent(node, nullptr);
  xmlNodeAddContent(node, BAD_CAST utf8);
}

// The Latin-1 text as UTF-8; the text itself when it cannot be converted.
std::string toUtf8(const char* latin1) {
  char* converted = nullptr;
  if (XmlHelperStl::latin1ToUTF8(latin1, &converted) != XmlHelperStl::CONV_OK) return latin1;
  std::string s(converted);
  // The converter allocates with new[], so delete[] has to match it.
  delete[] converted;
  return s;
}

// The parent for the XPath inserters: the last selected node, or the plain
// path created from the root; null when neither gives an element.
xmlNodePtr placeParent(xmlDocPtr doc, const char* xpath, const char* name, bool* rootOnly) {
  *rootOnly = false;
  // When the expression selects something, the last node of the result decides. If that is not an
  // element, the answer is null and no path is created.
  if (XPathResult sel = evaluate(doc, xpath)) {
    xmlNodePtr last = sel->nodesetval->nodeTab[sel->nodesetval->nodeNr - 1];
    // Only an element can take a child element: a document, attribute, text
    // or namespace node would be corrupted by one.
    return last != nullptr && last->type == XML_ELEMENT_NODE ? last : nullptr;
  }
  std::list<std::string> pieces = StrHelperStl::strsplit("/", xpath);
  // An expression that selected nothing and is no plain path creates nothing.
  for (const std::string& piece : pieces)
    if (!isName(piece.c_str())) return nullptr;
  xmlNodePtr cur = xmlDocGetRootElement(doc);
  // With no root yet, the first piece becomes the root. If the path has no pieces, `name` itself
  // becomes the root, and *rootOnly tells the caller not to add it again as a child.
  if (cur == nullptr) {
    *rootOnly = pieces.empty();
    cur = xmlNewDocNode(doc, nullptr, BAD_CAST(pieces.empty() ? name : pieces.front().c_str()), nullptr);
    if (cur == nullptr) return nullptr;
    xmlDocSetRootElement(doc, cur);
  }
  // The first piece stands for the root, existing or just made, so the walk begins with the
  // second.
  if (!pieces.empty()) pieces.pop_front();
  for (const std::string& piece : pieces) {
    // Existing children are reused and missing ones created: for "a/b/c" where "b" exists under
    // the root, only "c" is new.
    xmlNodePtr next = XmlHelperStl::getFirstChild(cur, piece.c_str());
    if (next == nullptr) next = xmlNewChild(cur, nullptr, BAD_CAST piece.c_str(), nullptr);
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

}  // namespace

// ------------------------------------------------------------------ reading

xmlXPathObjectPtr XmlHelperStl::getXPathNodeSet(xmlDocPtr doc, const char* xpath) {
  // The caller frees the result with _xmlXPathFreeObject. The nodes in it still belong to the
  // document.
  return evaluate(doc, xpath).release();
}

std::string XmlHelperStl::getXPathNodeText(xmlDocPtr doc, const char* xpath) {
  XPathResult sel = evaluate(doc, xpath);
  if (!sel) return "";
  xmlNodePtr node = sel->nodesetval->nodeTab[0];
  // A namespace entry in a node set is really an xmlNs behind a node pointer. It has no children
  // field, so it must not be read as a node.
  if (node == nullptr || node->type == XML_NAMESPACE_DECL) return "";
  // The 0 asks for the text with references left in escaped form, which decodeEscaped then turns
  // back into bytes.
  XmlText escaped(xmlNodeListGetString(doc, node->children, 0));
  return escaped ? decodeEscaped(reinterpret_cast<const char*>(escaped.get())) : "";
}

// Looks at direct children only and compares the name without its namespace. Together with
// getNextSibling it walks all children of one name: take the first child, then pass each result
// back in until null comes.
xmlNodePtr XmlHelperStl::getFirstChild(xmlNodePtr parent, const char* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next)
    if (xmlStrEqual(c->name, BAD_CAST name)) return c;
  return nullptr;
}

xmlNodePtr XmlHelperStl::getNextSibling(xmlNodePtr node, const char* name) {
  if (node == nullptr || name == nullptr) return nullptr;
  for (xmlNodePtr c = node->next; c != nullptr; c = c->next)
    if (xmlStrEqual(c->name, BAD_CAST name)) return c;
  return nullptr;
}

std::string XmlHelperStl::getText(xmlDocPtr doc, xmlNodePtr node) {
  if (node == nullptr || node->type == XML_NAMESPACE_DECL) return "";
  XmlText utf8(xmlNodeListGetString(doc, node->children, 1));
  if (!utf8) return "";
  char* latin1 = nullptr;
  // Text with a character outside Latin-1, such as the euro sign U+20AC, cannot be converted and
  // is returned as UTF-8 instead.
  if (UTF8Tolatin1(reinterpret_cast<const char*>(utf8.get()), &latin1) != CONV_OK)
    return reinterpret_cast<const char*>(utf8.get());
  std::string s(latin1);
  delete[] latin1;
  return s;
}

std::string XmlHelperStl::getFirstChildText(xmlDocPtr doc, xmlNodePtr parent, const char* name) {
  // A child that is not found is null, which getText turns into "". A missing child and an empty
  // one therefore look the same to the caller.
  return getText(doc, getFirstChild(parent, name));
}

std::string XmlHelperStl::getNextSiblingText(xmlDocPtr doc, xmlNodePtr node, const char* name) {
  return getText(doc, getNextSibling(node, name));
}

// Returns the value as stored, in UTF-8, without the Latin-1 step of getText. A missing attribute
// and an empty one both give "".
std::string XmlHelperStl::getAttrValue(xmlNodePtr node, const char* name) {
  if (node == nullptr || name == nullptr || node->type != XML_ELEMENT_NODE) return "";
  XmlText value(xmlGetProp(node, BAD_CAST name));
  return value ? reinterpret_cast<const char*>(value.get()) : "";
}

unsigned char* XmlHelperStl::getBase64Text(xmlDocPtr doc, xmlNodePtr node, size_t* size) {
  if (size != nullptr) *size = 0;
  std::string text = getText(doc, node);
  // The size pointer is required: without it the result is null even if the node holds data.
  if (text.empty() || size == nullptr) return nullptr;
  unsigned char* out = nullptr;
  if (VkBase64Decode(text.c_str(), &out, size) != 1) return nullptr;
  // The buffer comes from the Base64 decoder and is released with std::free.
  return out;
}

// ----------------------------------------------------------------- building

xmlNodePtr XmlHelperStl::insertNode(xmlNodePtr parent, const char* name, bool isUnique) {
  if (parent == nullptr || !isName(name)) return nullptr;
  // With isUnique the first child of that name is returned as it is, and a new one is made only
  // when there is none.
  if (isUnique)
    if (xmlNodePtr existing = getFirstChild(parent, name)) return existing;
  return xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
}

xmlNodePtr XmlHelperStl::insertNodeText(xmlNodePtr parent, const char* name, const char* text, bool isUnique) {
  if (parent == nullptr || !isName(name)) return nullptr;
  // An empty text falls back to insertNode, so an existing unique child keeps the text it had.
  if (isEmpty(text)) return insertNode(parent, name, isUnique);
  std::string utf8 = toUtf8(text);
  if (isUnique)
    if (xmlNodePtr existing = getFirstChild(parent, name)) {
      replaceText(existing, utf8.c_str());
      return existing;
    }
  // xmlNewTextChild takes the text literally, whereas xmlNewChild would read "&" as the start of a
  // reference.
  return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST utf8.c_str());
}

xmlNodePtr XmlHelperStl::insertBase64NodeText(xmlNodePtr parent, const char* name, const unsigned char* bytes,
                                              size_t length, bool isUnique) {
  if (parent == nullptr || !isName(name)) return nullptr;
  // The length alone decides, so `bytes` is not looked at when it is 0.
  if (length == 0) return insertNode(parent, name, isUnique);
  char* text = nullptr;
  if (VkBase64Encode(bytes, length, &text) != 1 || text == nullptr) return nullptr;
  std::unique_ptr<char, decltype(&std::free)> hold(text, &std::free);
  return insertNodeText(parent, name, text, isUnique);  // Base64 is ASCII: no conversion happens
}

xmlNodePtr XmlHelperStl::insertXPathNode(xmlDocPtr doc, const char* xpath, const char* name, bool isUnique) {
  if (doc == nullptr || xpath == nullptr || !isName(name)) return nullptr;
  bool rootOnly = false;
  xmlNodePtr parent = placeParent(doc, xpath, name, &rootOnly);
  // The new root is already the requested node; inserting again would put a second one of the same
  // name inside it.
  if (rootOnly) return parent;
  // When no parent was found this passes null on, and insertNode answers with null.
  return insertNode(parent, name, isUnique);
}

xmlNodePtr XmlHelperStl::insertXPathNodeText(xmlDocPtr doc, const char* xpath, const char* name, const char* text,
                                             bool isUnique) {
  if (doc == nullptr || xpath == nullptr || !isName(name)) return nullptr;
  bool rootOnly = false;
  xmlNodePtr parent = placeParent(doc, xpath, name, &rootOnly);
  if (rootOnly) return parent;
  return insertNodeText(parent, name, text, isUnique);
}

xmlAttrPtr XmlHelperStl::setAttrValue(xmlNodePtr node, const char* name, const char* value) {
  // An empty value returns null before anything is removed, so an attribute already there keeps
  // its value.
  if (node == nullptr || node->type != XML_ELEMENT_NODE || !isName(name) || isEmpty(value)) return nullptr;
  // xmlNewProp does not look for an attribute of the same name, so the old one has to go first or
  // the element would carry two.
  xmlUnsetProp(node, BAD_CAST name);
  return xmlNewProp(node, BAD_CAST name, BAD_CAST value);
}

void XmlHelperStl::deleteXPath(xmlDocPtr doc, const char* xpath) {
  XPathResult sel = evaluate(doc, xpath);
  if (!sel) return;
  xmlNodeSetPtr set = sel->nodesetval;
  // A set makes the ancestor test below a quick lookup for each step up the tree.
  std::unordered_set<xmlNodePtr> chosen(set->nodeTab, set->nodeTab + set->nodeNr);
  // Only the outermost selected nodes are freed: the ones inside go with them.
  std::vector<xmlNodePtr> outermost;
  for (int i = 0; i < set->nodeNr; ++i) {
    xmlNodePtr n = set->nodeTab[i];
    // Namespace entries are not tree nodes, and the document node is not for this call to free.
    if (n == nullptr || n->type == XML_NAMESPACE_DECL || n->type == XML_DOCUMENT_NODE) continue;
    bool inside = false;
    // Climbs from the node towards the top until it meets another selected node. For "//a | //a/b"
    // a "b" inside a chosen "a" is left out, because freeing "a" frees it as well.
    for (xmlNodePtr up = n->parent; up != nullptr && !inside; up = up->parent) inside = chosen.count(up) > 0;
    if (!inside) outermost.push_back(n);
  }
  for (xmlNodePtr n : outermost) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
}

void XmlHelperStl::deleteNode(xmlNodePtr node, const char* /*name: not used*/) {
  if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_DOCUMENT_NODE) return;
  // xmlFreeNode does not detach the node from its neighbours, so it is unlinked first. The whole
  // subtree goes, and pointers into it are invalid afterwards.
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

// ---------------------------------------------------- documents, conversion

xmlDocPtr XmlHelperStl::createDocFromMemData(const char* buffer, int length) {
  return vkxml::parse_latin1(buffer, length, false);
}

// The final true makes the first argument a file name instead of a buffer, so the length is not
// used and 0 is passed.
xmlDocPtr XmlHelperStl::createDocFromFile(const char* fileName) { return vkxml::parse_latin1(fileName, 0, true); }

// One of libxml2's two converters into a new[] array of `factor` times the
// input's length plus one byte.
static XmlHelperStl::ConvResult convertToArray(const char* in, char** out, size_t factor,
                                               int (*convert)(unsigned char*, int*, const unsigned char*, int*)) {
  if (in == nullptr || out == nullptr) return XmlHelperStl::CONV_NULL_ARGUMENT;
  size_t len = std::strlen(in);
  // libxml2 counts in int, and this limit keeps twice the length within it: 2 * 1073741822 =
  // 2147483644.
  if (len > static_cast<size_t>(INT32_MAX / 2 - 1)) return XmlHelperStl::CONV_FAILED;
  char* buf = new (std::nothrow) char[factor * len + 1];
  if (buf == nullptr) return XmlHelperStl::CONV_NO_MEMORY;
  int outLen = static_cast<int>(factor * len), inLen = static_cast<int>(len);
  // Both lengths are also outputs: inLen becomes the bytes consumed and outLen the bytes written.
  // Input that was only partly consumed counts as a failure, so no shortened text is returned.
  if (convert(reinterpret_cast<unsigned char*>(buf), &outLen, reinterpret_cast<const unsigned char*>(in), &inLen) < 0 ||
      inLen != static_cast<int>(len)) {
    delete[] buf;
    return XmlHelperStl::CONV_FAILED;
  }
  buf[outLen] = '\0';
  *out = buf;
  return XmlHelperStl::CONV_OK;
}

XmlHelperStl::ConvResult XmlHelperStl::latin1ToUTF8(const char* in, char** out) {
  // A Latin-1 byte becomes at most two bytes in UTF-8, such as E9 to C3 A9, hence the factor 2.
  // The caller releases the result with delete[].
  return convertToArray(in, out, 2, isolat1ToUTF8);
}

XmlHelperStl::ConvResult XmlHelperStl::UTF8Tolatin1(const char* in, char** out) {
  // Latin-1 is never longer than its UTF-8 form, so the input's length is enough. A character
  // above U+00FF gives CONV_FAILED.
  return convertToArray(in, out, 1, UTF8Toisolat1);
}

std::string XmlHelperStl::xpathStringLiteral(const std::string& value) { return vkxml::xpath_string_literal(value); }

// ----------------------------------------------------------------- libxml2

xmlDocPtr XmlHelperStl::_xmlNewDoc(const char* version) {
  // Runs before the document is made, since a caller may start here without having parsed
  // anything.
  vkxml::ensure_libxml();
  return xmlNewDoc(BAD_CAST version);
}
void XmlHelperStl::_xmlFreeDoc(xmlDocPtr doc) { xmlFreeDoc(doc); }
void XmlHelperStl::_xmlFree(void* p) {
  if (p != nullptr) xmlFree(p);
}
void XmlHelperStl::_xmlXPathFreeObject(xmlXPathObjectPtr obj) { xmlXPathFreeObject(obj); }
void XmlHelperStl::_xmlBufferFree(xmlBufferPtr buf) { xmlBufferFree(buf); }
// The text is allocated by libxml2, so the caller releases it with _xmlFree and not with free or
// delete.
void XmlHelperStl::_xmlDocDumpMemory(xmlDocPtr doc, xmlChar** text, int* length) {
  xmlDocDumpMemory(doc, text, length);
}
int XmlHelperStl::_xmlSaveFormatFile(const char* fileName, xmlDocPtr doc, int format) {
  return xmlSaveFormatFile(fileName, doc, format);
}
// The caller owns the buffer: create it, fill it with _xmlNodeDump, then release it with
// _xmlBufferFree.
xmlBufferPtr XmlHelperStl::_xmlBufferCreate() { return xmlBufferCreate(); }
int XmlHelperStl::_xmlNodeDump(xmlBufferPtr buf, xmlDocPtr doc, xmlNodePtr node, int level, int format) {
  return xmlNodeDump(buf, doc, node, level, format);
}
// The root stays part of the document and must not be freed separately while the document is in
// use.
xmlNodePtr XmlHelperStl::_xmlDocGetRootElement(xmlDocPtr doc) { return xmlDocGetRootElement(doc); }
