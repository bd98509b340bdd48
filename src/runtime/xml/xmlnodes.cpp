#include "runtime/xml/xmlnodes.h"

namespace vkxml {

namespace {

bool same_ns_list(xmlNsPtr a, xmlNsPtr b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
    if (!xmlStrEqual(a->href, b->href) || !xmlStrEqual(a->prefix, b->prefix)) return false;
  return a == nullptr && b == nullptr;
}

bool same_ns(xmlNsPtr a, xmlNsPtr b) {
  if (a == nullptr || b == nullptr) return a == b;
  return xmlStrEqual(a->href, b->href) && xmlStrEqual(a->prefix, b->prefix);
}

bool same_tree(xmlNodePtr a, xmlNodePtr b);

// Sibling lists `a` and `b` hold the same nodes.
bool same_list(xmlNodePtr a, xmlNodePtr b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
    if (!same_tree(a, b)) return false;
  return a == nullptr && b == nullptr;
}

// `b` is a whole copy of `a`: a copy that ran out of memory misses a name, a
// text, an attribute, a namespace or a child.  An entity reference's
// children are the target document's entity, not part of the copy.
bool same_tree(xmlNodePtr a, xmlNodePtr b) {
  if (a->type != b->type || !xmlStrEqual(a->name, b->name)) return false;
  if (a->type == XML_ATTRIBUTE_NODE) return same_ns(a->ns, b->ns) && same_list(a->children, b->children);
  if (a->type != XML_ELEMENT_NODE) {
    if (!xmlStrEqual(a->content, b->content)) return false;
    return a->type == XML_ENTITY_REF_NODE || same_list(a->children, b->children);
  }
  if (!same_ns(a->ns, b->ns) || !same_ns_list(a->nsDef, b->nsDef)) return false;
  return same_list(reinterpret_cast<xmlNodePtr>(a->properties), reinterpret_cast<xmlNodePtr>(b->properties)) &&
         same_list(a->children, b->children);
}

// Links `child` last under `parent`; unlike xmlAddChild it never merges two
// texts, which would allocate without saying whether it could.
void append(xmlNodePtr parent, xmlNodePtr child) {
  child->parent = parent;
  child->prev = parent->last;
  if (parent->last != nullptr)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

// The namespace `ns` in scope at `copy`, declared there when it is not.
xmlNsPtr ns_for(xmlDocPtr doc, xmlNodePtr copy, xmlNsPtr ns) {
  xmlNsPtr found = xmlSearchNs(doc, copy, ns->prefix);
  if (found != nullptr && xmlStrEqual(found->href, ns->href)) return found;
  return xmlNewNs(copy, ns->href, ns->prefix);
}

// Copies an element's namespace declarations, namespace and attributes.
bool copy_element_parts(xmlNodePtr node, xmlDocPtr doc, xmlNodePtr copy) {
  for (xmlNsPtr d = node->nsDef; d != nullptr; d = d->next)
    if (xmlNewNs(copy, d->href, d->prefix) == nullptr) return false;
  if (node->ns != nullptr && (copy->ns = ns_for(doc, copy, node->ns)) == nullptr) return false;
  xmlAttrPtr last = nullptr;
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    xmlAttrPtr p = xmlCopyProp(copy, a);
    if (p == nullptr) return false;
    p->prev = last;
    if (last != nullptr)
      last->next = p;
    else
      copy->properties = p;
    last = p;
  }
  return true;
}

// Copies `node` and what it holds for `doc`, node by node: libxml2 2.9.14's
// deep copy leaks the part already copied when an allocation fails.  The
// copy is linked under `parent` at once (namespaces are looked up through
// it); with no parent it is returned alone, or freed when incomplete.
xmlNodePtr copy_into(xmlNodePtr node, xmlDocPtr doc, xmlNodePtr parent) {
  xmlNodePtr copy = xmlDocCopyNode(node, doc, 0);  // no attributes, namespaces or children
  if (copy == nullptr) return nullptr;
  if (parent != nullptr) append(parent, copy);
  bool whole = node->type != XML_ELEMENT_NODE || copy_element_parts(node, doc, copy);
  for (xmlNodePtr c = node->children; whole && c != nullptr && node->type == XML_ELEMENT_NODE; c = c->next)
    whole = copy_into(c, doc, copy) != nullptr;
  if (whole) return copy;
  if (parent == nullptr) xmlFreeNode(copy);  // a linked copy goes with its top
  return nullptr;
}

bool ascii(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s != 0; s++)
    if (*s >= 0x80) return false;
  return true;
}

}  // namespace

bool writes_back_whole(const xmlNode* node) {
  switch (node->type) {
    case XML_COMMENT_NODE:
    case XML_CDATA_SECTION_NODE:
      return ascii(node->content);
    case XML_PI_NODE:
      return ascii(node->name) && ascii(node->content);
    case XML_ELEMENT_NODE:
      break;
    default:
      return true;
  }
  if (!ascii(node->name) || (node->ns != nullptr && !ascii(node->ns->prefix))) return false;
  for (xmlNsPtr d = node->nsDef; d != nullptr; d = d->next)
    if (!ascii(d->prefix)) return false;
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next)
    if (!ascii(a->name) || (a->ns != nullptr && !ascii(a->ns->prefix))) return false;
  for (const xmlNode* c = node->children; c != nullptr; c = c->next)
    if (!writes_back_whole(c)) return false;
  return true;
}

xmlNodePtr new_element(xmlDocPtr doc, const xmlChar* name) {
  xmlNodePtr node = xmlNewDocNode(doc, nullptr, name, nullptr);
  if (node != nullptr && node->name == nullptr) {
    xmlFreeNode(node);
    return nullptr;
  }
  return node;
}

xmlNodePtr new_text(xmlDocPtr doc, const char* value, size_t len) {
  xmlNodePtr text = xmlNewDocTextLen(doc, BAD_CAST value, static_cast<int>(len));
  if (text != nullptr && len > 0 && text->content == nullptr) {
    xmlFreeNode(text);
    return nullptr;
  }
  return text;
}

xmlNodePtr copy_node(xmlNodePtr node, xmlDocPtr doc) {
  xmlNodePtr copy = copy_into(node, doc, nullptr);
  if (copy != nullptr && !same_tree(node, copy)) {
    xmlFreeNode(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace vkxml
