#include "runtime/xml/xmlparse.h"

#include <libxml/parserInternals.h>

#include <algorithm>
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

// A new context set to read `enc` with the toolkit's options, or null with
// `msg` set (the context is freed when it cannot be set).
xmlParserCtxtPtr ready_context(xmlParserCtxtPtr ctxt, xmlCharEncoding enc, const char** msg) {
  if (ctxt == nullptr) {
    *msg = kMsgNoParser;
    return nullptr;
  }
  if (xmlSwitchEncoding(ctxt, enc) != 0) {
    xmlFreeParserCtxt(ctxt);
    *msg = kMsgCharset;
    return nullptr;
  }
  xmlCtxtUseOptions(ctxt, kOptions);
  return ctxt;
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
    return ready_context(ctxt, XML_CHAR_ENCODING_UTF8, msg);
  }
  xmlParserCtxtPtr ctxt = xmlCreateFileParserCtxt(buffer);
  return ready_context(ctxt, XML_CHAR_ENCODING_8859_1, msg);
}

namespace {

// The source's Latin-1 bytes handed to the parser as UTF-8, as
// latin1_as_utf8 converts a text in memory.
struct Latin1Stream {
  Latin1Source source;
  void* ctx;
  std::unique_ptr<unsigned char[]> raw;
  int raw_size;
};

int read_latin1(void* p, char* buf, int len) {
  auto* s = static_cast<Latin1Stream*>(p);
  const int want = std::min(len / 2, s->raw_size);
  if (want <= 0) return -1;
  // Whole pieces but at the end: the parser reads a document in memory whole,
  // and some of its look-aheads take a short read for the end of the input.
  int got = 0;
  while (got < want) {
    const int n = s->source(s->ctx, reinterpret_cast<char*>(s->raw.get()) + got, want - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  if (got == 0) return 0;
  char* w = buf;
  for (int i = 0; i < got; i++) {
    const unsigned char c = s->raw[static_cast<size_t>(i)];
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
    } else {
      *w++ = static_cast<char>(0xC0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<int>(w - buf);
}

int close_latin1(void* p) {
  delete static_cast<Latin1Stream*>(p);
  return 0;
}

}  // namespace

xmlParserCtxtPtr new_latin1_stream_context(Latin1Source source, void* ctx, const char** msg) {
  ensure_libxml();
  constexpr int kPiece = 16384;
  auto* s = new (std::nothrow) Latin1Stream{source, ctx, nullptr, kPiece};
  if (s != nullptr) s->raw.reset(new (std::nothrow) unsigned char[kPiece]);
  if (s == nullptr || !s->raw || source == nullptr) {
    delete s;
    *msg = kMsgNoParser;
    return nullptr;
  }
  // The input owns `s` from here: it is closed (and `s` freed) with it, also
  // when the context cannot be made.
  xmlParserCtxtPtr ctxt = xmlCreateIOParserCtxt(nullptr, nullptr, read_latin1, close_latin1, s, XML_CHAR_ENCODING_NONE);
  return ready_context(ctxt, XML_CHAR_ENCODING_UTF8, msg);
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
