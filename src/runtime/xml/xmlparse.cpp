#include "runtime/xml/xmlparse.h"

#include <libxml/parserInternals.h>

#include <memory>
#include <mutex>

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

xmlParserCtxtPtr new_latin1_context(const char* buffer, int size, bool isFile, const char** msg) {
  ensure_libxml();
  xmlParserCtxtPtr ctxt = isFile ? xmlCreateFileParserCtxt(buffer) : xmlCreateMemoryParserCtxt(buffer, size);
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
