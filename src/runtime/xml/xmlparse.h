// Parsing a document as the XML toolkit reads every document: the bytes are
// ISO-8859-1 whatever the declaration names, nothing is fetched from the
// network, external entities are not loaded and entities are not
// substituted, and libxml2's limits on entity expansion stay in force.
#pragma once

#include <libxml/parser.h>

namespace vkxml {

// libxml2's one-time initialisation, safe from any thread.
void ensure_libxml();

// Messages of a failed parse (constant texts).
extern const char* const kMsgNoParser;
extern const char* const kMsgCharset;
extern const char* const kMsgParse;

// The context for `size` bytes at `buffer`, or for the file it names, with
// the input declared ISO-8859-1 and the options set; null and *msg set on
// failure.  The caller frees it with xmlFreeParserCtxt.
xmlParserCtxtPtr new_latin1_context(const char* buffer, int size, bool isFile, const char** msg);

// Parses with `ctxt`; the document, or null (and *msg) when not well formed.
// The document's own encoding name is dropped: it was read as ISO-8859-1,
// and written back it is ASCII with character references.
xmlDocPtr run_parser(xmlParserCtxtPtr ctxt, const char** msg);

// new_latin1_context + run_parser with libxml2's default error reporting.
xmlDocPtr parse_latin1(const char* buffer, int size, bool isFile);

}  // namespace vkxml
