/*
 * Builds and reads record documents on a libxml2 tree. One stack of node and path entries serves
 * both directions: inserts push the new element after popping back to the parent the caller names,
 * while setRoot and backToDocRoot use the stack as a cursor over repeated items. Lookups are
 * absolute only while that stack is empty, so each item has to be left before absolute reads. Text
 * is Latin-1 at the interface and UTF-8 in the tree. A null `doc_` after a failed construction is
 * refused with REC_PARSE_ERROR by inserters and getters.
 */
#include "records/recdoc.h"

#include <libxml/parser.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "records/recmem.h"
#include "runtime/text/vkbase64.h"

namespace {

// Longest stored text, terminator included, that an insert accepts.
constexpr size_t kMaxStoredText = 8192;

// Empty steps vanish: "/data//hit/" and "data/hit" both give data, hit. "/" and "" give no steps,
// which callers must test for, since match_steps reads `steps[i]` unchecked.
std::vector<std::string> split_steps(const char* path) {
  std::vector<std::string> steps;
  const char* p = path;
  while (*p != '\0') {
    if (*p == '/') {
      p++;
      continue;
    }
    const char* end = std::strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    steps.emplace_back(p, n);
    p += n;
  }
  return steps;
}

bool is_named(xmlNodePtr n, const std::string& name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name);
}

// Starts after `n`, which must not be null, and passes over text nodes such as the blanks between
// elements.
xmlNodePtr next_element(xmlNodePtr n) {
  for (n = n->next; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

// Step matching: the first step against `node` and its following siblings;
// the first match takes the rest of the path below it, without backtracking.
xmlNodePtr match_steps(xmlNodePtr node, const std::vector<std::string>& steps, size_t i) {
  for (xmlNodePtr n = node; n != nullptr; n = n->next) {
    if (!is_named(n, steps[i])) continue;
    if (i + 1 == steps.size()) return n;
    // The search commits to this element: for /data/a/b, a first `a` without a `b` ends in null
    // even if a second `a` has one.
    return match_steps(n->children, steps, i + 1);
  }
  return nullptr;
}

// Stored text from a record's Latin-1 text: line feeds kept, other control
// characters become blanks, bytes above 0x7F become their UTF-8 form.  The
// result, terminator included, is limited to 8192 bytes (-4 beyond).
int latin1_to_utf8(const char* in, char** out) {
  *out = nullptr;
  // The scan stops at 8192, and `room` is capped there too. Text of 8191 ASCII characters still
  // fits with its terminator; of two-byte characters, 4095 fit.
  size_t n = strnlen(in, kMaxStoredText);
  size_t room = 2 * n + 1 < kMaxStoredText ? 2 * n + 1 : kMaxStoredText;
  char* buf = static_cast<char*>(rec_alloc(room));
  if (buf == nullptr) return REC_OUT_OF_MEMORY;
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; p++) {
    size_t need = *p >= 0x80 ? 2 : 1;
    if (o + need + 1 > room) {
      rec_free(buf);
      return REC_OUT_OF_MEMORY;
    }
    if (*p >= 0x80) {
      // 0xE9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3 for the lead byte, and 0xE9 & 0x3F is 0x29 for the
      // second.
      buf[o++] = static_cast<char>(0xC0 | (*p >> 6));
      buf[o++] = static_cast<char>(0x80 | (*p & 0x3F));
    } else {
      buf[o++] = (*p < 0x20 && *p != '\n') ? ' ' : static_cast<char>(*p);
    }
  }
  buf[o] = '\0';
  *out = buf;
  return REC_OK;
}

// Stored UTF-8 back to Latin-1; a character above U+00FF cannot be given.
int utf8_to_latin1(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < in.size()) {
      // Lead bytes 0xC2 and 0xC3 cover exactly U+0080 to U+00FF. For 0xC3 0xA9, (3 << 6) | 0x29
      // gives 0xE9 back; `++i` consumes the second byte of the pair.
      out->push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(in[++i]) & 0x3F)));
    } else {
      return REC_ENCODING_CONVERSION_ERROR;
    }
  }
  return REC_OK;
}

// The element's value: its direct text children, references resolved.
std::string direct_text(xmlNodePtr el) {
  std::string s;
  for (xmlNodePtr c = el->children; c != nullptr; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
      s += reinterpret_cast<const char*>(c->content);
  return s;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  return p;
}

// "%lld": blanks, optional sign, digits, the rest ignored; out of range
// gives the nearest limit.  False when no digit was scanned.
bool scan_i64(const char* p, vki64* out) {
  p = skip_blanks(p);
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  bool over = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Tests whether v * 10 + digit still fits without computing it, because the product would
    // wrap. `over` stays set while the remaining digits are consumed.
    if (v > (ULLONG_MAX - (*p - '0')) / 10)
      over = true;
    else
      v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  // Negation goes through v - 1 so that 2^63 never has to exist as a positive vki64: it becomes
  // -9223372036854775807 - 1. For v = 0, v - 1 wraps and casts to -1, and the result is 0.
  if (neg)
    *out = (over || v > static_cast<unsigned long long>(LLONG_MAX) + 1) ? LLONG_MIN : -static_cast<vki64>(v - 1) - 1;
  else
    *out = (over || v > static_cast<unsigned long long>(LLONG_MAX)) ? LLONG_MAX : static_cast<vki64>(v);
  return true;
}

// Behaves like strtoull: a minus sign negates modulo 2^64, so "-1" gives 18446744073709551615, and
// overflow gives ULLONG_MAX whatever the sign.
bool scan_u64(const char* p, vku64* out) {
  p = skip_blanks(p);
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  bool over = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (v > (ULLONG_MAX - (*p - '0')) / 10)
      over = true;
    else
      v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  *out = over ? ULLONG_MAX : (neg ? 0 - v : v);
  return true;
}

// On success the text belongs to the caller and comes from libxml2's allocator, so it must go back
// through xmlFree.
int dump(xmlDocPtr doc, int format, char** text, int* len) {
  xmlChar* mem = nullptr;
  int size = 0;
  if (format)
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
  else
    xmlDocDumpMemory(doc, &mem, &size);
  if (mem == nullptr || size <= 0) {
    xmlFree(mem);
    return REC_PARSE_ERROR;
  }
  *text = reinterpret_cast<char*>(mem);
  *len = size;
  return REC_OK;
}

// Parser messages are silenced, so a failure shows only as a null result.
xmlDocPtr parse_latin1(const char* text, int len) {
  return xmlReadMemory(text, len, nullptr, "ISO-8859-1", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

}  // namespace

RecDoc::RecDoc(int* err) {
  doc_ = xmlNewDoc(BAD_CAST "1.0");
  *err = doc_ != nullptr ? REC_OK : REC_OUT_OF_MEMORY;
}

RecDoc::RecDoc(const char* text, int len, int* err) {
  if (text == nullptr || len <= 0) {
    *err = REC_INVALID_PARAMETER;
    // `doc_` keeps its null initializer, which the destructor and the checks in the other methods
    // accept.
    return;
  }
  doc_ = parse_latin1(text, len);
  *err = doc_ != nullptr && xmlDocGetRootElement(doc_) != nullptr ? REC_OK : REC_PARSE_ERROR;
}

RecDoc::~RecDoc() { xmlFreeDoc(doc_); }

void RecDoc::_xmlFree(void* p) {
  if (p != nullptr) xmlFree(p);
}

// Entries above the match are dropped. When nothing matches, the stack ends up empty, and later
// inserts under a parent fail with REC_XPATH_NOT_FOUND too.
bool RecDoc::popTo(const std::string& path) {
  while (!stack_.empty() && stack_.back().path != path) stack_.pop_back();
  return !stack_.empty();
}

// The first insert makes the root and ignores `parent` and the text. Later, with /data and
// /data/hit on the stack, inserting url at /data/hit pushes /data/hit/url; inserting user at
// /data/hit then pops url and lands in the same hit. A second hit at /data pops the first, so a
// path means the latest item.
int RecDoc::insertNode(const char* parent, const char* name, const char* utf8) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (name == nullptr || utf8 == nullptr) return REC_INVALID_PARAMETER;
  if (xmlDocGetRootElement(doc_) == nullptr) {
    // The root carries an (empty) text child, so the formatted output puts
    // the whole document on one line.
    xmlNodePtr root = xmlNewDocNode(doc_, nullptr, BAD_CAST name, nullptr);
    if (root == nullptr) return REC_OUT_OF_MEMORY;
    xmlAddChild(root, xmlNewDocText(doc_, BAD_CAST ""));
    xmlDocSetRootElement(doc_, root);
    stack_.push_back({root, name[0] == '/' ? std::string(name) : "/" + std::string(name)});
    return REC_OK;
  }
  if (parent == nullptr || *parent == '\0') return REC_INVALID_PARAMETER;
  if (!popTo(parent)) return REC_XPATH_NOT_FOUND;
  xmlNodePtr el = xmlNewDocNode(doc_, nullptr, BAD_CAST name, nullptr);
  if (el == nullptr) return REC_OUT_OF_MEMORY;
  // xmlNodeAddContent takes raw text, so an `&` needs no escaping; as the content argument of
  // xmlNewDocNode it would start an entity reference.
  if (*utf8 != '\0') xmlNodeAddContent(el, BAD_CAST utf8);
  xmlAddChild(stack_.back().node, el);
  stack_.push_back({el, std::string(parent) + "/" + name});
  return REC_OK;
}

int RecDoc::insertChild(const char* parent, const char* name, const char* latin1) {
  if (latin1 == nullptr) return REC_INVALID_PARAMETER;
  char* utf8 = nullptr;
  int rc = latin1_to_utf8(latin1, &utf8);
  if (rc == REC_OK) rc = insertNode(parent, name, utf8);
  // The tree holds its own copy of the text, so the buffer is released whether or not the insert
  // worked.
  rec_free(utf8);
  return rc;
}

int RecDoc::insertChild(const char* parent, const char* name, vki64 value) {
  // The longest value, -9223372036854775808, has 20 characters. One byte is held back because
  // to_chars writes no terminator.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf) - 1, value);
  *r.ptr = '\0';
  return insertNode(parent, name, buf);
}

int RecDoc::insertChild(const char* parent, const char* name, vku64 value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf) - 1, value);
  *r.ptr = '\0';
  return insertNode(parent, name, buf);
}

int RecDoc::insertChild(const char* parent, const char* name, double value) {
  // The largest double has 309 integer digits in fixed notation, so sign, point, 8 decimals and
  // terminator fit as well. to_chars ignores the locale: 1.5 is stored as 1.50000000.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf) - 1, value, std::chars_format::fixed, 8);
  if (r.ec != std::errc()) return REC_OUT_OF_MEMORY;
  *r.ptr = '\0';
  return insertNode(parent, name, buf);
}

int RecDoc::insertRawChild(const char* parent, const char* name, const vku8* bytes, size_t len) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  char* b64 = nullptr;
  // Null or empty input skips the encoder and is stored as an empty element, which getTAGBytes
  // reads back as an empty vector.
  if (bytes != nullptr && len > 0 && VkBase64Encode(bytes, len, &b64) != 1) return REC_OUT_OF_MEMORY;
  int rc = insertNode(parent, name, b64 != nullptr ? b64 : "");
  std::free(b64);
  return rc;
}

int RecDoc::insertXMLChild(const char* parent, const char* name, const char* text, int len) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (text == nullptr || len <= 0) return REC_PARSE_ERROR;
  xmlDocPtr sub = parse_latin1(text, len);
  if (sub == nullptr || xmlDocGetRootElement(sub) == nullptr) {
    xmlFreeDoc(sub);
    return REC_PARSE_ERROR;
  }
  int rc = REC_OK;
  if (parent == nullptr || !popTo(parent)) rc = REC_XPATH_NOT_FOUND;
  xmlNodePtr wrap = rc == REC_OK ? xmlNewDocNode(doc_, nullptr, BAD_CAST name, nullptr) : nullptr;
  if (rc == REC_OK && wrap == nullptr) rc = REC_OUT_OF_MEMORY;
  if (rc == REC_OK) {
    const xmlChar* ver = sub->version != nullptr ? sub->version : BAD_CAST "1.0";
    xmlNewTextChild(wrap, nullptr, BAD_CAST "xml_version", ver);
    xmlNodePtr data = xmlNewChild(wrap, nullptr, BAD_CAST "xml_data", nullptr);
    // Starting at the root leaves out the declaration and whatever precedes the root; comments
    // after it are copied. The nodes are copied, not moved, because `sub` is freed below with all
    // it owns.
    for (xmlNodePtr n = xmlDocGetRootElement(sub); n != nullptr; n = n->next)
      xmlAddChild(data, xmlDocCopyNode(n, doc_, 1));
    // The wrapper goes under the entry that popTo left on top and is not pushed, so no later
    // insert can address the inside of the embedded document.
    xmlAddChild(stack_.back().node, wrap);
  }
  xmlFreeDoc(sub);
  return rc;
}

// Absolute lookup with an index among repeated items, or the relative lookup
// below the current item.
xmlNodePtr RecDoc::lookup(const char* path, int index, int* err) {
  *err = REC_OK;
  std::vector<std::string> steps = split_steps(path);
  if (steps.empty()) {
    *err = stack_.empty() ? REC_XPATH_NOT_FOUND : REC_NAME_NOT_FOUND;
    return nullptr;
  }
  // With a current item, hit/url matches hit against the item itself and url below it, and `index`
  // is not used. A first step that is not the item's name is tried on its later siblings.
  if (!stack_.empty()) {
    xmlNodePtr n = stack_.back().node != nullptr ? match_steps(stack_.back().node, steps, 0) : nullptr;
    if (stack_.back().node == nullptr)
      *err = REC_INVALID_DEEP;
    else if (n == nullptr)
      *err = REC_NAME_NOT_FOUND;
    return n;
  }
  xmlNodePtr a = match_steps(xmlDocGetRootElement(doc_), steps, 0);
  if (a == nullptr) {
    *err = REC_XPATH_NOT_FOUND;
    return nullptr;
  }
  // Repetition comes in two shapes. /data/hit with index 2 steps two elements on from the first
  // hit. /data/hit/url with index 2, where url occurs once per hit, moves two hits on and takes
  // the url there. Repeated items must be adjacent, since the steps count elements without
  // comparing names.
  if (index > 0) {
    xmlNodePtr next = next_element(a);
    xmlNodePtr parent = a->parent;
    if (next != nullptr && is_named(next, steps.back())) {
      for (int i = 0; i < index && a != nullptr; i++) a = next_element(a);
    } else if (parent != nullptr && parent->type == XML_ELEMENT_NODE && next_element(parent) != nullptr &&
               xmlStrEqual(next_element(parent)->name, parent->name)) {
      for (int i = 0; i < index && parent != nullptr; i++) parent = next_element(parent);
      a = parent != nullptr ? match_steps(parent->children, {steps.back()}, 0) : nullptr;
    }
    if (a == nullptr) *err = REC_XPATH_NOT_FOUND;
  }
  return a;
}

int RecDoc::getTAGString(const char* path, char* buf, size_t size, int index) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (path == nullptr || buf == nullptr || size == 0) return REC_INVALID_PARAMETER;
  int err = 0;
  xmlNodePtr el = lookup(path, index, &err);
  if (el == nullptr) return err;
  std::string latin1;
  if ((err = utf8_to_latin1(direct_text(el), &latin1)) != REC_OK) return err;
  // Cutting after the conversion counts Latin-1 characters and cannot split a UTF-8 pair. A
  // shortened text still returns REC_OK.
  size_t n = latin1.size() < size - 1 ? latin1.size() : size - 1;
  std::memcpy(buf, latin1.data(), n);
  buf[n] = '\0';
  return REC_OK;
}

// A failed lookup sets 0 and returns its error, an empty element keeps the caller's value with
// REC_OK, and text without a leading number keeps it with REC_PARSE_ERROR. "12abc" reads as 12.
int RecDoc::getTAGValue(const char* path, vki64* out, int index) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (path == nullptr || out == nullptr) return REC_INVALID_PARAMETER;
  int err = 0;
  xmlNodePtr el = lookup(path, index, &err);
  if (el == nullptr) {
    *out = 0;
    return err;
  }
  std::string text = direct_text(el);
  if (text.empty()) return REC_OK;
  return scan_i64(text.c_str(), out) ? REC_OK : REC_PARSE_ERROR;
}

int RecDoc::getTAGValue(const char* path, vku64* out, int index) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (path == nullptr || out == nullptr) return REC_INVALID_PARAMETER;
  int err = 0;
  xmlNodePtr el = lookup(path, index, &err);
  if (el == nullptr) {
    *out = 0;
    return err;
  }
  std::string text = direct_text(el);
  if (text.empty()) return REC_OK;
  return scan_u64(text.c_str(), out) ? REC_OK : REC_PARSE_ERROR;
}

// Stricter than the integer getters, as the whole text must be used up: "1.5x" stores 1.5 but
// returns REC_PARSE_ERROR. A failed lookup or an out-of-range number leaves `*out` untouched; text
// that is no number sets 0.
int RecDoc::getTAGValue(const char* path, double* out, int index) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (path == nullptr || out == nullptr) return REC_INVALID_PARAMETER;
  int err = 0;
  xmlNodePtr el = lookup(path, index, &err);
  if (el == nullptr) return err;
  std::string text = direct_text(el);
  if (text.empty()) return REC_OK;
  const char* p = skip_blanks(text.c_str());
  // from_chars does not accept a leading plus sign.
  if (*p == '+') p++;
  double v = 0;
  auto r = std::from_chars(p, text.c_str() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) return REC_PARSE_ERROR;
  *out = r.ec == std::errc() ? v : 0;
  return r.ec == std::errc() && *r.ptr == '\0' ? REC_OK : REC_PARSE_ERROR;
}

int RecDoc::getTAGBytes(const char* path, std::vector<vku8>* out, int index) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  // Cleared before the lookup, so a missing element or undecodable text leaves no bytes from an
  // earlier call.
  out->clear();
  int err = 0;
  xmlNodePtr el = lookup(path, index, &err);
  if (el == nullptr) return err;
  std::string text = direct_text(el);
  if (text.empty()) return REC_OK;
  unsigned char* bytes = nullptr;
  size_t n = 0;
  if (VkBase64Decode(text.c_str(), &bytes, &n) != 1) return REC_PARSE_ERROR;
  out->assign(bytes, bytes + n);
  std::free(bytes);
  return REC_OK;
}

int RecDoc::getTAGXML(const char* path, char** text, int* len, int index) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  int err = 0;
  // xml_data occurs once in each wrapper, so an index above 0 takes lookup's parent branch and
  // selects among repeated wrappers.
  std::string data_path = std::string(path) + "/xml_data";
  xmlNodePtr data = lookup(data_path.c_str(), index, &err);
  xmlNodePtr el = data != nullptr ? data->children : nullptr;
  while (el != nullptr && el->type != XML_ELEMENT_NODE) el = el->next;
  if (el == nullptr) return REC_XPATH_NOT_FOUND;
  // The copy gets a document of its own so that it is dumped with a declaration; the stored
  // xml_version is not consulted. No encoding is set, so libxml2 writes characters above 0x7F as
  // numeric references, which parse_latin1 reads back unchanged.
  xmlDocPtr sub = xmlNewDoc(BAD_CAST "1.0");
  if (sub == nullptr) return REC_OUT_OF_MEMORY;
  xmlDocSetRootElement(sub, xmlDocCopyNode(el, sub, 1));
  int rc = dump(sub, 0, text, len);
  xmlFreeDoc(sub);
  return rc;
}

// A negative result is an error code, not a count. Siblings of other names are skipped, not a
// stop: hit, n_hits, hit gives 2.
int RecDoc::getQtdeNodeChild(const char* path) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  int err = 0;
  xmlNodePtr el = lookup(path, 0, &err);
  if (el == nullptr) return err;
  int n = 0;
  for (xmlNodePtr s = el; s != nullptr; s = s->next)
    if (xmlStrEqual(s->name, el->name) && s->type == XML_ELEMENT_NODE) n++;
  return n;
}

// Searches from the document root even while an item is current, unlike the getters.
bool RecDoc::tagExist(const char* path) {
  if (doc_ == nullptr || path == nullptr) return false;
  std::vector<std::string> steps = split_steps(path);
  return !steps.empty() && match_steps(xmlDocGetRootElement(doc_), steps, 0) != nullptr;
}

// Index 0 enters the first item. A higher index does not seek; it only checks that an item is
// current, because backToDocRoot has already moved there. A loop therefore calls setRoot with 0,
// 1, 2 in order, and backToDocRoot after each item.
int RecDoc::setRoot(const char* path, int index) {
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  if (path == nullptr) return REC_INVALID_PARAMETER;
  if (index <= 0) {
    std::vector<std::string> steps = split_steps(path);
    if (steps.empty()) return REC_XPATH_NOT_FOUND;
    // Paths under /data/ are searched from the root, others among the current item's children.
    // Both push on top, so the enclosing item becomes current again once the last inner one is
    // popped.
    if (std::strncmp(path, "/data/", 6) == 0) {
      xmlNodePtr n = match_steps(xmlDocGetRootElement(doc_), steps, 0);
      if (n == nullptr) return REC_XPATH_NOT_FOUND;
      stack_.push_back({n, path});
    } else {
      if (stack_.empty()) return REC_INVALID_PARAMETER;
      xmlNodePtr top = stack_.back().node;
      xmlNodePtr n = top != nullptr ? match_steps(top->children, steps, 0) : nullptr;
      if (n == nullptr) return REC_XPATH_NOT_FOUND;
      stack_.push_back({n, stack_.back().path + path});
    }
  }
  // One call past the last item finds an empty stack in an outermost loop, but in a nested loop it
  // finds the outer item and returns REC_OK; the caller has to bound the loop by a count.
  if (stack_.empty()) return REC_INVALID_PARAMETER;
  return stack_.back().node == nullptr ? REC_INVALID_DEEP : REC_OK;
}

// Moves the top entry to the next sibling of the same name, or pops it after the last. Leaving a
// loop early keeps an item current, and later lookups stay relative to it.
void RecDoc::backToDocRoot() {
  if (stack_.empty()) return;
  xmlNodePtr cur = stack_.back().node;
  xmlNodePtr n = cur != nullptr ? cur->next : nullptr;
  while (n != nullptr && !(n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, cur->name))) n = n->next;
  if (n != nullptr)
    stack_.back().node = n;
  else
    stack_.pop_back();
}

int RecDoc::getXmlTree(char** text, int* len) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (doc_ == nullptr) return REC_PARSE_ERROR;
  return dump(doc_, 1, text, len);
}
