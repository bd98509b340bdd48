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

// Where a streamed document's bytes come from: up to `len` bytes into `buf`,
// 0 at the end, -1 when they cannot be read.
typedef int (*Latin1Source)(void* ctx, char* buf, int len);

// The context for a document read piece by piece from `source`, parsed as
// the text of new_latin1_context would be (ISO-8859-1 whatever it declares,
// the same options), so that only the pieces being parsed are held; null
// and *msg set on failure.  Freed with xmlFreeParserCtxt.
xmlParserCtxtPtr new_latin1_stream_context(Latin1Source source, void* ctx, const char** msg);

// Parses with `ctxt`; the document, or null (and *msg) when not well formed.
// The document's own encoding name is dropped: it was read as ISO-8859-1,
// and written back it is ASCII with character references.
xmlDocPtr run_parser(xmlParserCtxtPtr ctxt, const char** msg);

// new_latin1_context + run_parser with libxml2's default error reporting.
xmlDocPtr parse_latin1(const char* buffer, int size, bool isFile);

}  // namespace vkxml
