#include "runtime/xml/xmlparse.h"

#include <libxml/parserInternals.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>

namespace vkxml {

const char* const kMsgNoParser = "Error compiling pre-configuration : unable to create XML parser.";
const char* const kMsgCharset = "Unable to switch XML charset.";
const char* const kMsgParse = "Error compiling pre-configuration : XML parse error.";

namespace {
// No XML_PARSE_NOENT (no substitution), no XML_PARSE_HUGE (keep the limits),
// no DTD loading; XML_PARSE_IGNORE_ENC so a declared encoding never takes over.
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC;
}  // namespace

void ensure_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

namespace {

// ISO-8859-1 as UTF-8: each byte is the code point of its character, so the
// text is exactly what libxml2's own decoder would hand its parser.  NULL
// when memory runs out or the text would not fit an int.
std::unique_ptr<char[]> latin1_as_utf8(const char* in, int size, int* out_size) {
  size_t n = static_cast<size_t>(size);
  for (int i = 0; i < size; i++) n += static_cast<unsigned char>(in[i]) >> 7;
  if (n > static_cast<size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<char[]> out(new (std::nothrow) char[n > 0 ? n : 1]);
  if (!out) return nullptr;
  char* w = out.get();
  for (int i = 0; i < size; i++) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
    } else {
      *w++ = static_cast<char>(0xC0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *out_size = static_cast<int>(n);
  return out;
}

}  // namespace

xmlParserCtxtPtr new_latin1_context(const char* buffer, int size, bool isFile, const char** msg) {
  ensure_libxml();
  if (!isFile) {
    // A text in memory is converted whole before parsing: libxml2 converts
    // a memory input declared ISO-8859-1 piece by piece and moves the rest
    // of the raw text after every piece, which makes the parse of a large
    // document (a long profile list) grow with the square of its size.
    xmlParserCtxtPtr ctxt = nullptr;
    int n = 0;
    std::unique_ptr<char[]> utf8 = buffer != nullptr && size > 0 ? latin1_as_utf8(buffer, size, &n) : nullptr;
    // libxml2 2.9 copies the text into the context's own buffer.
    if (utf8) ctxt = xmlCreateMemoryParserCtxt(utf8.get(), n);
    if (ctxt == nullptr) {
      *msg = kMsgNoParser;
      return nullptr;
    }
    if (xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8) != 0) {
      xmlFreeParserCtxt(ctxt);
      *msg = kMsgCharset;
      return nullptr;
    }
    xmlCtxtUseOptions(ctxt, kOptions);
    return ctxt;
  }
  xmlParserCtxtPtr ctxt = xmlCreateFileParserCtxt(buffer);
  if (ctxt == nullptr) {
    *msg = kMsgNoParser;
    return nullptr;
  }
  if (xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_8859_1) != 0) {
    xmlFreeParserCtxt(ctxt);
    *msg = kMsgCharset;
    return nullptr;
  }
  xmlCtxtUseOptions(ctxt, kOptions);
  return ctxt;
}

xmlDocPtr run_parser(xmlParserCtxtPtr ctxt, const char** msg) {
  xmlParseDocument(ctxt);
  xmlDocPtr doc = ctxt->myDoc;
  ctxt->myDoc = nullptr;
  // libxml2 stops at a failed allocation without clearing wellFormed: the
  // document it leaves is cut short, so out of memory counts as a failure.
  if (!ctxt->wellFormed || ctxt->errNo == XML_ERR_NO_MEMORY || ctxt->disableSAX || doc == nullptr) {
    xmlFreeDoc(doc);
    *msg = kMsgParse;
    return nullptr;
  }
  if (doc->encoding != nullptr) {
    xmlFree(const_cast<xmlChar*>(doc->encoding));
    doc->encoding = nullptr;
  }
  return doc;
}

xmlDocPtr parse_latin1(const char* buffer, int size, bool isFile) {
  if (buffer == nullptr || (!isFile && size < 0)) return nullptr;
  const char* msg = nullptr;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(new_latin1_context(buffer, size, isFile, &msg),
                                                                    &xmlFreeParserCtxt);
  if (!ctxt) return nullptr;
  return run_parser(ctxt.get(), &msg);
}

}  // namespace vkxml
