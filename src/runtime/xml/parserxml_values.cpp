// parserXML: typed inserters and getters, raw data, embedded documents,
// attributes and the text conversions.
#include <libxml/xmlsave.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/text/vkbase64.h"
#include "runtime/xml/parserxml.h"
#include "runtime/xml/xmlnodes.h"
#include "runtime/xml/xmltext.h"

namespace {

struct FreeDoc {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, FreeDoc>;
// Memory that libxml2 allocates goes back through xmlFree, and memory from std::malloc through
// FreeC below. Two deleter types keep the two allocators apart.
struct FreeXml {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, FreeXml>;
struct FreeC {
  void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeC>;
// For a node that is not yet in a tree. Once the node is attached, the tree owns it, so the holder
// has to be released at that point or the node would be freed twice.
struct FreeNode {
  void operator()(xmlNodePtr n) const { xmlFreeNode(n); }
};
using NodePtr = std::unique_ptr<xmlNode, FreeNode>;

// The element `name` that wraps an embedded document: its "xml_version"
// text and an empty "xml_data" (*data) for the document; null when any of it
// could not be made.
xmlNodePtr newWrapper(xmlDocPtr doc, const char* name, const char* version, xmlNodePtr* data) {
  // All four pieces are made before any is linked, so when one is missing the holders free the
  // others and nothing is left half built.
  NodePtr wrapper(vkxml::new_element(doc, BAD_CAST name));
  NodePtr ver(vkxml::new_element(doc, BAD_CAST "xml_version"));
  NodePtr text(vkxml::new_text(doc, version, std::strlen(version)));
  NodePtr body(vkxml::new_element(doc, BAD_CAST "xml_data"));
  if (!wrapper || !ver || !text || !body) return nullptr;
  // xmlAddChild hands the child to its new parent, which is why each holder is released in the
  // same call.
  xmlAddChild(ver.get(), text.release());
  xmlAddChild(wrapper.get(), ver.release());
  *data = body.get();
  // *data was read while the holder still had the pointer. It belongs to the wrapper's tree, so
  // the caller fills it but must not free it.
  xmlAddChild(wrapper.get(), body.release());
  return wrapper.release();
}

template <typename T>
std::string decimal(T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough.
  // std::to_chars writes no terminator; the string is cut at the returned end pointer.
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

bool inBase64Alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The Base64 text up to its end or first "=" holds only alphabet characters.
bool validBase64(const char* text) {
  // The walk stops at the first "=" and does not look at what follows. "QUI=" passes, while a
  // blank or line break before the padding fails the whole text. The empty text passes.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0 && *p != '='; ++p)
    if (!inBase64Alphabet(*p)) return false;
  return true;
}

// Copies a Latin-1 result into the caller's fixed buffer, cut and terminated.
void copyCut(const char* text, char* buffer, int size) {
  // A null text counts as empty, so an element without text gives "". The size has to be at least
  // 1, which the callers check: with 0 the subtraction below would wrap around.
  size_t n = text != nullptr ? std::strlen(text) : 0;
  // One byte is kept for the terminator: "abcdef" into a buffer of 4 becomes "abc".
  if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
  if (n > 0) std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

// ------------------------------------------------------------- conversions

int parserXML::latin1ToUTF8(const char* in, char** out) {
  if (in == nullptr || out == nullptr) return INVALID_PARAMETER;
  std::string s;
  if (!vkxml::latin1_to_stored(in, true, kMaxConvertedText, &s)) return OUT_OF_MEMORY;
  // The result is a malloc block that the caller frees with std::free. *out is written only on
  // success.
  char* buf = static_cast<char*>(std::malloc(s.size() + 1));
  if (buf == nullptr) return OUT_OF_MEMORY;
  std::memcpy(buf, s.c_str(), s.size() + 1);
  *out = buf;
  return OK;
}

// Allocates the Latin-1 form of a UTF-8 text for the caller, who frees it with std::free. *size,
// when wanted, counts the terminator too: the two bytes C3 A9 become the single byte E9 and *size
// is 2.
int parserXML::utf8ToLatin1(const char* in, char** out, int* size) {
  if (in == nullptr || out == nullptr) return INVALID_PARAMETER;
  size_t len = std::strlen(in);
  // Each Latin-1 character takes one byte and its UTF-8 form one or two, so the result is never
  // longer than the input and one extra byte holds the terminator.
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (buf == nullptr) return OUT_OF_MEMORY;
  long n = vkxml::utf8_to_latin1(reinterpret_cast<const unsigned char*>(in), len, buf);
  // A negative count means that the text could not be converted. The buffer is freed here and *out
  // stays as it was.
  if (n < 0) {
    std::free(buf);
    return ENCODING_CONVERSION_ERROR;
  }
  buf[n] = '\0';
  *out = buf;
  if (size != nullptr) *size = static_cast<int>(n + 1);
  return OK;
}

int parserXML::base64_encode(const unsigned char* data, size_t len, char** out) {
  if (out == nullptr) return INVALID_PARAMETER;
  *out = nullptr;
  // No data is not an error: the result is OK with a null *out, so callers must test the pointer
  // before using the text.
  if (data == nullptr || len == 0) return OK;
  return VkBase64Encode(data, len, out) == 1 ? OK : OUT_OF_MEMORY;
}

int parserXML::base64_decode(const char* text, unsigned char** out, size_t* len) {
  if (out == nullptr) return INVALID_PARAMETER;
  *out = nullptr;
  if (len != nullptr) *len = 0;
  if (text == nullptr || *text == '\0') return OK;
  // The alphabet is checked before decoding, so bad text gives PARSE_ERROR and a decoder failure
  // after that can be reported as lack of memory.
  if (!validBase64(text)) return PARSE_ERROR;
  size_t n = 0;
  if (VkBase64Decode(text, out, &n) != 1) return OUT_OF_MEMORY;
  // Clears everything behind the decoded bytes. For "QUI=" n is 2, so 4 + 1 - 2 = 3 bytes are
  // zeroed and the data can also be read as a terminated string.
  std::memset(*out + n, 0, std::strlen(text) + 1 - n);  // the buffer is one byte longer than the text
  if (len != nullptr) *len = n;
  return OK;
}

// Turns "attr=value" into an XPath predicate that selects on that attribute. The caller frees the
// result with std::free.
int parserXML::PrepareTAGName(const char* text, char** out) {
  if (text == nullptr || out == nullptr) return INVALID_PARAMETER;
  // The split is at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) return INVALID_PARAMETER;
  std::string name(text, eq);
  // The name must be a name: anything else would change the expression.
  if (xmlValidateName(BAD_CAST name.c_str(), 0) != 0) return INVALID_PARAMETER;
  // The value may hold quotes, so it is written through xpath_string_literal instead of being put
  // between fixed quote marks.
  std::string expr = "[@" + name + "=" + vkxml::xpath_string_literal(eq + 1) + "]";
  char* buf = static_cast<char*>(std::malloc(expr.size() + 1));
  if (buf == nullptr) return OUT_OF_MEMORY;
  std::memcpy(buf, expr.c_str(), expr.size() + 1);
  *out = buf;
  return OK;
}

// --------------------------------------------------------------- inserters

int parserXML::insertText(const char* parent, const char* name, const char* latin1) {
  if (latin1 == nullptr) return INVALID_PARAMETER;
  // The limit is that of the escaped form the document's text stands for;
  // the tree holds the characters themselves.
  if (vkxml::latin1_escaped_size(latin1) > kMaxConvertedText) return OUT_OF_MEMORY;
  std::string s;
  // The size was checked above, so this conversion gets SIZE_MAX as its limit and its result is
  // not tested.
  vkxml::latin1_to_stored(latin1, false, SIZE_MAX, &s);
  return insertChildNode(parent, name, s.data(), s.size());
}

// Stores the text without conversion. This holds for ASCII, whose bytes are the same in Latin-1
// and UTF-8; text with bytes above 0x7F has to go through insertText.
int parserXML::insertAscii(const char* parent, const char* name, const char* text, size_t len) {
  return insertChildNode(parent, name, text, len);
}

int parserXML::insertChild(const char* parent, const char* name, const char* value) {
  return insertText(parent, name, value);
}

// One overload for each integer type, so that a call with any of them matches exactly. The digits
// and the minus sign are ASCII and need no conversion.
#define VK_INSERT_DECIMAL(T)                                                  \
  int parserXML::insertChild(const char* parent, const char* name, T value) { \
    std::string s = decimal(value);                                           \
    return insertAscii(parent, name, s.data(), s.size());                     \
  }
VK_INSERT_DECIMAL(int)
VK_INSERT_DECIMAL(unsigned int)
VK_INSERT_DECIMAL(long)
VK_INSERT_DECIMAL(unsigned long)
VK_INSERT_DECIMAL(long long)
VK_INSERT_DECIMAL(unsigned long long)
#undef VK_INSERT_DECIMAL

int parserXML::insertChild(const char* parent, const char* name, double value) {
  std::string s = vkxml::format_double(value);
  return insertAscii(parent, name, s.data(), s.size());
}

// Floats have a formatter of their own instead of being widened: 0.1f as a double is about
// 0.10000000149, and those extra digits could show in the text.
int parserXML::insertChild(const char* parent, const char* name, float value) {
  std::string s = vkxml::format_float(value);
  return insertAscii(parent, name, s.data(), s.size());
}

int parserXML::insertRawChild(const char* parent, const char* name, const unsigned char* data, size_t len) {
  // Checked before encoding, so a document in a failed state does not cost a pass over the data.
  if (!m_bXMLFileOk) return PARSE_ERROR;
  // Null or empty data still goes to the inserter, with an empty text, so the call is not dropped.
  if (data == nullptr || len == 0) return insertAscii(parent, name, "", 0);
  char* text = nullptr;
  if (VkBase64Encode(data, len, &text) != 1) return OUT_OF_MEMORY;
  CText hold(text);
  return insertAscii(parent, name, text, std::strlen(text));
}

// This overload and the next only change the pointer type. Base64 works on the bit patterns, so
// the sign of the char type does not matter.
int parserXML::insertRawChild(const char* parent, const char* name, const char* data, size_t len) {
  return insertRawChild(parent, name, reinterpret_cast<const unsigned char*>(data), len);
}

int parserXML::insertRawChild(const char* parent, const char* name, const signed char* data, size_t len) {
  return insertRawChild(parent, name, reinterpret_cast<const unsigned char*>(data), len);
}

// ------------------------------------------------------ embedded documents

int parserXML::embedDocument(const char* parent, const char* name, const char* text, int len) {
  // The steps below are ordered so that the checks, the parse and the lookup come first and the
  // final document receives new nodes only near the end.
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (parent == nullptr) return INVALID_PARAMETER;
  // A null name is allowed here and selects the chunk form, in which the root goes straight under
  // the parent without a wrapper.
  if (name != nullptr && !vkxml::is_xml_name(name)) return INVALID_PARAMETER;
  bool noMemory = false;
  // The text is parsed into a document of its own, which is freed on return. That is why its nodes
  // are copied below and not moved.
  DocPtr inner(parseEmbedded(text, len, &noMemory));
  if (!inner) return noMemory ? OUT_OF_MEMORY : PARSE_ERROR;
  xmlNodePtr up = nullptr;
  if (mStack->setTopPath(parent, std::strlen(parent), &up) != 0 || up == nullptr) return XPATH_NOT_FOUND;
  xmlNodePtr innerRoot = xmlDocGetRootElement(inner.get());
  if (innerRoot == nullptr) return PARSE_ERROR;
  // Tests each node that will be copied before any copy is made. With a name, the walk covers the
  // root and its following siblings; without one, it ends after the root.
  for (xmlNodePtr n = innerRoot; n != nullptr; n = name != nullptr ? n->next : nullptr)
    if (!vkxml::writes_back_whole(n)) return PARSE_ERROR;
  // The target is the parent itself for a chunk, and newWrapper redirects it to "xml_data" for the
  // wrapped form.
  xmlNodePtr target = up;
  NodePtr wrapper;
  if (name != nullptr) {
    // A document without a version is recorded as "1.0", so "xml_version" has text to be read
    // back.
    const char* version = inner->version != nullptr ? reinterpret_cast<const char*>(inner->version) : "1.0";
    wrapper.reset(newWrapper(mFinalDoc, name, version, &target));
    if (!wrapper) return OUT_OF_MEMORY;
  }
  // The wrapped form takes the root and whatever follows it at the top level;
  // the copies join the document only once all of them are whole.
  for (xmlNodePtr n = innerRoot; n != nullptr; n = name != nullptr ? n->next : nullptr) {
    // In the wrapped form the copies collect in the detached wrapper, and an early return frees
    // them with it. In the chunk form there is one copy, so a failure here leaves the parent as it
    // was.
    xmlNodePtr copy = vkxml::copy_node(n, mFinalDoc);
    if (copy == nullptr) return OUT_OF_MEMORY;
    xmlAddChild(target, copy);
  }
  // Attaching the wrapper is the last step, and release() passes its ownership to the document.
  if (wrapper) xmlAddChild(up, wrapper.release());
  touch();
  return OK;
}

int parserXML::insertXMLChild(const char* parent, const char* name, const char* text, int len) {
  // A null name has to be refused here, because embedDocument would take it as a request for the
  // chunk form.
  if (name == nullptr) return INVALID_PARAMETER;
  return embedDocument(parent, name, text, len);
}

int parserXML::insertXMLChunk(const char* parent, const char* text, int len) {
  return embedDocument(parent, nullptr, text, len);
}

int parserXML::insertNodeCopy(const char* parent, const xmlNode* node) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  // Only elements are taken: an attribute, text or document node passed by the caller gives
  // INVALID_PARAMETER.
  if (parent == nullptr || node == nullptr || node->type != XML_ELEMENT_NODE) return INVALID_PARAMETER;
  xmlNodePtr up = nullptr;
  if (!vkxml::writes_back_whole(node)) return PARSE_ERROR;
  if (mStack->setTopPath(parent, std::strlen(parent), &up) != 0 || up == nullptr) return XPATH_NOT_FOUND;
  // The copy is made for mFinalDoc, and the caller's node stays where it is and remains the
  // caller's. The cast is needed because copy_node takes a non-const pointer.
  xmlNodePtr copy = vkxml::copy_node(const_cast<xmlNodePtr>(node), mFinalDoc);
  if (copy == nullptr) return OUT_OF_MEMORY;
  xmlAddChild(up, copy);
  touch();
  return OK;
}

// The reverse of insertXMLChild: rebuilds a standalone document from the "xml_data" and
// "xml_version" children of the element at `path` and returns it as text. The buffer comes from
// libxml2, so it has to be released with xmlFree, unlike the texts of the other getters. *text and
// *len are cleared first and stay so on failure.
int parserXML::getTAGXML(const char* path, char** text, int* len, int depth) {
  if (path == nullptr || text == nullptr || len == nullptr) return INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (!m_bXMLFileOk) return PARSE_ERROR;
  xmlNodePtr data = nullptr;
  if (locate((std::string(path) + "/xml_data").c_str(), depth, false, XPATH_NOT_FOUND, &data) != OK)
    return XPATH_NOT_FOUND;
  // Copying starts at the first element, so blanks and comments before it are left out. An
  // "xml_data" without an element counts as not found.
  xmlNodePtr elem = data->children;
  while (elem != nullptr && elem->type != XML_ELEMENT_NODE) elem = elem->next;
  if (elem == nullptr) return XPATH_NOT_FOUND;
  char* version = nullptr;
  int vsize = 0;
  // A missing "xml_version" is a PARSE_ERROR, while an empty one falls back to "1.0" below.
  if (getTAGString((std::string(path) + "/xml_version").c_str(), &version, &vsize, 0) != OK) return PARSE_ERROR;
  CText holdVersion(version);
  DocPtr out(xmlNewDoc(BAD_CAST(version != nullptr && *version != '\0' ? version : "1.0")));
  if (!out) return OUT_OF_MEMORY;
  for (xmlNodePtr n = elem; n != nullptr; n = n->next) {
    // Text nodes are skipped, since a document may not hold text at its top level. Comments and
    // processing instructions after the root are kept.
    if (n->type != XML_ELEMENT_NODE && n->type != XML_COMMENT_NODE && n->type != XML_PI_NODE) continue;
    if (!vkxml::writes_back_whole(n)) return PARSE_ERROR;
    xmlNodePtr copy = vkxml::copy_node(n, out.get());
    if (copy == nullptr) return OUT_OF_MEMORY;
    // The document node is the parent here, so the copies become top-level nodes and are freed
    // with `out`.
    xmlAddChild(reinterpret_cast<xmlNodePtr>(out.get()), copy);
  }
  xmlChar* mem = nullptr;
  int n = 0;
  xmlDocDumpMemory(out.get(), &mem, &n);
  // The copy is well formed: a dump that fails ran out of memory.
  if (mem == nullptr) return OUT_OF_MEMORY;
  *text = reinterpret_cast<char*>(mem);
  *len = n;
  return OK;
}

// ------------------------------------------------------- text and attributes

int parserXML::setTAGString(const char* path, const char* text) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr || text == nullptr) return INVALID_PARAMETER;
  std::string s;
  // Converted before the lookup, so text over the limit is refused without touching the path.
  if (!vkxml::latin1_to_stored(text, false, kMaxConvertedText, &s)) return OUT_OF_MEMORY;
  xmlNodePtr node = nullptr;
  if (mStack->setTopPath(path, std::strlen(path), &node) != 0 || node == nullptr) return XPATH_NOT_FOUND;
  // The text is added to what the element already holds: "ab" followed by "cd" reads back as
  // "abcd". This call takes literal characters, so "&" needs no escaping here.
  xmlNodeAddContentLen(node, BAD_CAST s.data(), static_cast<int>(s.size()));
  touch();
  return OK;
}

int parserXML::setTAGAttribute(const char* path, const char* attr, const char* value) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr || attr == nullptr || value == nullptr) return INVALID_PARAMETER;
  // libxml2 writes an attribute name as it is given, so a name with a blank would spoil the saved
  // document.
  if (!vkxml::is_xml_name(attr)) return INVALID_PARAMETER;
  std::string s;
  if (!vkxml::latin1_to_stored(value, false, kMaxConvertedText, &s)) return OUT_OF_MEMORY;
  xmlNodePtr node = nullptr;
  if (mStack->setTopPath(path, std::strlen(path), &node) != 0 || node == nullptr) return XPATH_NOT_FOUND;
  // Replaces an attribute of the same name: a second one would make the
  // document ill-formed.
  if (xmlSetProp(node, BAD_CAST attr, BAD_CAST s.c_str()) == nullptr) return OUT_OF_MEMORY;
  touch();
  return OK;
}

int parserXML::setTAGAttribute(const char* path, const char* attr, int value) {
  // The temporary string lives until the end of the full expression, so the pointer is valid for
  // the whole call.
  return setTAGAttribute(path, attr, decimal(value).c_str());
}

// ------------------------------------------------------------------ getters

int parserXML::getText(xmlNodePtr node, char** out, int* size) { return nodeText(mFinalDoc, node, out, size); }

// Joins the text directly under `node` and converts it to Latin-1 in two passes, one to measure
// and one to write. Text inside child elements is not included. An element without text gives OK
// with a null *out and leaves *size alone; callers tell "no text" from "not found" by this.
int parserXML::nodeText(xmlDocPtr doc, xmlNodePtr node, char** out, int* size) {
  xmlChar* joined = nullptr;  // only when entity references need resolving
  size_t total = 0;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ENTITY_REF_NODE) {
      // One entity reference is enough to change the method: libxml2 then joins the whole list
      // with references replaced, and its length takes the place of the sum so far.
      joined = xmlNodeListGetString(doc, node->children, 1);
      total = joined != nullptr ? std::strlen(reinterpret_cast<char*>(joined)) : 0;
      break;
    }
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
      total += std::strlen(reinterpret_cast<char*>(c->content));
  }
  XmlText holdJoined(joined);
  if (total == 0) {
    *out = nullptr;
    return OK;
  }
  // The total counts UTF-8 bytes, and the Latin-1 form is never longer, so both branches below fit
  // with the terminator.
  CText buf(static_cast<char*>(std::malloc(total + 1)));
  if (!buf) return OUT_OF_MEMORY;
  long n = 0;
  if (joined != nullptr) {
    n = vkxml::utf8_to_latin1(joined, total, buf.get());
  } else {
    for (xmlNodePtr c = node->children; c != nullptr && n >= 0; c = c->next) {
      // Has to skip the same nodes as the measuring loop, or more could be written than was
      // allocated.
      if ((c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) || c->content == nullptr) continue;
      long k = vkxml::utf8_to_latin1(c->content, std::strlen(reinterpret_cast<char*>(c->content)), buf.get() + n);
      // A failed piece sets n to -1, which also ends the loop.
      n = k < 0 ? -1 : n + k;
    }
  }
  if (n < 0) return ENCODING_CONVERSION_ERROR;
  buf.get()[n] = '\0';
  *out = buf.release();
  if (size != nullptr) *size = static_cast<int>(n + 1);
  return OK;
}

// Attribute names come in as Latin-1 but the tree holds UTF-8, so the name is converted before the
// lookup. An attribute that is present but empty gives "", not ATTRIBUTE_NOT_FOUND.
int parserXML::getAttrValue(xmlNodePtr node, const char* attr, char** out, int* size) {
  std::string a;
  vkxml::latin1_to_stored(attr, false, SIZE_MAX, &a);
  XmlText value(xmlGetProp(node, BAD_CAST a.c_str()));
  if (!value) return ATTRIBUTE_NOT_FOUND;
  return utf8ToLatin1(reinterpret_cast<const char*>(value.get()), out, size);
}

// Gives the text in a new buffer that the caller frees with std::free. OK with a null *out means
// that the element exists but has no text.
int parserXML::getTAGString(const char* path, char** out, int* size, int depth) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr || out == nullptr) return INVALID_PARAMETER;
  xmlNodePtr node = nullptr;
  int rc = locate(path, depth, true, NAME_NOT_FOUND, &node);
  return rc != OK ? rc : getText(node, out, size);
}

int parserXML::getTAGString(const char* path, char* buffer, int size, int depth) {
  if (path == nullptr || buffer == nullptr || size <= 0) return INVALID_PARAMETER;
  char* text = nullptr;
  int rc = getTAGString(path, &text, nullptr, depth);
  // On failure the caller's buffer is left untouched.
  if (rc != OK) return rc;
  copyCut(text, buffer, size);
  std::free(text);
  return OK;
}

// Reads an integer as a 64-bit pattern. The result is OK with *bits set, a negative error, or 1
// when the element has no text; readIntoWidth interprets all three.
int parserXML::readInteger(const char* path, int depth, bool isUnsigned, uint64_t* bits) {
  char* text = nullptr;
  int rc = getTAGString(path, &text, nullptr, depth);
  if (rc != OK) return rc;
  if (text == nullptr) return 1;  // no text: the caller's value stays
  CText hold(text);
  if (isUnsigned) {
    unsigned long long v = 0;
    if (!vkxml::scan_llu(text, &v)) return PARSE_ERROR;
    *bits = v;
  } else {
    long long v = 0;
    if (!vkxml::scan_lld(text, &v)) return PARSE_ERROR;
    *bits = static_cast<uint64_t>(v);
  }
  return OK;
}

// Stores the low `size` bytes' worth of `bits` into the caller's integer.
static void storeLow(void* value, size_t size, uint64_t bits) {
  // Only the low bytes are kept, without a range check: -1 in two bytes is 0xFFFF, and 300 in one
  // byte is 44.
  switch (size) {
    case 1:
      *static_cast<uint8_t*>(value) = static_cast<uint8_t>(bits);
      break;
    case 2:
      *static_cast<uint16_t*>(value) = static_cast<uint16_t>(bits);
      break;
    case 4:
      *static_cast<uint32_t*>(value) = static_cast<uint32_t>(bits);
      break;
    default:
      *static_cast<uint64_t*>(value) = bits;
      break;
  }
}

// Applies a reader's result: the value, or 0 after a lookup failure; an
// element without text (rc 1) or with no number leaves the value as it was.
static int readIntoWidth(int rc, void* value, size_t size, uint64_t bits) {
  if (rc == parserXML::OK)
    storeLow(value, size, bits);
  else if (rc < 0 && rc != parserXML::PARSE_ERROR)
    storeLow(value, size, 0);  // a lookup failure clears
  // The internal 1 must not reach callers, so an element without text is reported as OK.
  return rc > 0 ? parserXML::OK : rc;
}

int parserXML::getTAGValueBySize(const char* path, void* value, size_t size, int depth) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr || value == nullptr || (size != 1 && size != 2 && size != 4 && size != 8))
    return INVALID_PARAMETER;
  uint64_t bits = 0;
  // Reads signed even for the narrower unsigned types: 4294967295 fits a signed 64-bit value, and
  // its low four bytes are the right pattern. The 64-bit unsigned types need the unsigned scan
  // further down, since 18446744073709551615 does not fit.
  int rc = readInteger(path, depth, false, &bits);
  return readIntoWidth(rc, value, size, bits);
}

#define VK_GET_BY_SIZE(T)                                             \
  int parserXML::getTAGValue(const char* path, T* value, int depth) { \
    return getTAGValueBySize(path, value, sizeof(T), depth);          \
  }
VK_GET_BY_SIZE(char)
VK_GET_BY_SIZE(signed char)
VK_GET_BY_SIZE(unsigned char)
VK_GET_BY_SIZE(short)
VK_GET_BY_SIZE(unsigned short)
VK_GET_BY_SIZE(int)
VK_GET_BY_SIZE(unsigned int)
VK_GET_BY_SIZE(long)
VK_GET_BY_SIZE(long long)
#undef VK_GET_BY_SIZE

#define VK_GET_U64(T)                                                  \
  int parserXML::getTAGValue(const char* path, T* value, int depth) {  \
    if (!m_bXMLFileOk) return PARSE_ERROR;                             \
    if (path == nullptr || value == nullptr) return INVALID_PARAMETER; \
    uint64_t bits = 0;                                                 \
    int rc = readInteger(path, depth, true, &bits);                    \
    return readIntoWidth(rc, value, sizeof(T), bits);                  \
  }
VK_GET_U64(unsigned long)
VK_GET_U64(unsigned long long)
#undef VK_GET_U64

template <typename T>
int parserXML::readFloat(const char* path, T* value, int depth) {
  if (path == nullptr || value == nullptr) return INVALID_PARAMETER;
  char* text = nullptr;
  int rc = getTAGString(path, &text, nullptr, depth);
  // An element without text returns OK and leaves the value alone. A failed lookup also leaves it
  // alone, whereas the integer getters store 0 then.
  if (rc != OK || text == nullptr) return rc;
  CText hold(text);
  T v{};
  vkxml::FloatScan r;
  // Decided at compile time, so only the scanner that matches T is compiled.
  if constexpr (sizeof(T) == sizeof(double))
    r = vkxml::scan_double(text, &v);
  else
    r = vkxml::scan_float(text, &v);
  if (r == vkxml::FloatScan::Range) return PARSE_ERROR;  // out of the type's range: nothing stored
  *value = v;
  // Any scan result other than Range has stored v by now, even when the return value is
  // PARSE_ERROR.
  return r == vkxml::FloatScan::Ok ? OK : PARSE_ERROR;
}

int parserXML::getTAGValue(const char* path, double* value, int depth) { return readFloat(path, value, depth); }
int parserXML::getTAGValue(const char* path, float* value, int depth) { return readFloat(path, value, depth); }

int parserXML::getTAGRawData(const char* path, unsigned char* buffer, size_t buffer_size, int depth) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr || buffer == nullptr) return INVALID_PARAMETER;
  // A size of 0 returns OK before the path is looked up, so it does not show that the element
  // exists.
  if (buffer_size == 0) return OK;
  char* text = nullptr;
  int rc = getTAGString(path, &text, nullptr, depth);
  if (rc != OK) return rc;
  if (text == nullptr) {
    // Without text only the first byte is cleared; the rest of the buffer keeps its content.
    buffer[0] = 0;
    return OK;
  }
  CText hold(text);
  if (!validBase64(text)) return PARSE_ERROR;
  unsigned char* decoded = nullptr;
  size_t n = 0;
  if (VkBase64Decode(text, &decoded, &n) != 1) return OUT_OF_MEMORY;
  // The decoded bytes, then zeros up to the Base64 length plus one.
  size_t span = std::strlen(text) + 1;
  // For "QUI=" the span is 5 and n is 2. A buffer of 10 gets 2 data bytes and 3 zeros, and its
  // last 5 bytes stay as they were. A buffer of 1 gets the first data byte, and the cut is not
  // reported.
  size_t copy = buffer_size < span ? buffer_size : span;
  size_t data = n < copy ? n : copy;
  std::memcpy(buffer, decoded, data);
  std::memset(buffer + data, 0, copy - data);
  std::free(decoded);
  if (span < buffer_size) std::printf("Dangerous XML read size in line %d of file %s", __LINE__, __FILE_NAME__);
  return OK;
}

int parserXML::getTAGRawData(const char* path, char* buffer, size_t buffer_size, int depth) {
  return getTAGRawData(path, reinterpret_cast<unsigned char*>(buffer), buffer_size, depth);
}

int parserXML::getTAGRawData(const char* path, unsigned char** buffer, size_t buffer_size, int depth) {
  if (buffer == nullptr) return INVALID_PARAMETER;
  *buffer = nullptr;
  if (buffer_size == 0) return OK;
  // calloc matters here: the reader may leave the tail of a large buffer unwritten, and the caller
  // then finds zeros there. The caller frees the block with std::free.
  unsigned char* fresh = static_cast<unsigned char*>(std::calloc(buffer_size, 1));
  if (fresh == nullptr) return OUT_OF_MEMORY;
  int rc = getTAGRawData(path, fresh, buffer_size, depth);
  // On failure the block is freed and *buffer stays null.
  if (rc != OK) {
    std::free(fresh);
    return rc;
  }
  *buffer = fresh;
  return OK;
}

int parserXML::getTAGProperty(const char* path, const char* attr, char** out, int* size, int depth) {
  if (path == nullptr || attr == nullptr || out == nullptr) return INVALID_PARAMETER;
  xmlNodePtr node = nullptr;
  int rc = locate(path, depth, false, NAME_NOT_FOUND, &node);
  // getAttrValue allocates the result, and the caller frees it with std::free.
  return rc != OK ? rc : getAttrValue(node, attr, out, size);
}

int parserXML::getTAGProperty(const char* path, const char* attr, char* buffer, int size, int depth) {
  if (buffer == nullptr || size <= 0) return INVALID_PARAMETER;
  char* text = nullptr;
  // The null checks on path and attr are left to the allocating overload called here.
  int rc = getTAGProperty(path, attr, &text, nullptr, depth);
  if (rc != OK) return rc;
  copyCut(text, buffer, size);
  std::free(text);
  return OK;
}
