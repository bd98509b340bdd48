// XmlHelperStl on arbitrary bytes: createDocFromMemData, then
// getXPathNodeText (and the node readers) over expressions built from the
// document's own element names plus a few fixed ones.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/xml/xmlhelperstl.h"

namespace {

void visit(xmlDocPtr doc, xmlNodePtr node, int depth, std::vector<std::string>* exprs) {
  for (; node != nullptr && exprs->size() < 40; node = node->next) {
    XmlHelperStl::getText(doc, node);
    XmlHelperStl::getAttrValue(node, "a");
    size_t n = 0;
    std::free(XmlHelperStl::getBase64Text(doc, node, &n));
    if (node->type != XML_ELEMENT_NODE) continue;
    std::string name = reinterpret_cast<const char*>(node->name);
    exprs->push_back("//" + name);
    exprs->push_back("//*[name()=" + XmlHelperStl::xpathStringLiteral(name) + "]/@*");
    if (depth < 64) visit(doc, node->children, depth + 1, exprs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  xmlDocPtr doc = XmlHelperStl::createDocFromMemData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (doc == nullptr) return 0;
  std::vector<std::string> exprs = {"/", "/*", "//text()", "//@*", "//namespace::*", "//comment()", "/data/x["};
  visit(doc, XmlHelperStl::_xmlDocGetRootElement(doc), 0, &exprs);
  for (const auto& e : exprs) {
    std::string text = XmlHelperStl::getXPathNodeText(doc, e.c_str());
    if (text.size() > 8 * size + 64 && size > 0) std::abort();  // bounded by the input (entities are not expanded)
  }
  XmlHelperStl::insertXPathNodeText(doc, exprs.back().c_str(), "n", "v\xE9", true);
  XmlHelperStl::deleteXPath(doc, "//*[2]");
  xmlChar* out = nullptr;
  int len = 0;
  XmlHelperStl::_xmlDocDumpMemory(doc, &out, &len);
  XmlHelperStl::_xmlFree(out);
  XmlHelperStl::_xmlFreeDoc(doc);
  return 0;
}
