#include "records/engine/recstream.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/engine/recdoc.h"
#include "records/engine/recmember.h"
#include "runtime/xml/xmlparse.h"
#include "runtime/xml/xmltext.h"

using namespace rec_detail;

namespace {

bool plain_name(const char* name) {
  return name != nullptr && *name != '\0' && std::strpbrk(name, "/@") == nullptr && vkxml::is_xml_name(name);
}

bool plain_row(const RecField& f) {
  // A full-width text is read and written to its last byte, which the
  // stream's texts (cut before the last byte, as the engine's others) are not.
  return (f.kind == RK_TEXT || is_int_kind(f.kind)) && !f.full_width && f.flags == 0 && f.alt == nullptr &&
         f.def_off == kRecNoOff && f.cond_off == kRecNoOff && f.bit == 0 && !f.truth && !f.ranged &&
         f.clears == nullptr && f.alt_doc == nullptr && plain_name(f.name);
}

bool plain_doc(const RecDocSpec* s, vku32 flags) {
  if (s == nullptr || s->rows == nullptr || s->link_off != kRecNoLink || !s->count_first || s->head != nullptr ||
      s->keep != nullptr || s->write_filter != nullptr || s->end_mark >= 0 || (s->flags & ~flags) != 0 ||
      !plain_name(s->collection) || !plain_name(s->item) || !plain_name(s->count_name))
    return false;
  for (size_t i = 0; i < s->rows->n; i++)
    if (!plain_row(s->rows->fields[i])) return false;
  return true;
}

// ================================================================== writing

// The pieces of the document, measured or handed on.
class Out {
 public:
  Out(RecSink sink, void* ctx) : sink_(sink), ctx_(ctx) {}
  bool put(const char* p, size_t n) {
    len_ += n;
    return sink_ == nullptr || sink_(ctx_, p, n);
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }
  size_t len() const { return len_; }

 private:
  RecSink sink_;
  void* ctx_;
  size_t len_ = 0;
};

// A Latin-1 text as the toolkit stores it and the serialiser writes it: a
// control byte but the line feed is a space, markup characters are entity
// references, and everything above ASCII a character reference (the
// document declares no encoding).
void escape_text(const char* text, size_t n, std::string* out) {
  for (size_t i = 0; i < n; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '<') {
      *out += "&lt;";
    } else if (c == '>') {
      *out += "&gt;";
    } else if (c == '&') {
      *out += "&amp;";
    } else if (c >= 0x80) {
      char ref[8];
      std::snprintf(ref, sizeof ref, "&#x%X;", c);
      *out += ref;
    } else {
      out->push_back(c < 0x20 && c != '\n' ? ' ' : static_cast<char>(c));
    }
  }
}

std::string decimal_of(const RecField& f, const void* rec) {
  const vki64 v = load_int(rec, f.off, f.kind);
  if (is_signed_kind(f.kind)) return std::to_string(v);
  if (f.kind == RK_U64) return std::to_string(static_cast<vku64>(v));
  return std::to_string(static_cast<vku64>(v) & ((vku64{1} << (8 * int_size(f.kind))) - 1));
}

// One item, indented as the serialiser indents it.
int item_text(const RecDocSpec* s, const void* rec, std::string* out) {
  out->assign("    <").append(s->item).append(">\n");
  for (size_t i = 0; i < s->rows->n; i++) {
    const RecField& f = s->rows->fields[i];
    std::string value;
    if (f.kind == RK_TEXT) {
      const char* text = at(rec, f.off);
      const size_t n = strnlen(text, f.size - 1);
      if (vkxml::latin1_escaped_size(std::string(text, n).c_str()) > parserXML::kMaxConvertedText)
        return REC_OUT_OF_MEMORY;
      escape_text(text, n, &value);
    } else {
      value = decimal_of(f, rec);
    }
    out->append("      <").append(f.name);
    if (value.empty())
      out->append("/>\n");
    else
      out->append(">").append(value).append("</").append(f.name).append(">\n");
  }
  out->append("    </").append(s->item).append(">\n");
  return REC_OK;
}

// ================================================================== reading

bool named(const xmlNode* n, const char* name) { return vkxml::name_matches(name, std::strlen(name), n->name); }

// The first node from `n` on named `name`, of whatever type, as the
// toolkit's path steps match.
xmlNodePtr first_named(xmlNodePtr n, const char* name) {
  while (n != nullptr && !named(n, name)) n = n->next;
  return n;
}

void drop_node(xmlNodePtr n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

struct StreamRead {
  const RecDocSpec* spec;
  xmlParserCtxtPtr main;  // entity contents are parsed by contexts of their own, never pruned
  RecTake take;
  void* take_ctx;
  std::vector<char> rec;
  bool count_seen = false;
  vki64 declared = 0;
  vki64 present = 0;
  vki64 handed = 0;
  int stop_rc = 0;
  xmlNodePtr coll_done = nullptr;  // the collection once its end was read
};

// An element's text as the toolkit's getters read it: 0 with the text (null
// when none), or the toolkit's failure.
int text_of(xmlDocPtr doc, xmlNodePtr n, std::unique_ptr<char, decltype(&std::free)>* text) {
  char* t = nullptr;
  int rc = parserXML::nodeText(doc, n, &t, nullptr);
  text->reset(t);
  return rc;
}

// A row of an item, as rec_unpack reads it: a text missing or unreadable
// stays empty; a number missing or unreadable takes the default, one
// without text stays as it was.
void read_row(xmlDocPtr doc, xmlNodePtr item, const RecField& f, void* rec) {
  xmlNodePtr el = first_named(item->children, f.name);
  std::unique_ptr<char, decltype(&std::free)> text(nullptr, std::free);
  const int rc = el != nullptr ? text_of(doc, el, &text) : REC_XPATH_NOT_FOUND;
  if (f.kind == RK_TEXT) {
    if (rc != REC_OK) return;
    const size_t n = text != nullptr ? std::min(std::strlen(text.get()), f.size - 1) : 0;
    std::memcpy(at(rec, f.off), text.get() != nullptr ? text.get() : "", n);
    at(rec, f.off)[n] = '\0';
    return;
  }
  if (rc == REC_OK && text == nullptr) return;
  bool ok = rc == REC_OK;
  vki64 v = 0;
  if (ok && f.kind == RK_U64) {
    unsigned long long u = 0;
    ok = vkxml::scan_llu(text.get(), &u);
    v = static_cast<vki64>(u);
  } else if (ok) {
    long long s = 0;
    ok = vkxml::scan_lld(text.get(), &s);
    v = s;
  }
  store_int(rec, f.off, f.kind, ok ? v : f.def);
}

// The lenient count: unreadable, missing or not above 0 is none.
vki64 read_count(xmlDocPtr doc, xmlNodePtr n) {
  std::unique_ptr<char, decltype(&std::free)> text(nullptr, std::free);
  long long v = 0;
  if (text_of(doc, n, &text) != REC_OK || text == nullptr || !vkxml::scan_lld(text.get(), &v)) return 0;
  return v > 0 ? v : 0;
}

// One child of the collection, in document order.
void visit(StreamRead* r, xmlDocPtr doc, xmlNodePtr n) {
  const RecDocSpec* s = r->spec;
  if (!r->count_seen && named(n, s->count_name)) {
    r->count_seen = true;
    r->declared = read_count(doc, n);
    return;
  }
  if (!named(n, s->item)) return;
  r->present++;
  // Once the count is known, the items past it are never the document's.
  if (r->stop_rc != 0 || (r->count_seen && r->present > r->declared)) return;
  std::fill(r->rec.begin(), r->rec.end(), 0);
  for (size_t i = 0; i < s->rows->n; i++) read_row(doc, n, s->rows->fields[i], r->rec.data());
  r->stop_rc = r->take(r->take_ctx, r->rec.data());
  if (r->stop_rc == 0) r->handed++;
}

// Visits the collection's children up to `last` (all with null), freeing
// each when `prune`.
void visit_children(StreamRead* r, xmlDocPtr doc, xmlNodePtr coll, xmlNodePtr last, bool prune) {
  for (xmlNodePtr n = coll->children; n != nullptr;) {
    xmlNodePtr next = n->next;
    const bool end = n == last;
    visit(r, doc, n);
    if (prune) drop_node(n);
    if (end) break;
    n = next;
  }
}

// The collection the toolkit's paths would find under `root`, or null.
xmlNodePtr collection_of(const StreamRead* r, xmlNodePtr root) {
  if (root == nullptr || !named(root, "data")) return nullptr;
  return first_named(root->children, r->spec->collection);
}

int depth_of(xmlNodePtr n) {
  int d = 0;
  for (xmlNodePtr p = n->parent; p != nullptr && p->type == XML_ELEMENT_NODE; p = p->parent) d++;
  return d;
}

// After each element ends, what the readers will never look at again goes:
// the items read, and whatever stands outside the collection.
void end_element(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlNodePtr e = ctxt->node;
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  auto* r = static_cast<StreamRead*>(ctxt->_private);
  if (r == nullptr || ctxt != r->main || e == nullptr || ctxt->myDoc == nullptr) return;
  const int depth = depth_of(e);
  if (depth == 2) {
    xmlNodePtr coll = e->parent;
    const bool ours = coll != r->coll_done && coll == collection_of(r, coll->parent);
    if (ours) {
      visit_children(r, ctxt->myDoc, coll, e, true);
    } else {
      while (coll->children != e) drop_node(coll->children);
      drop_node(e);
    }
  } else if (depth == 1) {
    xmlNodePtr root = e->parent;
    xmlNodePtr coll = collection_of(r, root);
    for (xmlNodePtr n = root->children; n != nullptr && n != e;) {
      xmlNodePtr next = n->next;
      if (!named(n, r->spec->collection)) drop_node(n);
      n = next;
    }
    if (e == coll) {
      visit_children(r, ctxt->myDoc, e, nullptr, true);
      r->coll_done = e;
    } else if (!named(e, r->spec->collection)) {
      drop_node(e);
    }
  }
}

void quiet(void*, const char*, ...) {}

}  // namespace

int rec_pack_stream(const RecDocSpec* spec, const void* recs, int count, RecSink sink, void* ctx, size_t* len) {
  if (len != nullptr) *len = 0;
  if (!plain_doc(spec, RD_EMPTY_DOC | RD_INDENTED | RD_COUNT_LENIENT) || !(spec->flags & RD_EMPTY_DOC) ||
      !(spec->flags & RD_INDENTED))
    return REC_INVALID_PARAMETER;
  if (recs == nullptr || count < 0) count = 0;
  Out out(sink, ctx);
  std::string head = std::string("<?xml version=\"1.0\"?>\n<data>\n  <") + spec->collection + ">\n    <" +
                     spec->count_name + ">" + std::to_string(count) + "</" + spec->count_name + ">\n";
  if (!out.put(head)) return 1;
  std::string item;
  for (int i = 0; i < count; i++) {
    if (int rc = item_text(spec, at(recs, static_cast<size_t>(i) * spec->rows->rec_size), &item); rc != REC_OK)
      return rc;
    if (!out.put(item)) return 1;
  }
  if (!out.put(std::string("  </") + spec->collection + ">\n</data>\n")) return 1;
  if (len != nullptr) *len = out.len();
  return REC_OK;
}

int rec_unpack_stream(const RecDocSpec* spec, RecSource source, void* src_ctx, RecTake take, void* take_ctx,
                      int* count) {
  if (count != nullptr) *count = 0;
  if (count == nullptr || source == nullptr || take == nullptr ||
      !plain_doc(spec, RD_EMPTY_DOC | RD_INDENTED | RD_COUNT_LENIENT) || !(spec->flags & RD_COUNT_LENIENT))
    return REC_INVALID_PARAMETER;
  const char* msg = nullptr;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(
      vkxml::new_latin1_stream_context(source, src_ctx, &msg), &xmlFreeParserCtxt);
  if (!ctxt) return REC_OUT_OF_MEMORY;
  StreamRead r{spec, ctxt.get(), take, take_ctx, std::vector<char>(spec->rows->rec_size)};
  ctxt->_private = &r;
  ctxt->sax->endElementNs = end_element;
  // A damaged file is the caller's to report, not the parser's on stderr.
  ctxt->sax->error = quiet;
  ctxt->sax->warning = quiet;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(vkxml::run_parser(ctxt.get(), &msg), &xmlFreeDoc);
  if (r.stop_rc != 0) return r.stop_rc;
  if (!doc) return REC_PARSE_ERROR;
  // A collection that is not an element (a reference to an entity holding
  // the items) had no end to read them at.
  xmlNodePtr coll = collection_of(&r, xmlDocGetRootElement(doc.get()));
  if (coll != nullptr && coll != r.coll_done) visit_children(&r, doc.get(), coll, nullptr, false);
  if (r.stop_rc != 0) return r.stop_rc;
  const vki64 n = r.count_seen ? std::min(r.declared, r.present) : 0;
  *count = static_cast<int>(std::min(n, r.handed));
  return REC_OK;
}
