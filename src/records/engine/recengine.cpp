// The one engine behind every record table: numbers, texts, blocks, entity-
// name lists, counted buffers, embedded documents and custom elements.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"

namespace {

char* at(void* rec, size_t off) { return static_cast<char*>(rec) + off; }
const char* at(const void* rec, size_t off) { return static_cast<const char*>(rec) + off; }

bool is_signed_kind(RecKind k) { return k == RK_I8 || k == RK_I16 || k == RK_I32 || k == RK_I64; }

size_t num_size(RecKind k) {
  switch (k) {
    case RK_I8:
    case RK_U8:
      return 1;
    case RK_I16:
    case RK_U16:
      return 2;
    case RK_I32:
    case RK_U32:
      return 4;
    default:
      return 8;
  }
}

// Members are read and written through memcpy: records such as the filter
// rule are packed, so a member may not sit on its natural boundary.
template <typename T>
T load_member(const void* rec, size_t off) {
  T p;
  std::memcpy(&p, at(rec, off), sizeof(p));
  return p;
}

vki64 load_num(const void* rec, size_t off, RecKind k) {
  switch (k) {
    case RK_I8:
      return load_member<vki8>(rec, off);
    case RK_U8:
      return load_member<vku8>(rec, off);
    case RK_I16:
      return load_member<vki16>(rec, off);
    case RK_U16:
      return load_member<vku16>(rec, off);
    case RK_I32:
      return load_member<vki32>(rec, off);
    case RK_U32:
      return load_member<vku32>(rec, off);
    default:
      return load_member<vki64>(rec, off);
  }
}

// Keeps only the member's width of the value, as the toolkit's reader does.
void store_num(void* rec, size_t off, RecKind k, vki64 v) {
  auto u = static_cast<vku64>(v);
  size_t n = num_size(k);
  for (size_t i = 0; i < n; i++) at(rec, off)[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

template <typename T>
void store_ptr(void* rec, size_t off, T p) {
  std::memcpy(at(rec, off), &p, sizeof(p));
}

std::string join(const char* base, const char* name) { return std::string(base) + "/" + name; }

// The parent of an element path below the item ("tunnel" of "tunnel/flags").
std::string group_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? std::string(name, static_cast<size_t>(slash - name)) : std::string();
}

const char* leaf_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

int write_num(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  if (f.kind == RK_DOUBLE) {
    double d;
    std::memcpy(&d, at(rec, f.off), sizeof(d));
    return doc->insertChild(parent, name, d);
  }
  vki64 v = load_num(rec, f.off, f.kind);
  if (is_signed_kind(f.kind)) return doc->insertChild(parent, name, v);
  if (f.kind == RK_U64) return doc->insertChild(parent, name, static_cast<vku64>(v));
  return doc->insertChild(parent, name, static_cast<vku64>(v) & ((vku64{1} << (8 * num_size(f.kind))) - 1));
}

// Byte size of a list as a document writes it.
int list_write_size(const char* list, vku16 flags) {
  if (list == nullptr) return (flags & RL_NULL_AS_ONE) ? 1 : 0;
  int size = ent_list_size(list);
  return (size == 1 && (flags & RL_EMPTY_AS_ZERO)) ? 0 : size;
}

int write_list(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const auto* spec = static_cast<const RecListSpec*>(f.ext);
  const char* list = load_member<const char*>(rec, f.off);
  int size = list_write_size(list, spec->flags);
  const auto* bytes = reinterpret_cast<const vku8*>(list);
  size_t n = list != nullptr ? static_cast<size_t>(size) : 0;
  bool data = size > 0 || (spec->flags & RL_DATA_ALWAYS);
  int rc = REC_OK;
  if (spec->size_name == nullptr) {  // length/data form
    std::string el = join(parent, name);
    if ((rc = doc->insertChild(parent, name, "")) != REC_OK) return rc;
    if ((rc = doc->insertChild(el.c_str(), "length", static_cast<vki64>(size))) != REC_OK) return rc;
    return data ? doc->insertRawChild(el.c_str(), "data", bytes, n) : REC_OK;
  }
  bool after = (spec->flags & RL_SIZE_AFTER) != 0;
  if (!after && (rc = doc->insertChild(parent, spec->size_name, static_cast<vki64>(size))) != REC_OK) return rc;
  if (data && (rc = doc->insertRawChild(parent, name, bytes, n)) != REC_OK) return rc;
  if (after) rc = doc->insertChild(parent, spec->size_name, static_cast<vki64>(size));
  return rc;
}

int write_bytes(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const auto* spec = static_cast<const RecBytesSpec*>(f.ext);
  vki64 len = load_num(rec, spec->len_off, spec->len_kind);
  const vku8* buf = load_member<const vku8*>(rec, f.off);
  return doc->insertRawChild(parent, name, buf, buf != nullptr && len > 0 ? static_cast<size_t>(len) : 0);
}

int write_nested(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const auto* spec = static_cast<const RecNestedSpec*>(f.ext);
  char* text = nullptr;
  int len = 0;
  int rc = spec->pack(rec, &text, &len);
  if (rc == REC_OK && text != nullptr) rc = doc->insertXMLChild(parent, name, text, len);
  RecDoc::_xmlFree(text);
  return rc;
}

int write_field(RecDoc* doc, const char* parent, const void* rec, const RecField& f) {
  const char* name = leaf_of(f.name);
  switch (f.kind) {
    case RK_TEXT: {
      // A member that fills its whole width has no terminator of its own.
      size_t n = strnlen(at(rec, f.off), f.size);
      std::unique_ptr<char, decltype(&rec_free)> text(static_cast<char*>(rec_alloc(n + 1)), rec_free);
      if (text == nullptr) return REC_OUT_OF_MEMORY;
      std::memcpy(text.get(), at(rec, f.off), n);
      text.get()[n] = '\0';
      return doc->insertChild(parent, name, text.get());
    }
    case RK_BLOCK:
      return doc->insertRawChild(parent, name, reinterpret_cast<const vku8*>(at(rec, f.off)), f.size);
    case RK_ENTLIST:
      return write_list(doc, parent, name, rec, f);
    case RK_BYTES:
      return write_bytes(doc, parent, name, rec, f);
    case RK_NESTED:
      return write_nested(doc, parent, name, rec, f);
    case RK_CUSTOM: {
      RecWriteCtx ctx{doc, parent};
      return static_cast<const RecCustomSpec*>(f.ext)->write(&ctx, rec);
    }
    default:
      return write_num(doc, parent, name, rec, f);
  }
}

// ---- reading ----

struct Reader {
  RecDoc* doc;
  const char* item_rel;
  std::string path(const char* name) const { return join(item_rel, name); }
};

int read_num(const Reader& r, void* rec, const RecField& f) {
  std::string p = r.path(f.name);
  int rc;
  if (f.kind == RK_DOUBLE) {
    double d = 0;
    std::memcpy(&d, at(rec, f.off), sizeof(d));
    rc = r.doc->getTAGValue(p.c_str(), &d);
    if (rc == REC_OK) std::memcpy(at(rec, f.off), &d, sizeof(d));
  } else if (f.kind == RK_U64) {
    vku64 v = static_cast<vku64>(load_num(rec, f.off, f.kind));
    rc = r.doc->getTAGValue(p.c_str(), &v);
    if (rc == REC_OK) store_num(rec, f.off, f.kind, static_cast<vki64>(v));
  } else {
    vki64 v = load_num(rec, f.off, f.kind);
    rc = r.doc->getTAGValue(p.c_str(), &v);
    if (rc == REC_OK) store_num(rec, f.off, f.kind, v);
  }
  if (rc != REC_OK && !(f.flags & RF_REQ)) {
    if (f.kind == RK_DOUBLE) {
      double d = static_cast<double>(f.def);
      std::memcpy(at(rec, f.off), &d, sizeof(d));
    } else {
      store_num(rec, f.off, f.kind, f.def);
    }
    return REC_OK;
  }
  return rc;
}

int read_block(const Reader& r, void* rec, const RecField& f) {
  int rc = r.doc->getTAGRawData(r.path(f.name).c_str(), reinterpret_cast<unsigned char*>(at(rec, f.off)), f.size);
  if (rc != REC_OK) {
    if (f.flags & RF_REQ) return rc;
    std::memset(at(rec, f.off), static_cast<int>(f.def & 0xFF), f.size);
  }
  return REC_OK;
}

// A size element read as a number; -2 when negative.
int read_size(const Reader& r, const char* name, bool optional, vki64* size) {
  *size = 0;
  int rc = r.doc->getTAGValue(r.path(name).c_str(), size);
  if (rc != REC_OK) {
    *size = 0;
    return optional ? REC_OK : rc;
  }
  return REC_OK;
}

// The list bytes: at most `size` of the decoded bytes, in a buffer that ends
// with two more zero bytes whatever the document held.  The buffer is never
// larger than the data actually present.
int read_list(const Reader& r, void* rec, const RecField& f) {
  const auto* spec = static_cast<const RecListSpec*>(f.ext);
  std::string size_path, data_path;
  if (spec->size_name == nullptr) {  // length/data form
    size_path = std::string(f.name) + "/length";
    data_path = std::string(f.name) + "/data";
  } else {
    std::string group = group_of(f.name);
    size_path = group.empty() ? spec->size_name : group + "/" + spec->size_name;
    data_path = f.name;
  }
  vki64 size = 0;
  int rc = read_size(r, size_path.c_str(), (spec->flags & RL_SIZE_OPTIONAL) || !(f.flags & RF_REQ), &size);
  if (rc != REC_OK) return rc;
  if (size <= 0) return REC_OK;  // no list
  std::vector<vku8> bytes;
  rc = r.doc->getTAGBytes(r.path(data_path.c_str()).c_str(), &bytes);
  if (rc != REC_OK) {
    if (!(spec->flags & RL_BAD_DATA_EMPTY)) return rc;
    bytes.clear();
  }
  size_t n = static_cast<size_t>(size) < bytes.size() ? static_cast<size_t>(size) : bytes.size();
  char* list = ent_list_alloc(n);
  if (list == nullptr) return REC_OUT_OF_MEMORY;
  if (n > 0) std::memcpy(list, bytes.data(), n);
  store_ptr(rec, f.off, list);
  return REC_OK;
}

int read_bytes(const Reader& r, void* rec, const RecField& f) {
  const auto* spec = static_cast<const RecBytesSpec*>(f.ext);
  std::string len_path =
      group_of(f.name).empty() ? std::string(spec->len_name) : group_of(f.name) + "/" + spec->len_name;
  vki64 len = 0;
  int rc = read_size(r, len_path.c_str(), !(f.flags & RF_REQ), &len);
  if (rc != REC_OK) return rc;
  store_num(rec, spec->len_off, spec->len_kind, len);
  if (len == 0) return REC_OK;
  if (len < 0) return REC_PARSE_ERROR;
  std::vector<vku8> bytes;
  rc = r.doc->getTAGBytes(r.path(f.name).c_str(), &bytes);
  // A byte count beyond the data present is not trusted.
  if (rc == REC_OK && bytes.size() < static_cast<vku64>(len)) rc = REC_PARSE_ERROR;
  if (rc != REC_OK) return rc;
  auto* buf = static_cast<vku8*>(rec_calloc(static_cast<size_t>(len), 1));
  if (buf == nullptr) return REC_OUT_OF_MEMORY;
  std::memcpy(buf, bytes.data(), static_cast<size_t>(len));
  store_ptr(rec, f.off, buf);
  return REC_OK;
}

int read_nested(const Reader& r, void* rec, const RecField& f) {
  const auto* spec = static_cast<const RecNestedSpec*>(f.ext);
  char* text = nullptr;
  int len = 0;
  int rc = r.doc->getTAGXML(r.path(f.name).c_str(), &text, &len);
  // An optional document that is absent is no error; one that could not be
  // copied for want of memory is, or its records would be lost unnoticed.
  if (rc != REC_OK) return (f.flags & RF_REQ) || rc == REC_OUT_OF_MEMORY ? rc : REC_OK;
  rc = spec->unpack(rec, text, len);
  RecDoc::_xmlFree(text);
  return rc;
}

int read_field(const Reader& r, void* rec, const RecField& f) {
  switch (f.kind) {
    case RK_TEXT: {
      int rc = r.doc->getTAGString(r.path(f.name).c_str(), at(rec, f.off), f.size);
      return (rc != REC_OK && (f.flags & RF_REQ)) ? rc : REC_OK;
    }
    case RK_BLOCK:
      return read_block(r, rec, f);
    case RK_ENTLIST:
      return read_list(r, rec, f);
    case RK_BYTES:
      return read_bytes(r, rec, f);
    case RK_NESTED:
      return read_nested(r, rec, f);
    case RK_CUSTOM: {
      RecReadCtx ctx{r.doc, r.item_rel};
      return static_cast<const RecCustomSpec*>(f.ext)->read(&ctx, rec);
    }
    default:
      return read_num(r, rec, f);
  }
}

bool is_list(const RecDocSpec* s) { return s->link_off != kRecNoLink; }

void release_records(const RecDocSpec* s, void* recs, int count) {
  if (recs == nullptr) return;
  if (s->release != nullptr) {
    s->release(recs, count);
    return;
  }
  if (is_list(s)) {
    while (recs != nullptr) {
      void* next = load_member<void*>(recs, s->link_off);
      rec_free_fields(s->fields, s->n_fields, recs);
      rec_free(recs);
      recs = next;
    }
    return;
  }
  for (int i = 0; i < count; i++) rec_free_fields(s->fields, s->n_fields, at(recs, i * s->rec_size));
  rec_free(recs);
}

bool empty_input(const char* text, int len) { return text == nullptr || len <= 0 || text[0] == '\0'; }

// Starts a document with `data` and the collection.
int begin_doc(RecDoc* doc, const RecDocSpec* s, std::string* coll_path) {
  *coll_path = join("/data", s->collection);
  int rc = doc->insertChild(nullptr, "data", "");
  if (rc == REC_OK) rc = doc->insertChild("/data", s->collection, "");
  return rc;
}

int finish_doc(RecDoc* doc, char** text, int* len) { return doc->getXmlTree(text, len); }

}  // namespace

int rec_write_fields(RecDoc* doc, const char* item_path, const RecField* fields, size_t n, const void* rec) {
  std::string open_group;
  for (size_t i = 0; i < n; i++) {
    const RecField& f = fields[i];
    if (f.flags & RF_NO_WRITE) continue;
    std::string group = group_of(f.name);
    std::string parent = item_path;
    if (!group.empty()) {
      // Fields of one group stand together in the table; the group element
      // is opened by its first field.
      if (group != open_group) {
        int rc = doc->insertChild(item_path, group.c_str(), "");
        if (rc != REC_OK) return rc;
        open_group = group;
      }
      parent = join(item_path, group.c_str());
    } else {
      open_group.clear();
    }
    int rc = write_field(doc, parent.c_str(), rec, f);
    if (rc != REC_OK) return rc;
  }
  return REC_OK;
}

int rec_read_fields(RecDoc* doc, const char* item_rel, const RecField* fields, size_t n, void* rec) {
  Reader r{doc, item_rel};
  for (size_t i = 0; i < n; i++) {
    if (fields[i].flags & RF_NO_READ) continue;
    int rc = read_field(r, rec, fields[i]);
    if (rc != REC_OK) return rc;
  }
  return REC_OK;
}

void rec_free_fields(const RecField* fields, size_t n, void* rec) {
  for (size_t i = 0; i < n; i++) {
    if (fields[i].kind != RK_ENTLIST && fields[i].kind != RK_BYTES) continue;
    rec_free(load_member<void*>(rec, fields[i].off));
    store_ptr<void*>(rec, fields[i].off, nullptr);
  }
}

int rec_read_count(RecDoc* doc, const char* count_path, const char* item_path, int* count) {
  *count = 0;
  vki64 n = 0;
  int rc = doc->getTAGValue(count_path, &n);
  if (rc != REC_OK) return rc;
  if (n < 0 || n > INT32_MAX) return REC_PARSE_ERROR;
  if (n > 0) {
    int present = doc->getQtdeNodeChild(item_path);
    if (present < n) return REC_INVALID_DEEP;
  }
  *count = static_cast<int>(n);
  return REC_OK;
}

int rec_pack(const RecDocSpec* s, char** text, int* len, const void* recs, int count, const void* head) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (recs == nullptr || (!is_list(s) && count <= 0)) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(&rc);
  if (rc != REC_OK) return rc;
  std::string coll;
  if ((rc = begin_doc(&doc, s, &coll)) != REC_OK) return rc;
  if (s->count_first) {
    if ((rc = doc.insertChild(coll.c_str(), s->count_name, static_cast<vki64>(count))) != REC_OK) return rc;
  }
  if (head != nullptr && (rc = rec_write_fields(&doc, coll.c_str(), s->head_fields, s->n_head_fields, head)) != REC_OK)
    return rc;
  std::string item = join(coll.c_str(), s->item);
  vki64 written = 0;
  for (const void* r = recs; r != nullptr; written++) {
    if (!is_list(s) && written >= count) break;
    if ((rc = doc.insertChild(coll.c_str(), s->item, "")) != REC_OK) return rc;
    if ((rc = rec_write_fields(&doc, item.c_str(), s->fields, s->n_fields, r)) != REC_OK) return rc;
    r = is_list(s) ? load_member<const void*>(r, s->link_off) : at(recs, (written + 1) * s->rec_size);
  }
  if (!s->count_first && (rc = doc.insertChild(coll.c_str(), s->count_name, written)) != REC_OK) return rc;
  return finish_doc(&doc, text, len);
}

namespace {

// Reads item i below the collection into `rec`.
int read_item(RecDoc* doc, const RecDocSpec* s, const std::string& item_abs, const std::string& item_rel, int i,
              void* rec) {
  int rc = doc->setRoot(item_abs.c_str(), i);
  if (rc != REC_OK) return rc;
  rc = rec_read_fields(doc, item_rel.c_str(), s->fields, s->n_fields, rec);
  doc->backToDocRoot();
  return rc;
}

int unpack_items(RecDoc* doc, const RecDocSpec* s, int n, void** out) {
  std::string item_abs = join(join("/data", s->collection).c_str(), s->item);
  std::string item_rel = std::string("/") + s->item;
  if (!is_list(s)) {
    void* recs = rec_calloc(static_cast<size_t>(n), s->rec_size);
    if (recs == nullptr) return REC_OUT_OF_MEMORY;
    *out = recs;
    for (int i = 0; i < n; i++) {
      int rc = read_item(doc, s, item_abs, item_rel, i, at(recs, i * s->rec_size));
      if (rc != REC_OK) return rc;
    }
    return REC_OK;
  }
  void* tail = nullptr;
  for (int i = 0; i < n; i++) {
    void* rec = rec_calloc(1, s->rec_size);
    if (rec == nullptr) return REC_OUT_OF_MEMORY;
    // Linked at once, so that a failure below still releases it.
    if (tail == nullptr)
      *out = rec;
    else
      store_ptr(tail, s->link_off, rec);
    tail = rec;
    int rc = read_item(doc, s, item_abs, item_rel, i, rec);
    if (rc != REC_OK) return rc;
  }
  return REC_OK;
}

}  // namespace

int rec_unpack(const RecDocSpec* s, const char* text, int len, void** recs, int* count, void* head) {
  if (recs == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *recs = nullptr;
  *count = 0;
  if (empty_input(text, len)) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(text, len, &rc);
  if (rc != REC_OK) return rc;
  std::string coll = join("/data", s->collection);
  int n = 0;
  rc = rec_read_count(&doc, join(coll.c_str(), s->count_name).c_str(), join(coll.c_str(), s->item).c_str(), &n);
  if (rc != REC_OK || n == 0) return rc;
  if (head != nullptr && (rc = rec_read_fields(&doc, coll.c_str(), s->head_fields, s->n_head_fields, head)) != REC_OK)
    return rc;
  void* built = nullptr;
  rc = unpack_items(&doc, s, n, &built);
  if (rc != REC_OK) {
    release_records(s, built, n);
    return rc;
  }
  *recs = built;
  *count = n;
  return REC_OK;
}

int rec_pack_one(const RecDocSpec* s, char** text, int* len, const void* rec) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (rec == nullptr) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(&rc);
  if (rc != REC_OK) return rc;
  std::string coll;
  if ((rc = begin_doc(&doc, s, &coll)) != REC_OK) return rc;
  if ((rc = rec_write_fields(&doc, coll.c_str(), s->fields, s->n_fields, rec)) != REC_OK) return rc;
  return finish_doc(&doc, text, len);
}

int rec_unpack_one(const RecDocSpec* s, const char* text, int len, void* rec) {
  if (rec == nullptr) return REC_INVALID_PARAMETER;
  std::memset(rec, 0, s->rec_size);
  if (empty_input(text, len)) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(text, len, &rc);
  if (rc != REC_OK) return rc;
  rc = rec_read_fields(&doc, join("/data", s->collection).c_str(), s->fields, s->n_fields, rec);
  if (rc != REC_OK) {
    rec_free_fields(s->fields, s->n_fields, rec);
    std::memset(rec, 0, s->rec_size);
  }
  return rc;
}
