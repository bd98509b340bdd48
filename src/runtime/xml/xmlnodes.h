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

}  // namespace vkxml
