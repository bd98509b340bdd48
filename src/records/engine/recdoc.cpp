/*
 * Adds the engine's own reads and writes to the XML toolkit's document. Base64 elements are
 * fetched as text and then decoded, while UTF-8 text is checked and copied character by character
 * before insertion. A failed parse leaves its message in a per-thread variable that outlives the
 * document, so it must be read before the same thread parses again.
 */
#include "records/engine/recdoc.h"

#include <cstdlib>
#include <string>

namespace {
// The parser's message of the last parse of this thread that failed (a
// constant text), cleared by every parse.
thread_local const char* t_parse_message = nullptr;

// Runs while the base constructor's arguments are evaluated, so the old message is gone before the
// parser can set a new one.
const char* clear_message(const char* text) {
  t_parse_message = nullptr;
  return text;
}
}  // namespace

RecDoc::RecDoc(const char* text, int len, int* err)
    : parserXML(clear_message(text), len, nullptr, false, err, &t_parse_message, "1.0") {}

const char* RecDoc::lastParseMessage() { return t_parse_message; }

int RecDoc::getTAGBytes(const char* path, std::vector<vku8>* out, int depth) {
  out->clear();
  char* text = nullptr;
  int size = 0;
  int rc = getTAGString(path, &text, &size, depth);
  if (rc != REC_OK || text == nullptr) return rc;
  unsigned char* bytes = nullptr;
  size_t n = 0;
  rc = base64_decode(text, &bytes, &n);
  std::free(text);
  if (rc == REC_OK && bytes != nullptr) out->assign(bytes, bytes + n);
  std::free(bytes);
  return rc;
}

namespace {
// The length of the well-formed UTF-8 sequence at p (n bytes left) of a
// character XML allows, or 0.
size_t utf8_char(const unsigned char* p, size_t n) {
  unsigned c = p[0];
  size_t len = c < 0x80                   ? 1
               : (c >= 0xC2 && c <= 0xDF) ? 2
               : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4
                                          : 0;
  if (len == 0 || len > n) return 0;
  // Keeps the lead byte's payload bits: for E2 82 AC the mask is 0x0F, giving 2, then 0x82, then
  // 0x20AC.
  unsigned cp = len == 1 ? c : c & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // The least value per length refuses overlong forms: E0 80 80 has three bytes but decodes to 0,
  // below 0x800.
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}
}  // namespace

int RecDoc::insertUtf8Child(const char* parent, const char* name, const char* utf8) {
  if (utf8 == nullptr) return REC_INVALID_PARAMETER;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  size_t n = std::char_traits<char>::length(utf8);
  std::string s;
  s.reserve(n);
  size_t escaped = 1;
  for (size_t i = 0; i < n;) {
    size_t len = utf8_char(p + i, n - i);
    if (len == 0) return REC_INVALID_PARAMETER;
    unsigned char c = p[i];
    if (len == 1 && c < 0x20 && c != '\n') c = ' ';
    // The limit applies to the escaped size, so "a<b" adds 1 + 4 + 1.
    escaped += c == '&' ? 5 : (c == '<' || c == '>') ? 4 : len;
    if (len == 1)
      s.push_back(static_cast<char>(c));
    else
      s.append(utf8 + i, len);
    i += len;
  }
  if (escaped > kMaxConvertedText) return REC_OUT_OF_MEMORY;
  return insertChildNode(parent, name, s.data(), s.size());
}

// Changes the document itself: blank text nodes directly below the root are freed, deeper ones
// stay.
int RecDoc::getXmlTreeIndented(char** text, int* len) {
  xmlNodePtr root = doc() != nullptr ? xmlDocGetRootElement(doc()) : nullptr;
  for (xmlNodePtr c = root != nullptr ? root->children : nullptr; c != nullptr;) {
    xmlNodePtr next = c->next;
    if (xmlIsBlankNode(c)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
  return getXmlTree(text, len);
}
