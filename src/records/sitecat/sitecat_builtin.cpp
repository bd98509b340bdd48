/*
 * Produces the built-in category list from an embedded zlib-compressed XML document.
 * sitecat_get_v3_cat_list inflates and parses it, then desempacota_base_cat_list has base_category
 * turn each node into a record in the requested language. Failures are told apart by stage through
 * the SITECAT_V3 codes, and the buffer, parser context and tree are released on every return.
 */
#include "records/sitecat/sitecat_builtin.h"

#include <libxml/parser.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "records/engine/recmem.h"
#include "records/sitecat/sitecat_text.h"
#include "runtime/xml/xmlhelperstl.h"

namespace {

using X = XmlHelperStl;

struct DocDeleter {
  void operator()(xmlDoc* d) const { X::_xmlFreeDoc(d); }
};
struct CtxtDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// The text of the child of `parent` named like the language, as UTF-8.
std::string language_text(xmlDocPtr doc, xmlNodePtr parent, const char* lingua) {
  if (lingua == nullptr || *lingua == '\0') return std::string();
  return sitecat_text_utf8(X::getFirstChildText(doc, parent, lingua));
}

// One category; NULL without `nome` or `desc`, or when memory runs out.
sitecat_cat* base_category(xmlDocPtr doc, xmlNodePtr node, const char* lingua) {
  xmlNodePtr nome = X::getFirstChild(node, "nome");
  xmlNodePtr desc = X::getFirstChild(node, "desc");
  // Only the two elements are required: with a NULL or empty `lingua` their texts are empty and
  // the category is still made.
  if (nome == nullptr || desc == nullptr) return nullptr;
  // Zero-filled, so `pai`, `custom`, `serial` and `prox`, which are not set here, start as 0 or
  // NULL.
  auto* c = static_cast<sitecat_cat*>(rec_calloc(1, sizeof(sitecat_cat)));
  if (c == nullptr) return nullptr;
  sitecat_copy_text(c->nome, sizeof c->nome, language_text(doc, nome, lingua));
  sitecat_copy_text(c->desc, sizeof c->desc, language_text(doc, desc, lingua));
  c->id = static_cast<vki32>(sitecat_decimal(X::getFirstChildText(doc, node, "id")));
  // A returned category has its own icon string, never NULL. On failure the node is in no list
  // yet, so it is released here.
  if ((c->icone = rec_strdup(X::getFirstChildText(doc, node, "icone").c_str())) == nullptr) {
    rec_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

int desempacota_base_cat_list(xmlDocPtr doc, sitecat_cat** list, const char* lingua) {
  if (list == nullptr) return 1;
  *list = nullptr;
  return sitecat_read_categories(
      doc, [&](xmlNodePtr n) { return base_category(doc, n, lingua); }, list);
}

int sitecat_get_v3_cat_list(sitecat_cat** list, const char* lingua) {
  if (list == nullptr) return SITECAT_V3_EXTRACT;
  *list = nullptr;
  // Room for the whole document and a terminator, as the generated data says.
  std::unique_ptr<char, decltype(&rec_free)> text(static_cast<char*>(rec_alloc(cats32_xml_text_size + 1)), rec_free);
  if (!text) return SITECAT_V3_NO_MEMORY;
  // `len` goes in as the capacity and comes back as the inflated size; the extra byte allocated
  // above keeps index `len` valid even when the text fills it.
  uLongf len = cats32_xml_text_size;
  if (uncompress(reinterpret_cast<Bytef*>(text.get()), &len, cats32_xml, cats32_xml_size) != Z_OK)
    return SITECAT_V3_INFLATE;
  text.get()[len] = '\0';
  std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) return SITECAT_V3_NO_PARSER;
  // Read by its own declaration (UTF-8); no network, no entity expansion.
  std::unique_ptr<xmlDoc, DocDeleter> doc(
      xmlCtxtReadMemory(ctxt.get(), text.get(), static_cast<int>(len), nullptr, nullptr, XML_PARSE_NONET));
  if (!doc) return SITECAT_V3_PARSE;
  // The records hold copies of their texts, so the list outlives the tree.
  if (desempacota_base_cat_list(doc.get(), list, lingua) != 0) return SITECAT_V3_EXTRACT;
  return SITECAT_V3_OK;
}
