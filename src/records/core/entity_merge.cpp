/*
 * Merges two entity documents that are already sorted by name, working on their XML trees without
 * building Entity records. Each input is parsed and its entity elements are selected once; the
 * merge then walks both selections with one index each, copying the element with the lower name to
 * the output. The elements belong to the readers, so both must live until the output is built. The
 * outer function turns exceptions into -1 and hands out a malloc copy.
 */
#include "records/core/entity_merge.h"

#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "runtime/xml/xmlreader.h"
#include "runtime/xml/xmlwriter.h"

namespace {

// One input: its entity elements selected once, so walking them costs one
// step each, whatever the size of the table.
class EntitySource : public XMLReader {
 public:
  EntitySource(const char* text, int len) : XMLReader(text, len), items_(nullptr, xmlXPathFreeObject) {
    count_ = getIntTag("/data/Entities/n_entity");
    if (count_ < 0) throw std::runtime_error("n_entity negativo");
    if (count_ > 0) items_.reset(findXPath("/data/Entities/entity"));
    // Fewer elements than n_entity is an error; any beyond it are ignored.
    if (count_ > 0 && items_->nodesetval->nodeNr < count_)
      throw std::runtime_error("profundidade inexistente para a tag /data/Entities/entity");
  }
  int count() const { return count_; }

  // The entity's name as stored (UTF-8 keeps the byte order of Latin-1).
  std::string name(int i) const {
    for (xmlNodePtr c = node(i)->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, BAD_CAST "name")) continue;
      std::unique_ptr<xmlChar, decltype(xmlFree)> text(xmlNodeGetContent(c), xmlFree);
      return text ? reinterpret_cast<const char*>(text.get()) : "";
    }
    // An entity without a name element compares as empty and so sorts first.
    return "";
  }

  // The whole entity element, copied unchanged.
  const xmlNode* element(int i) const { return node(i); }

 private:
  xmlNodePtr node(int i) const { return items_->nodesetval->nodeTab[i]; }

  int count_ = 0;
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> items_;
};

}  // namespace

std::string _merge_entities(const char* first, int first_len, const char* second, int second_len) {
  EntitySource a(first, first_len);
  EntitySource b(second, second_len);
  XMLWriter out("1.0");
  out.insertChild("data");
  out.insertChild("/data", "Entities");
  out.insertChild("/data/Entities", "n_entity", a.count() + b.count());
  int i = 0, j = 0;
  while (i < a.count() || j < b.count()) {
    // Alpha, Delta merged with Beta gives Alpha, Beta, Delta. The index tests come first so that
    // name() is not called past the end of an input. The order is assumed, not checked.
    bool take_first = j >= b.count() || (i < a.count() && std::strcmp(a.name(i).c_str(), b.name(j).c_str()) <= 0);
    out.insertXMLChild("/data/Entities", take_first ? a.element(i++) : b.element(j++));
  }
  return out.getXML();
}

int merge_entities(char** text, int* len, const char* first, int first_len, const char* second, int second_len) {
  if (text == nullptr || len == nullptr) return -1;
  *text = nullptr;
  *len = 0;
  try {
    std::string merged = _merge_entities(first, first_len, second, second_len);
    char* copy = static_cast<char*>(std::malloc(merged.size() + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, merged.c_str(), merged.size() + 1);
    *text = copy;
    *len = static_cast<int>(merged.size());
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}
