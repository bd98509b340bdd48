// Node construction that notices libxml2 running out of memory: libxml2
// 2.9.14 hands back nodes whose name or text could not be copied, and copies
// that lack attributes, namespaces or children, without saying so.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

namespace vkxml {

// An element named `name` in `doc`, or null when it could not be made whole.
xmlNodePtr new_element(xmlDocPtr doc, const xmlChar* name);

// A text node of `len` bytes at `value`, or null when its text was lost.
xmlNodePtr new_text(xmlDocPtr doc, const char* value, size_t len);

// A deep copy of `node` for `doc`, or null when any part of it could not be
// copied; a partial copy is freed.
xmlNodePtr copy_node(xmlNodePtr node, xmlDocPtr doc);

// Whether `node` and what it holds can be written and read back as they
// are.  Documents are written without an encoding and read as ISO-8859-1:
// texts and attribute values above ASCII go out as character references,
// but names, comments, processing instructions and CDATA go out as raw
// UTF-8, which reads back as other characters or not at all (a Latin-1
// name read from a peer's document).
bool writes_back_whole(const xmlNode* node);

}  // namespace vkxml
