/*
 * Converts linked category lists and the request for such a list to XML text and back. The writers
 * build a tree under a new root and dump it; the readers parse the text, look up children by name
 * and copy what they find into records, so no result points into the tree. A `Doc` owns the tree
 * in each public call and frees it on every return. The walk over the category elements takes its
 * per-element reader as a callback, so a reader for another category layout can share it.
 */
#include "records/sitecat/sitecat_doc.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/engine/recmem.h"
#include "records/sitecat/sitecat_text.h"
#include "runtime/text/vkencoding.h"
#include "runtime/xml/xmlhelperstl.h"

namespace {

using X = XmlHelperStl;

struct DocDeleter {
  void operator()(xmlDoc* d) const { X::_xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

// The result set only refers to nodes of the document, so it has to be used and freed while the
// document still exists.
struct XPathDeleter {
  void operator()(xmlXPathObject* o) const { X::_xmlXPathFreeObject(o); }
};

constexpr size_t kSerialLen = 16;
// Characters without the terminator, enough for "pt_br"; buffers need one byte more.
constexpr size_t kLinguaLen = 5;
// Categories from this number up are an administrator's; above it they
// also carry a serial.
constexpr vki32 kFirstCustomId = 128;

// A record's UTF-8 text as the Latin-1 text the XML helpers take: converted
// when every character fits Latin-1, else its bytes as they are (which a
// reader turns back into the same UTF-8).
std::string to_doc_text(const char* text, size_t max) {
  // The length is bounded by the field, so a field filled to its last byte without a terminator is
  // not read past its end.
  std::string s(text, strnlen(text, max));
  if (vk_encd_validate_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size()) != VK_UTF8_VALID) return s;
  char* latin1 = nullptr;
  if (X::UTF8Tolatin1(s.c_str(), &latin1) != X::CONV_OK) return s;
  std::string out(latin1);
  delete[] latin1;
  return out;
}

// Going through 64 bits keeps an unsigned 32-bit time positive: 4294967295 is written as such, not
// as -1.
void insert_decimal(xmlNodePtr parent, const char* name, vki64 value, bool unique) {
  X::insertNodeText(parent, name, std::to_string(value).c_str(), unique);
}

void pack_category(xmlNodePtr cats, const sitecat_cat* c) {
  xmlNodePtr node = X::insertNode(cats, "categoria", false);
  X::insertNodeText(node, "nome", to_doc_text(c->nome, sizeof c->nome).c_str(), false);
  X::insertNodeText(node, "desc", to_doc_text(c->desc, sizeof c->desc).c_str(), false);
  // The icon goes in unconverted, and read_category takes it back unconverted too.
  if (c->icone != nullptr) X::insertNodeText(node, "icone", c->icone, false);
  insert_decimal(node, "id", c->id, false);
  insert_decimal(node, "pai", c->pai, false);
  // Derived from the number, not from the record's own `custom`: 127 writes 0, 128 writes 1.
  // Number 128 still gets no serial; 129 is the first that does.
  insert_decimal(node, "custom", c->id >= kFirstCustomId ? 1 : 0, false);
  if (c->id > kFirstCustomId) X::insertBase64NodeText(node, "serial", c->serial, sizeof c->serial, false);
}

// A new document with an empty root element of the given name.
Doc new_doc(const char* root_name, xmlNodePtr* root) {
  Doc doc(X::_xmlNewDoc("1.0"));
  if (!doc) return doc;
  *root = xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>(root_name), nullptr);
  // The early return also frees the document. A created root belongs to the tree only once it is
  // set as the root element below.
  if (*root == nullptr) return nullptr;
  xmlDocSetRootElement(doc.get(), *root);
  return doc;
}

int dump(xmlDocPtr doc, char** text, int* length) {
  xmlChar* out = nullptr;
  int len = 0;
  X::_xmlDocDumpMemory(doc, &out, &len);
  // The dump reports failure only through the null pointer. The caller's outputs are left alone
  // then, which is why the pack functions clear them first.
  if (out == nullptr) return 1;
  *text = reinterpret_cast<char*>(out);
  *length = len;
  return 0;
}

// The parsed text and its root; null when it does not parse or has no root.
Doc parse(const char* text, int length, xmlNodePtr* root) {
  if (text == nullptr || length <= 0) return nullptr;
  Doc doc(X::createDocFromMemData(text, length));
  if (doc) *root = X::_xmlDocGetRootElement(doc.get());
  // A document without a root is dropped here, so callers test only the document and may then use
  // the root unchecked. The root is valid as long as the document is.
  if (doc && *root == nullptr) doc.reset();
  return doc;
}

// The field must hold max_chars + 1 bytes. The cut counts bytes: with 5, "en_us_x" becomes
// "en_us".
void copy_prefix(char* field, size_t max_chars, const std::string& text) {
  size_t n = text.size() < max_chars ? text.size() : max_chars;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Copies at most `max` decoded bytes of the node's Base64 text; false when
// the node is absent or its text does not decode.
bool read_base64(xmlDocPtr doc, xmlNodePtr node, void* out, size_t max) {
  size_t n = 0;
  unsigned char* bytes = X::getBase64Text(doc, node, &n);
  if (bytes == nullptr) return false;
  // Fewer decoded bytes than `max` leave the rest of `out` as it was; extra ones are dropped.
  std::memcpy(out, bytes, n < max ? n : max);
  std::free(bytes);
  return true;
}

// One category from its element; NULL when memory runs out.
sitecat_cat* read_category(xmlDocPtr doc, xmlNodePtr node, bool load_icons) {
  // Zeroed memory matters: `icone` stays NULL and `serial` stays zero bytes when they are not read
  // below.
  auto* c = static_cast<sitecat_cat*>(rec_calloc(1, sizeof(sitecat_cat)));
  if (c == nullptr) return nullptr;
  sitecat_copy_text(c->nome, sizeof c->nome, sitecat_text_utf8(X::getFirstChildText(doc, node, "nome")));
  sitecat_copy_text(c->desc, sizeof c->desc, sitecat_text_utf8(X::getFirstChildText(doc, node, "desc")));
  c->id = static_cast<vki32>(sitecat_decimal(X::getFirstChildText(doc, node, "id")));
  c->pai = static_cast<vki32>(sitecat_decimal(X::getFirstChildText(doc, node, "pai")));
  c->custom = static_cast<vki32>(sitecat_decimal(X::getFirstChildText(doc, node, "custom")));
  // Needs the number read above. A missing or undecodable serial is not an error.
  if (c->id > kFirstCustomId) read_base64(doc, X::getFirstChild(node, "serial"), c->serial, sizeof c->serial);
  if (load_icons) {
    std::string icon = X::getFirstChildText(doc, node, "icone");
    // The names lie inside the record and `icone` is still NULL here, so freeing the record alone
    // releases everything.
    if (!icon.empty() && (c->icone = rec_strdup(icon.c_str())) == nullptr) {
      rec_free(c);
      return nullptr;
    }
  }
  return c;
}

}  // namespace

std::string sitecat_text_utf8(const std::string& text) {
  if (vk_encd_validate_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size()) == VK_UTF8_VALID)
    return text;
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char b : text) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes suffice: 0xE7 gives 0xC0 | 3 =
      // 0xC3 and 0x80 | 0x27 = 0xA7.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

void sitecat_copy_text(char* field, size_t size, const std::string& text) {
  size_t n = text.size();
  if (n > size - 1) {
    // text[n] is the first byte left out; while it is a continuation byte the cut is inside a
    // character. With size 4 and the bytes 61 62 C3 A7, n goes from 3 to 2 and "ab" remains.
    n = size - 1;
    // Back off to the start of the character the cut would split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

vki64 sitecat_decimal(const std::string& text) {
  size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return 0;
  // from_chars accepts a minus but neither blanks nor a plus, so both are stepped over here. It
  // stops at the first non-digit: " +42x" gives 42.
  if (text[at] == '+') ++at;
  vki64 value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

int sitecat_pack_cat_list(char** text, int* length, const sitecat_cat* list, const void* serial, vku32 last_mod_time,
                          const char* lingua) {
  if (text == nullptr || length == nullptr) return 1;
  *text = nullptr;
  *length = 0;
  xmlNodePtr root = nullptr;
  Doc doc = new_doc("data", &root);
  if (!doc) return 1;
  if (serial != nullptr)
    X::insertBase64NodeText(root, "serial", static_cast<const unsigned char*>(serial), kSerialLen, true);
  insert_decimal(root, "last_mod_time", last_mod_time, true);
  if (lingua != nullptr) X::insertNodeText(root, "idioma", lingua, true);
  xmlNodePtr cats = X::insertNode(root, "categorias", true);
  // Written in list order, while reading reverses it: a list 3, 2, 1 comes back as 1, 2, 3.
  for (const sitecat_cat* c = list; c != nullptr; c = c->prox) pack_category(cats, c);
  return dump(doc.get(), text, length);
}

int sitecat_unpack_cat_list_ex(const char* text, int length, sitecat_cat** list, void* serial, vku32* last_mod_time,
                               char** lingua, bool load_icons) {
  // Cleared before anything can fail, so each failure return leaves them NULL.
  // sitecat_read_categories relies on this too, as it may return 0 without setting the list.
  if (list != nullptr) *list = nullptr;
  if (lingua != nullptr) *lingua = nullptr;
  xmlNodePtr root = nullptr;
  Doc doc = parse(text, length, &root);
  if (!doc) return 1;
  if (serial != nullptr && !read_base64(doc.get(), X::getFirstChild(root, "serial"), serial, kSerialLen))
    static_cast<unsigned char*>(serial)[0] = 0;
  if (last_mod_time != nullptr)
    *last_mod_time = static_cast<vku32>(sitecat_decimal(X::getFirstChildText(doc.get(), root, "last_mod_time")));
  // Held here until the categories are read, so a failure there frees it. The serial and the time,
  // in contrast, may already be stored when the call fails.
  std::unique_ptr<char, decltype(&rec_free)> lang(nullptr, rec_free);
  if (lingua != nullptr) {
    lang.reset(static_cast<char*>(rec_calloc(kLinguaLen + 1, 1)));
    if (!lang) return 1;
    copy_prefix(lang.get(), kLinguaLen, X::getFirstChildText(doc.get(), root, "idioma"));
  }
  if (list != nullptr &&
      sitecat_read_categories(
          doc.get(), [&](xmlNodePtr n) { return read_category(doc.get(), n, load_icons); }, list) != 0)
    return 1;
  if (lingua != nullptr) *lingua = lang.release();
  return 0;
}

int sitecat_unpack_cat_list(const char* text, int length, sitecat_cat** list, void* serial, vku32* last_mod_time,
                            char** lingua) {
  return sitecat_unpack_cat_list_ex(text, length, list, serial, last_mod_time, lingua, true);
}

int sitecat_pack_cat_list_req(char** text, int* length, const sitecat_cats_req* req) {
  if (text == nullptr || length == nullptr || req == nullptr) return 1;
  *text = nullptr;
  *length = 0;
  xmlNodePtr root = nullptr;
  Doc doc = new_doc("sitecat_cats_req", &root);
  if (!doc) return 1;
  X::insertNodeText(root, "lingua", std::string(req->lingua, strnlen(req->lingua, sizeof req->lingua)).c_str(), false);
  insert_decimal(root, "last_mod_time", req->last_mod_time, false);
  return dump(doc.get(), text, length);
}

int sitecat_unpack_cat_list_req(const char* text, int length, sitecat_cats_req* req) {
  if (req == nullptr) return 1;
  xmlNodePtr root = nullptr;
  Doc doc = parse(text, length, &root);
  if (!doc) return 1;
  // The request is written only after the parse succeeded; a failed call leaves it unchanged.
  req->last_mod_time = static_cast<vku32>(sitecat_decimal(X::getFirstChildText(doc.get(), root, "last_mod_time")));
  copy_prefix(req->lingua, sizeof req->lingua - 1, X::getFirstChildText(doc.get(), root, "lingua"));
  return 0;
}

int sitecat_read_categories(xmlDocPtr doc, const std::function<sitecat_cat*(xmlNodePtr)>& read, sitecat_cat** list) {
  std::unique_ptr<xmlXPathObject, XPathDeleter> set(X::getXPathNodeSet(doc, "/data/categorias/categoria"));
  // The parser does not check the root's name, so a document with another root matches nothing and
  // counts as an empty list, not as a failure.
  if (!set || set->nodesetval == nullptr) return 0;
  sitecat_cat* head = nullptr;
  for (int i = 0; i < set->nodesetval->nodeNr; ++i) {
    sitecat_cat* c = read(set->nodesetval->nodeTab[i]);
    if (c == nullptr) {
      free_cat_list(head);
      return 1;
    }
    // Elements 1, 2, 3 are linked as 3, 2, 1.
    c->prox = head;
    head = c;
  }
  *list = head;
  return 0;
}
