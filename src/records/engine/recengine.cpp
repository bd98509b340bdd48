// The one engine behind every record table: it writes and reads the rows of
// a table below an element, and places records in the document skeleton.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/engine/recmember.h"

using namespace rec_detail;

namespace {

std::string join(const std::string& base, const char* name) {
  if (name == nullptr || name[0] == '\0') return base;
  return base + "/" + name;
}

// The parent of an element path ("tunnel" of "tunnel/flags"), and its leaf.
std::string group_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? std::string(name, static_cast<size_t>(slash - name)) : std::string();
}
const char* leaf_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// "x@attr" and "@attr": the element part and the attribute; NULL attribute
// for an element row.
struct AttrName {
  std::string elem;
  const char* attr = nullptr;
};
AttrName split_attr(const char* name) {
  AttrName a;
  const char* at_sign = std::strchr(name, '@');
  if (at_sign == nullptr) return a;
  a.elem.assign(name, static_cast<size_t>(at_sign - name));
  if (!a.elem.empty() && a.elem.back() == '/') a.elem.pop_back();  // "a/b/@attr": of the group's element
  a.attr = at_sign + 1;
  return a;
}

// "a/b/@attr": an attribute of a group's element, which the row opens.
bool is_group_attr(const RecField& f) {
  const char* at_sign = std::strchr(f.name, '@');
  return at_sign != nullptr && at_sign > f.name && at_sign[-1] == '/';
}

bool is_attr(const RecField& f) { return f.name != nullptr && std::strchr(f.name, '@') != nullptr; }

const char* enum_text(const RecEnumSpec* spec, vki64 v) {
  for (size_t i = 0; i < spec->n; i++)
    if (spec->names[i].value == v) return spec->names[i].text;
  return nullptr;
}

// ================================================================== writing

int pack_impl(const RecDocSpec* s, char** text, int* len, const void* recs, int count, const void* head, int flag,
              bool kept_only, const RecTable* head_rows = nullptr);
int unpack_impl(const RecDocSpec* s, const char* text, int len, void** recs, int* count, void* head,
                const RecTable* head_rows = nullptr);
vki64 count_written(const RecDocSpec* s, const void* recs, int count, int flag, bool kept_only);

// A number of a ranged row outside its range (or not a number at all) is
// the row's default, both ways.
bool outside(const RecField& f, double v) { return f.ranged && !(v >= f.lo && v <= f.hi); }
double in_range(const RecField& f, double v) { return outside(f, v) ? static_cast<double>(f.def) : v; }
vki64 int_as_written(const RecField& f, vki64 v) {
  if (f.truth) v = v != 0 ? 1 : 0;
  return outside(f, static_cast<double>(v)) ? f.def : v;
}

int write_rows(RecDoc* doc, const std::string& parent, const RecTable* t, const void* rec);

int write_int(RecDoc* doc, const char* parent, const char* name, RecKind k, vki64 v) {
  if (is_signed_kind(k)) return doc->insertChild(parent, name, v);
  if (k == RK_U64) return doc->insertChild(parent, name, static_cast<vku64>(v));
  return doc->insertChild(parent, name, static_cast<vku64>(v) & ((vku64{1} << (8 * int_size(k))) - 1));
}

// Byte size of a list as a document writes it.
int list_write_size(const char* list, vku16 flags) {
  if (list == nullptr) return (flags & RL_NULL_AS_ONE) ? 1 : 0;
  int size = ent_list_size(list);
  return (size == 1 && (flags & RL_EMPTY_AS_ZERO)) ? 0 : size;
}

// Item form: one element per name, under the row's name (and its older
// name too with RL_ALT_TWIN), each name cut as the reader will cut it.
int write_list_items(RecDoc* doc, const char* parent, const char* name, const char* list, const RecField& f) {
  const RecListSpec* spec = f.ext.list;
  bool twin = (spec->flags & RL_ALT_TWIN) && f.alt != nullptr;
  std::string base(parent);
  vki64 n = 0;
  int rc = REC_OK;
  auto counts = [&]() {
    int r = doc->insertChild(parent, spec->size_name, n);
    if (r == REC_OK && twin && spec->alt_size_name != nullptr) r = doc->insertChild(parent, spec->alt_size_name, n);
    return r;
  };
  if (!(spec->flags & RL_SIZE_AFTER)) {
    for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) n++;
    if ((rc = counts()) != REC_OK) return rc;
  }
  vki64 written = 0;
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1, written++) {
    size_t len = std::strlen(p);
    if (spec->width > 0 && len > spec->width - 1) len = spec->width - 1;
    std::string value(p, len);
    for (const char* el : {name, twin ? f.alt : nullptr}) {
      if (el == nullptr) continue;
      if ((rc = doc->insertChild(parent, el, "")) != REC_OK) return rc;
      if ((rc = doc->insertChild(join(base, el).c_str(), spec->item_text, value.c_str())) != REC_OK) return rc;
    }
  }
  n = written;
  return (spec->flags & RL_SIZE_AFTER) ? counts() : REC_OK;
}

int write_list(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const RecListSpec* spec = f.ext.list;
  const char* list = load<const char*>(rec, f.off);
  if (spec->flags & RL_ITEMS) return write_list_items(doc, parent, name, list, f);
  int size = list_write_size(list, spec->flags);
  const auto* bytes = reinterpret_cast<const vku8*>(list);
  // An empty string vector is two NUL bytes, whatever the caller's block
  // holds beyond its one.
  static const vku8 kTwoNuls[2] = {0, 0};
  if (list != nullptr && size == 1 && (spec->flags & RL_EMPTY_AS_TWO)) {
    size = 2;
    bytes = kTwoNuls;
  }
  // Nothing is written that its reader would refuse.
  if (spec->max_size != 0 && static_cast<size_t>(size) > spec->max_size) return REC_INVALID_PARAMETER;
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

// The bytes in use of a byte row: its length member, times the columns
// member of a table.
vki64 bytes_in_use(const void* rec, const RecBytesSpec* spec) {
  vki64 len = load_int(rec, spec->len_off, spec->len_kind);
  if (spec->unit > 1) return len <= 0 || len > UINT32_MAX ? 0 : len * static_cast<vki64>(spec->unit);
  if (spec->cols_off == kRecNoOff) return len;
  vki64 cols = load_int(rec, spec->cols_off, spec->cols_kind);
  // Each factor is at most 32 bits wide here; wider ones cannot describe a
  // table held in memory.
  if (len <= 0 || cols <= 0 || len > UINT32_MAX || cols > UINT32_MAX) return 0;
  return len * cols;
}

int write_bytes(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const RecBytesSpec* spec = f.ext.bytes;
  vki64 len = bytes_in_use(rec, spec);
  const vku8* buf = load<const vku8*>(rec, f.off);
  if (spec->own_len) {
    if (buf == nullptr || len <= 0) return REC_OK;
    // The length element counts slots, not bytes.
    vki64 shown = spec->unit > 1 ? load_int(rec, spec->len_off, spec->len_kind) : len;
    int rc = doc->insertChild(parent, spec->len_name, shown);
    if (rc != REC_OK) return rc;
  }
  return doc->insertRawChild(parent, name, buf, buf != nullptr && len > 0 ? static_cast<size_t>(len) : 0);
}

// One record held by value, as a document of its own; a member whose size
// is not the embedded table's record is refused rather than overread.
int write_embed_one(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const RecEmbedSpec* spec = f.ext.embed;
  if (spec->doc->rows->rec_size != f.size) return REC_INVALID_PARAMETER;
  char* text = nullptr;
  int len = 0;
  int rc = spec->doc->item == nullptr ? rec_pack_one(spec->doc, &text, &len, at(rec, f.off))
                                      : rec_pack(spec->doc, &text, &len, at(rec, f.off), 1, nullptr, spec->pack_flag);
  if (rc == REC_OK && text != nullptr) rc = doc->insertXMLChild(parent, name, text, len);
  RecDoc::_xmlFree(text);
  return rc;
}

int write_embed(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const RecEmbedSpec* spec = f.ext.embed;
  if (spec->policy == RE_ONE_BY_VALUE) return write_embed_one(doc, parent, name, rec, f);
  const void* list;
  vki64 count = 0;
  list = load<const void*>(rec, f.off);
  if (spec->policy != RE_NO_COUNT && list != nullptr) {
    count = load_int(rec, spec->count_off, spec->count_kind);
    if (count > INT32_MAX) return REC_INVALID_PARAMETER;
    if (count < 0) count = 0;
  }
  if (spec->policy != RE_NO_COUNT && list == nullptr && spec->null_rc != 0 &&
      load_int(rec, spec->count_off, spec->count_kind) > 0)
    return spec->null_rc;
  if (spec->policy != RE_NO_COUNT && count == 0) list = nullptr;
  int rc;
  if (f.presence != nullptr) {
    const vki64 there = list != nullptr ? 1 : 0;
    if (!f.presence_after && (rc = doc->insertChild(parent, f.presence, there)) != REC_OK) return rc;
    RecField plain = f;
    plain.presence = nullptr;
    if ((rc = write_embed(doc, parent, name, rec, plain)) != REC_OK) return rc;
    return f.presence_after ? doc->insertChild(parent, f.presence, there) : REC_OK;
  }
  if (spec->count_name != nullptr) {
    // The count written is what the document will hold.
    vki64 n =
        list != nullptr ? count_written(spec->doc, list, static_cast<int>(count), spec->pack_flag, spec->kept_only) : 0;
    if ((rc = doc->insertChild(parent, spec->count_name, n)) != REC_OK) return rc;
    if (n == 0) return REC_OK;
  }
  if (list == nullptr) return REC_OK;
  char* text = nullptr;
  int len = 0;
  rc = pack_impl(spec->doc, &text, &len, list, static_cast<int>(count), spec->head_rows != nullptr ? rec : nullptr,
                 spec->pack_flag, spec->kept_only, spec->head_rows);
  if (rc == REC_OK && text != nullptr) rc = doc->insertXMLChild(parent, name, text, len);
  RecDoc::_xmlFree(text);
  return rc;
}

vki64 enum_as_written(const RecField& f, const void* rec) {
  vki64 v = load_int(rec, f.off, f.num);
  return f.truth ? (v != 0 ? 1 : 0) : v;
}

// The text of a value held in an attribute.
int attr_text(const void* rec, const RecField& f, std::string* out) {
  if (is_int_kind(f.kind)) {
    // load_int widens by the member's signedness; only an unsigned 64-bit
    // member needs its bits read back as unsigned.
    vki64 v = load_int(rec, f.off, f.kind);
    if (f.bit != 0) v = (v & f.bit) != 0 ? 1 : 0;
    *out = f.kind == RK_U64 ? std::to_string(static_cast<vku64>(v)) : std::to_string(v);
    return REC_OK;
  }
  switch (f.kind) {
    case RK_TEXT:
      out->assign(at(rec, f.off), strnlen(at(rec, f.off), f.size - 1));
      return REC_OK;
    case RK_STR: {
      const char* s = load<const char*>(rec, f.off);
      out->assign(s != nullptr ? s : "");
      return REC_OK;
    }
    case RK_ENUM: {
      const char* t = enum_text(f.ext.names, enum_as_written(f, rec));
      if (t == nullptr) t = enum_text(f.ext.names, f.def);
      out->assign(t != nullptr ? t : "");
      return REC_OK;
    }
    default:
      return REC_INVALID_PARAMETER;  // only numbers and texts travel in attributes
  }
}

int write_attr(RecDoc* doc, const std::string& parent, const void* rec, const RecField& f) {
  AttrName a = split_attr(f.name);
  std::string value;
  int rc = attr_text(rec, f, &value);
  if (rc != REC_OK) return rc;
  std::string path = a.elem.empty() ? parent : parent + "/" + a.elem;
  return doc->setTAGAttribute(path.c_str(), a.attr, value.c_str());
}

// The UUID's fields as held (native integers, then eight bytes), written in
// the standard text form.
int write_uuid(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const auto* b = reinterpret_cast<const vku8*>(at(rec, f.off)) + 8;
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(load<vku32>(rec, f.off)), static_cast<unsigned>(load<vku16>(rec, f.off + 4)),
                static_cast<unsigned>(load<vku16>(rec, f.off + 6)), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  return doc->insertChild(parent, name, text);
}

int write_bitset(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const RecBitSetSpec* spec = f.ext.bits;
  std::string el = join(parent, name);
  vki64 n = 0;
  for (size_t w = 0; w < f.size / 4; w++) {
    vku32 word = load<vku32>(rec, f.off + 4 * w);
    for (int b = 0; b < 32; b++) {
      if (((word >> b) & 1u) == 0) continue;
      int rc = doc->insertChild(parent, name, "");
      if (rc == REC_OK) rc = doc->insertChild(el.c_str(), spec->value_name, static_cast<vki64>(w * 32 + b + 1));
      if (rc != REC_OK) return rc;
      n++;
    }
  }
  return doc->insertChild(parent, spec->count_name, n);
}

int write_block_ptr(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  const RecBlockPtrSpec* spec = f.ext.block_ptr;
  const auto* block = load<const vku8*>(rec, f.off);
  int rc = REC_OK;
  if (spec->null_name != nullptr &&
      (rc = doc->insertChild(parent, spec->null_name, static_cast<vki64>(block == nullptr ? 1 : 0))) != REC_OK)
    return rc;
  return doc->insertRawChild(parent, name, block, block != nullptr ? spec->size : 0);
}

int write_field(RecDoc* doc, const char* parent, const char* name, const void* rec, const RecField& f) {
  switch (f.kind) {
    case RK_BLOCK_PTR:
      return write_block_ptr(doc, parent, name, rec, f);
    case RK_PRIV:
      return REC_OK;
    case RK_FLOAT:
      return doc->insertChild(parent, name, static_cast<float>(in_range(f, load<float>(rec, f.off))));
    case RK_DOUBLE:
      return doc->insertChild(parent, name, in_range(f, load<double>(rec, f.off)));
    case RK_TEXT: {
      // Written as the reader will take it back: at most the member's width
      // less its terminator (its whole width for a full-width text), even
      // from a member that has none.
      size_t n = strnlen(at(rec, f.off), f.full_width ? f.size : f.size - 1);
      std::unique_ptr<char, decltype(&rec_free)> text(static_cast<char*>(rec_alloc(n + 1)), rec_free);
      if (text == nullptr) return REC_OUT_OF_MEMORY;
      std::memcpy(text.get(), at(rec, f.off), n);
      text.get()[n] = '\0';
      if (f.flags & RF_UTF8) return doc->insertUtf8Child(parent, name, text.get());
      return doc->insertChild(parent, name, text.get());
    }
    case RK_STR: {
      const char* s = load<const char*>(rec, f.off);
      std::string cut;
      if (s != nullptr && f.str_width != 0) s = cut.assign(s, strnlen(s, f.str_width - 1)).c_str();
      if (f.flags & RF_UTF8) return doc->insertUtf8Child(parent, name, s != nullptr ? s : "");
      return doc->insertChild(parent, name, s != nullptr ? s : "");
    }
    case RK_MAC: {
      char text[18];
      rec_mac_text(reinterpret_cast<const vku8*>(at(rec, f.off)), text);
      return doc->insertChild(parent, name, text);
    }
    case RK_IPV6: {
      char text[INET6_ADDRSTRLEN] = {0};
      if (inet_ntop(AF_INET6, at(rec, f.off), text, sizeof text) == nullptr) return REC_INVALID_PARAMETER;
      return doc->insertChild(parent, name, text);
    }
    case RK_BLOCK:
      return doc->insertRawChild(parent, name, reinterpret_cast<const vku8*>(at(rec, f.off)), f.size);
    case RK_ENUM: {
      const char* t = enum_text(f.ext.names, enum_as_written(f, rec));
      if (t == nullptr) t = enum_text(f.ext.names, f.def);
      return doc->insertChild(parent, name, t != nullptr ? t : "");
    }
    case RK_ENTLIST:
      return write_list(doc, parent, name, rec, f);
    case RK_BYTES:
      return write_bytes(doc, parent, name, rec, f);
    case RK_BYTES_FIXED: {
      vki64 len = bytes_in_use(rec, f.ext.bytes);
      size_t n = len <= 0 ? 0 : (static_cast<vku64>(len) < f.size ? static_cast<size_t>(len) : f.size);
      return doc->insertRawChild(parent, name, reinterpret_cast<const vku8*>(at(rec, f.off)), n);
    }
    case RK_EMBED:
      return write_embed(doc, parent, name, rec, f);
    case RK_CUSTOM: {
      RecWriteCtx ctx{doc, parent, name};
      return f.ext.custom->write(&ctx, rec);
    }
    case RK_UUID:
      return write_uuid(doc, parent, name, rec, f);
    case RK_BITSET:
      return write_bitset(doc, parent, name, rec, f);
    case RK_TAIL: {
      vki64 len = load_int(rec, f.ext.bytes->len_off, f.ext.bytes->len_kind);
      return doc->insertRawChild(parent, name, reinterpret_cast<const vku8*>(at(rec, f.off)),
                                 len > 0 ? static_cast<size_t>(len) : 0);
    }
    case RK_CONST:
      return doc->insertChild(parent, name, f.def);
    default: {
      vki64 v = load_int(rec, f.off, f.kind);
      if (f.bit != 0) v = (v & f.bit) != 0 ? 1 : 0;
      return write_int(doc, parent, name, f.kind, int_as_written(f, v));
    }
  }
}

// The elements of a repeated row, walked in order.
struct RepeatWalk {
  const RecRepeatSpec* spec;
  const char* base;  // array or first node
  size_t esize;
  vki64 count;
  const void* elem(vki64 i, const void* prev) const {
    if (spec->store != RS_LIST) return base + static_cast<size_t>(i) * esize;
    return i == 0 ? base : load<const void*>(prev, spec->next_off);
  }
};

int repeat_walk(const RecField& f, const void* rec, RepeatWalk* w) {
  const RecRepeatSpec* spec = f.ext.repeat;
  w->spec = spec;
  w->esize = spec->elem->rec_size;
  w->count = 0;
  switch (spec->store) {
    case RS_ARRAY:
      if (spec->count_off == kRecNoOff) return REC_INVALID_PARAMETER;
      w->base = load<const char*>(rec, f.off);
      if (w->base != nullptr) w->count = load_int(rec, spec->count_off, spec->count_kind);
      if (w->base == nullptr && spec->null_rc != 0 && load_int(rec, spec->count_off, spec->count_kind) > 0)
        return spec->null_rc;
      break;
    case RS_FIXED: {
      w->base = spec->columns ? static_cast<const char*>(rec) : at(rec, f.off);
      vki64 cap = static_cast<vki64>(spec->max);
      if (spec->all_slots) {
        w->count = cap;
      } else if (spec->count_off != kRecNoOff) {
        w->count = load_int(rec, spec->count_off, spec->count_kind);
        if (w->count > cap) w->count = cap;
      } else if (spec->columns || spec->stop_at_empty || spec->skip_empty) {
        w->count = cap;  // the writer's loop finds the slots in use
      } else {
        while (w->count < cap && w->base[static_cast<size_t>(w->count) * w->esize] != '\0') w->count++;
      }
      break;
    }
    case RS_LIST:
      w->base = load<const char*>(rec, f.off);
      for (const char* n = w->base; n != nullptr; n = load<const char*>(n, spec->next_off)) w->count++;
      if (spec->null_rc != 0 && spec->count_off != kRecNoOff &&
          load_int(rec, spec->count_off, spec->count_kind) > w->count)
        return spec->null_rc;
      break;
  }
  if (w->count < 0) w->count = 0;
  return REC_OK;
}

std::vector<std::string> levels_of(const std::string& group) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= group.size() && !group.empty()) {
    size_t slash = group.find('/', start);
    if (slash == std::string::npos) slash = group.size();
    out.push_back(group.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Opens the levels of `group` below `parent` that the group open before
// (`open`, "" for none) does not share with it, and makes `group` the open
// one: "a/b" after "a/c" opens only b, under the a already open.
int open_levels(RecDoc* doc, const std::string& parent, std::string* open, const std::string& group) {
  if (group == *open) return REC_OK;
  std::vector<std::string> had = levels_of(*open), want = levels_of(group);
  size_t shared = 0;
  while (shared < had.size() && shared < want.size() && had[shared] == want[shared]) shared++;
  std::string where = parent;
  for (size_t i = 0; i < want.size(); i++) {
    if (i >= shared) {
      int rc = doc->insertChild(where.c_str(), want[i].c_str(), "");
      if (rc != REC_OK) return rc;
    }
    where += "/" + want[i];
  }
  *open = group;
  return REC_OK;
}

// A table whose element is its value: a first row named "" that carries a
// value (a nameless private part or inline sub-record does not).
bool text_element(const RecTable* t) {
  if (t->n == 0 || t->fields[0].name[0] != '\0') return false;
  return t->fields[0].kind != RK_PRIV && t->fields[0].kind != RK_SUBREC;
}

// Parallel columns: the element table's rows moved to entry i of each
// array, so that element i is read and written in the record itself.
const RecTable* column_rows(const RecTable* et, vki64 i, std::vector<RecField>* moved, RecTable* out) {
  moved->assign(et->fields, et->fields + et->n);
  for (RecField& r : *moved) r.off += static_cast<size_t>(i) * r.size;
  *out = RecTable{moved->data(), moved->size(), et->rec_size};
  return out;
}

// An element with an empty text row: an unused slot.
bool has_empty_text(const RecTable* t, const void* e) {
  for (size_t i = 0; i < t->n; i++)
    if (t->fields[i].kind == RK_TEXT && at(e, t->fields[i].off)[0] == '\0') return true;
  return false;
}

// One repeated element: either an element of its own rows, or (first row
// named "") an element whose text is the value, with attribute rows after.
int write_elem(RecDoc* doc, const std::string& container, const char* leaf, const RecTable* t, const void* e) {
  int rc;
  std::string path = container + "/" + leaf;
  if (text_element(t)) {
    if ((rc = write_field(doc, container.c_str(), leaf, e, t->fields[0])) != REC_OK) return rc;
    RecTable rest{t->fields + 1, t->n - 1, t->rec_size};
    return write_rows(doc, path, &rest, e);
  }
  if ((rc = doc->insertChild(container.c_str(), leaf, "")) != REC_OK) return rc;
  return write_rows(doc, path, t, e);
}

// The wrapper's own level is the repeat's; the levels above it are a group
// that rows around the repeat share ("a/b/wrapper/element").
int write_repeat(RecDoc* doc, const std::string& parent, const void* rec, const RecField& f, std::string* open) {
  RepeatWalk w{};
  int rc = repeat_walk(f, rec, &w);
  if (rc != REC_OK) return rc;
  const RecRepeatSpec* spec = w.spec;
  if (w.count < static_cast<vki64>(spec->min)) return spec->short_rc;
  if (spec->count_in_wrapper && !group_of(f.name).empty()) {
    open->clear();
    std::string container = parent + "/" + group_of(f.name);
    if ((rc = doc->insertChild(parent.c_str(), group_of(f.name).c_str(), "")) != REC_OK) return rc;
    if (spec->count_name != nullptr && !spec->count_after &&
        (rc = doc->insertChild(container.c_str(), spec->count_name, w.count)) != REC_OK)
      return rc;
    const void* e = nullptr;
    for (vki64 i = 0; i < w.count; i++) {
      e = w.elem(i, e);
      if ((rc = write_elem(doc, container, leaf_of(f.name), spec->elem, e)) != REC_OK) return rc;
    }
    if (spec->count_name != nullptr && spec->count_after)
      rc = doc->insertChild(container.c_str(), spec->count_name, w.count);
    return rc;
  }
  std::string wrapper = group_of(f.name);
  std::string above = group_of(wrapper.c_str());
  if (above.empty()) {
    open->clear();
  } else {
    if ((rc = open_levels(doc, parent, open, above)) != REC_OK) return rc;
    wrapper = leaf_of(wrapper.c_str());
  }
  const std::string base = above.empty() ? parent : parent + "/" + above;
  if (spec->count_name != nullptr && !spec->count_after &&
      (rc = doc->insertChild(base.c_str(), spec->count_name, w.count)) != REC_OK)
    return rc;
  if (w.count > 0 || ((spec->count_attr != nullptr || spec->wrapper_always) && !wrapper.empty())) {
    std::string container = base;
    if (!wrapper.empty()) {
      if ((rc = doc->insertChild(base.c_str(), wrapper.c_str(), "")) != REC_OK) return rc;
      container = base + "/" + wrapper;
    }
    const void* e = nullptr;
    std::vector<RecField> moved;
    RecTable shifted{};
    for (vki64 i = 0; i < w.count; i++) {
      e = w.elem(i, e);
      const void* el = spec->columns ? rec : e;
      const RecTable* t = spec->columns ? column_rows(spec->elem, i, &moved, &shifted) : spec->elem;
      if ((spec->stop_at_empty || spec->skip_empty) && has_empty_text(t, el)) {
        if (spec->stop_at_empty) break;
        continue;
      }
      if ((rc = write_elem(doc, container, leaf_of(f.name), t, el)) != REC_OK) return rc;
    }
    if (spec->count_attr != nullptr && container != base &&
        (rc = doc->setTAGAttribute(container.c_str(), spec->count_attr, std::to_string(w.count).c_str())) != REC_OK)
      return rc;
  }
  if (spec->count_name != nullptr && spec->count_after) rc = doc->insertChild(base.c_str(), spec->count_name, w.count);
  return rc;
}

// An owned record's rows stand with the record's own, or under an element
// of its own when the row names one; no record, no element.
int write_subrec(RecDoc* doc, const std::string& parent, const void* rec, const RecField& f) {
  const void* sub = load<const void*>(rec, f.off);
  if (f.presence != nullptr) {
    int rc = doc->insertChild(parent.c_str(), f.presence, static_cast<vki64>(sub != nullptr ? 1 : 0));
    if (rc != REC_OK) return rc;
  }
  if (sub == nullptr) return REC_OK;
  if (f.name[0] == '\0') return write_rows(doc, parent, f.ext.sub, sub);
  int rc = doc->insertChild(parent.c_str(), f.name, "");
  return rc == REC_OK ? write_rows(doc, parent + "/" + f.name, f.ext.sub, sub) : rc;
}

// A record held by value: a member whose size is not the table's record is
// refused rather than overread.
int write_inline(RecDoc* doc, const std::string& parent, const void* rec, const RecField& f) {
  if (f.ext.sub->rec_size != f.size) return REC_INVALID_PARAMETER;
  if (f.name[0] == '\0') return write_rows(doc, parent, f.ext.sub, at(rec, f.off));
  int rc = doc->insertChild(parent.c_str(), f.name, "");
  return rc == REC_OK ? write_rows(doc, parent + "/" + f.name, f.ext.sub, at(rec, f.off)) : rc;
}

bool empty_text(const RecField& f, const void* rec) {
  if (f.kind == RK_TEXT) return at(rec, f.off)[0] == '\0';
  if (f.kind == RK_STR) {
    const char* s = load<const char*>(rec, f.off);
    return s == nullptr || s[0] == '\0';
  }
  if (f.kind == RK_ENTLIST) return load<const char*>(rec, f.off) == nullptr;
  if (f.kind == RK_BYTES) return load<const void*>(rec, f.off) == nullptr || bytes_in_use(rec, f.ext.bytes) <= 0;
  return false;
}

int write_rows(RecDoc* doc, const std::string& parent, const RecTable* t, const void* rec) {
  std::string open_group;
  for (size_t i = 0; i < t->n; i++) {
    const RecField& f = t->fields[i];
    if ((f.flags & RF_NO_WRITE) || !row_applies(f, rec)) continue;
    if ((f.flags & RF_OMIT_EMPTY) && empty_text(f, rec)) continue;
    int rc;
    if (f.kind == RK_VARIANT) {
      const RecTable* rows = pick_case(f.ext.variant, rec);
      rc = rows != nullptr ? write_rows(doc, parent, rows, rec) : REC_OK;
      open_group.clear();
    } else if (f.kind == RK_REPEAT) {
      rc = write_repeat(doc, parent, rec, f, &open_group);
    } else if (f.kind == RK_SUBREC) {
      rc = write_subrec(doc, parent, rec, f);
      open_group.clear();
    } else if (f.kind == RK_INLINE) {
      rc = write_inline(doc, parent, rec, f);
      open_group.clear();
    } else if (is_group_attr(f)) {
      // The group's element stays open: the rows of the group that follow
      // fill it.
      std::string group = split_attr(f.name).elem;
      rc = open_levels(doc, parent, &open_group, group);
      if (rc == REC_OK) rc = write_attr(doc, parent, rec, f);
    } else if (is_attr(f)) {
      // Setting an attribute returns the insertion stack to its element, so
      // a group open before it is closed.
      rc = write_attr(doc, parent, rec, f);
      open_group.clear();
    } else {
      std::string group = group_of(f.name);
      std::string where = parent;
      if (!group.empty()) {
        // Rows of one group stand together in the table; the group element
        // is opened by the first row of the run.
        if ((rc = open_levels(doc, parent, &open_group, group)) != REC_OK) return rc;
        where = parent + "/" + group;
      } else {
        open_group.clear();
      }
      rc = write_field(doc, where.c_str(), leaf_of(f.name), rec, f);
    }
    if (rc != REC_OK) return rc;
  }
  return REC_OK;
}

// ================================================================== reading

// Rows are read by paths relative to the current item ("/rule/comment"),
// or, for the fields of a one-record document and the values of a whole
// collection, by absolute paths ("/data/hash/length"), so that a missing
// one is reported as missing at document level.
struct Reader {
  RecDoc* doc;
  std::string item_rel;
  bool absolute;
  std::string path(const char* name) const { return join(item_rel, name); }
  // The path of `name` from the current item itself, as a walk of repeated
  // elements starts it: item_rel less its first level, which names the item
  // ("/wifi/phy" gives "/phy/...", so a list inside a record held by value
  // is found where it stands).
  std::string walk_path(const char* name) const {
    if (absolute) return path(name);
    size_t second = item_rel.find('/', item_rel[0] == '/' ? 1 : 0);
    return join(second == std::string::npos ? std::string() : item_rel.substr(second), name);
  }
};

int read_rows(const Reader& r, const RecTable* t, void* rec);

// Tries the row's element, then its older name.
template <typename Get>
int get_with_alt(const Reader& r, const RecField& f, Get get) {
  int rc = get(r.path(f.name));
  if (rc != REC_OK && f.alt != nullptr) rc = get(r.path(f.alt));
  return rc;
}

// The default of a number row: its own, or the value of another member.
void set_default(void* rec, const RecField& f) {
  if (f.kind == RK_FLOAT || f.kind == RK_DOUBLE) {
    if (f.kind == RK_FLOAT)
      store(rec, f.off, f.def_off != kRecNoOff ? load<float>(rec, f.def_off) : static_cast<float>(f.def));
    else
      store(rec, f.off, f.def_off != kRecNoOff ? load<double>(rec, f.def_off) : static_cast<double>(f.def));
    return;
  }
  store_int(rec, f.off, f.kind, f.def_off != kRecNoOff ? load_int(rec, f.def_off, f.kind) : f.def);
}

bool is_missing(int rc) { return rc == REC_XPATH_NOT_FOUND || rc == REC_NAME_NOT_FOUND; }

// Whether a failed read of a row fails the document.
bool parse_attr_int(const char* s, RecKind k, vki64* v);
int owned_text(const Reader& r, const RecField& f, char** text);

bool read_fails(const RecField& f, int rc) {
  return (f.flags & RF_REQ) || ((f.flags & RF_BAD_FAILS) && !is_missing(rc));
}

// Whether a failed read of a row leaves the member as it was.
bool bad_leaves(const RecField& f, int rc) { return (f.flags & RF_BAD_LEAVES) && !is_missing(rc); }

// Whether a number read as written fits the member of kind `k` unchanged.
bool value_fits(RecKind k, vki64 v) {
  switch (k) {
    case RK_I8:
      return v >= std::numeric_limits<vki8>::min() && v <= std::numeric_limits<vki8>::max();
    case RK_I16:
      return v >= std::numeric_limits<vki16>::min() && v <= std::numeric_limits<vki16>::max();
    case RK_I32:
      return v >= std::numeric_limits<vki32>::min() && v <= std::numeric_limits<vki32>::max();
    case RK_I64:
    case RK_U64:
      return true;
    default:
      return int_fits(k, v);
  }
}

int read_num(const Reader& r, void* rec, const RecField& f) {
  int rc;
  bool zero = false;
  bool out = false;  // read, but outside the row's range
  if (f.kind == RK_FLOAT || f.kind == RK_DOUBLE) {
    double d = f.kind == RK_FLOAT ? load<float>(rec, f.off) : load<double>(rec, f.off);
    float fl = static_cast<float>(d);
    rc = get_with_alt(r, f, [&](const std::string& p) {
      return f.kind == RK_FLOAT ? r.doc->getTAGValue(p.c_str(), &fl) : r.doc->getTAGValue(p.c_str(), &d);
    });
    if (rc == REC_OK) {
      out = outside(f, f.kind == RK_FLOAT ? fl : d);
      if (f.kind == RK_FLOAT)
        store(rec, f.off, fl);
      else
        store(rec, f.off, d);
      zero = f.kind == RK_FLOAT ? fl == 0 : d == 0;
    }
  } else if (f.strict_num) {
    char* text = nullptr;
    rc = owned_text(r, f, &text);
    std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
    vki64 v = 0;
    if (rc == REC_OK && text != nullptr && text[0] != '\0' &&
        (!parse_attr_int(text, f.kind, &v) || !value_fits(f.kind, v)))
      rc = REC_PARSE_ERROR;
    if (rc == REC_OK) store_int(rec, f.off, f.kind, v);
    zero = load_int(rec, f.off, f.kind) == 0;
  } else if (f.kind == RK_U64) {
    vku64 v = static_cast<vku64>(load_int(rec, f.off, f.kind));
    rc = get_with_alt(r, f, [&](const std::string& p) { return r.doc->getTAGValue(p.c_str(), &v); });
    if (rc == REC_OK) store(rec, f.off, v);
    zero = v == 0;
  } else {
    vki64 v = load_int(rec, f.off, f.kind);
    rc = get_with_alt(r, f, [&](const std::string& p) { return r.doc->getTAGValue(p.c_str(), &v); });
    if (rc == REC_OK) {
      if (f.truth) v = v != 0 ? 1 : 0;
      out = outside(f, static_cast<double>(v));
      store_int(rec, f.off, f.kind, v);
    }
    zero = load_int(rec, f.off, f.kind) == 0;
  }
  if (rc == REC_OK && !out && !(zero && (f.flags & RF_ZERO_MISSING))) return REC_OK;
  if (rc != REC_OK && read_fails(f, rc)) return rc;
  if (rc != REC_OK && bad_leaves(f, rc)) return REC_OK;
  set_default(rec, f);
  return REC_OK;
}

// A flag bit: the element's value, or the default, sets or clears the bit.
void store_bit(void* rec, const RecField& f, vki64 v) {
  vki64 cur = load_int(rec, f.off, f.kind);
  store_int(rec, f.off, f.kind, v != 0 ? (cur | f.bit) : (cur & ~f.bit));
}

int read_bit(const Reader& r, void* rec, const RecField& f) {
  vki64 v = 0;
  int rc = get_with_alt(r, f, [&](const std::string& p) { return r.doc->getTAGValue(p.c_str(), &v); });
  if (rc != REC_OK) {
    if (f.flags & RF_REQ) return rc;
    v = f.def;
  }
  store_bit(rec, f, v);
  return REC_OK;
}

// Two-byte UTF-8 sequences (lead 0xC0 to 0xDF, one continuation byte) each
// become the low 8 bits of their code point; other bytes stay.  In place:
// the text only shrinks.
void utf8_pairs_to_latin1(char* s) {
  auto* p = reinterpret_cast<unsigned char*>(s);
  size_t w = 0;
  for (size_t i = 0; p[i] != 0; i++) {
    if (p[i] >= 0xC0 && p[i] <= 0xDF && p[i + 1] >= 0x80 && p[i + 1] <= 0xBF) {
      p[w++] = static_cast<unsigned char>(((p[i] & 0x03) << 6) | (p[i + 1] & 0x3F));
      i++;
    } else {
      p[w++] = p[i];
    }
  }
  p[w] = 0;
}

// The element's text (or its older name's) in a new buffer released with
// free; NULL when it has none.
int owned_text(const Reader& r, const RecField& f, char** text) {
  return get_with_alt(r, f, [&](const std::string& p) {
    std::free(*text);
    *text = nullptr;
    int size = 0;
    return r.doc->getTAGString(p.c_str(), text, &size);
  });
}

// The whole text is read and decoded before it is cut, so that a text the
// member can hold is not lost to the width of its undecoded form.
int read_text_pairs(const Reader& r, void* rec, const RecField& f) {
  char* text = nullptr;
  int rc = owned_text(r, f, &text);
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (rc != REC_OK) return read_fails(f, rc) ? rc : REC_OK;
  char* dst = at(rec, f.off);
  dst[0] = '\0';
  if (text == nullptr) return REC_OK;
  utf8_pairs_to_latin1(text);
  size_t n = strnlen(text, f.size - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
  return REC_OK;
}

int read_ipv6(const Reader& r, void* rec, const RecField& f) {
  char text[64] = {0};
  int rc = get_with_alt(
      r, f, [&](const std::string& p) { return r.doc->getTAGString(p.c_str(), text, static_cast<int>(sizeof(text))); });
  if (rc == REC_OK && text[0] != '\0' && inet_pton(AF_INET6, text, at(rec, f.off)) == 1) return REC_OK;
  if (rc == REC_OK && text[0] != '\0') rc = REC_PARSE_ERROR;
  if (rc != REC_OK && read_fails(f, rc)) return rc;
  std::memset(at(rec, f.off), 0, f.size);
  return REC_OK;
}

// Exactly six pairs of hexadecimal digits joined by ":", any case: a
// longer or shorter text is not an address, whatever a lenient scan of its
// start would make of it.
int read_mac(const Reader& r, void* rec, const RecField& f) {
  char text[32] = {0};
  int rc = get_with_alt(
      r, f, [&](const std::string& p) { return r.doc->getTAGString(p.c_str(), text, static_cast<int>(sizeof(text))); });
  if (rc == REC_OK && rec_mac_parse(text, reinterpret_cast<vku8*>(at(rec, f.off)))) return REC_OK;
  if (rc == REC_OK) rc = REC_PARSE_ERROR;
  if (f.flags & RF_REQ) return rc;
  std::memset(at(rec, f.off), 0, f.size);
  return REC_OK;
}

// The text's older form, an embedded document: the text member of its first
// record.  Only running out of memory fails; anything else is no text.
int read_text_from_doc(const Reader& r, void* rec, const RecField& f) {
  char* dst = at(rec, f.off);
  dst[0] = '\0';
  char* text = nullptr;
  int len = 0;
  int rc = r.doc->getTAGXML(r.path(f.alt).c_str(), &text, &len);
  if (rc != REC_OK) return rc == REC_OUT_OF_MEMORY ? rc : REC_OK;
  void* recs = nullptr;
  int n = 0;
  rc = rec_unpack(f.alt_doc, text, len, &recs, &n, nullptr);
  RecDoc::_xmlFree(text);
  if (rc != REC_OK) return rc == REC_OUT_OF_MEMORY ? rc : REC_OK;
  if (n > 0) {
    size_t width = std::min(f.size - 1, f.alt_doc_text.size);
    size_t k = strnlen(at(recs, f.alt_doc_text.off), width);
    std::memcpy(dst, at(recs, f.alt_doc_text.off), k);
    dst[k] = '\0';
  }
  rec_release(f.alt_doc, recs, n);
  return REC_OK;
}

// Read through a buffer one byte wider than the member, so that a text of
// the member's whole width arrives whole; the member takes it without a
// terminator, zero-padded when shorter.  A failed read leaves the member.
int read_text_full_width(const Reader& r, void* rec, const RecField& f) {
  std::vector<char> text(f.size + 1, '\0');
  int rc = get_with_alt(r, f, [&](const std::string& p) {
    return r.doc->getTAGString(p.c_str(), text.data(), static_cast<int>(text.size()));
  });
  if (rc != REC_OK) return read_fails(f, rc) ? rc : REC_OK;
  std::memcpy(at(rec, f.off), text.data(), f.size);
  return REC_OK;
}

int read_text(const Reader& r, void* rec, const RecField& f) {
  if (f.alt_doc != nullptr) {
    RecField now = f;
    now.alt = nullptr;
    now.alt_doc = nullptr;
    now.flags |= RF_REQ;
    int rc = read_text(r, rec, now);
    if (rc == REC_OK || rc == REC_OUT_OF_MEMORY) return rc;
    return read_text_from_doc(r, rec, f);
  }
  if (f.flags & RF_UTF8_PAIRS) return read_text_pairs(r, rec, f);
  if (f.full_width) return read_text_full_width(r, rec, f);
  int rc = get_with_alt(r, f, [&](const std::string& p) {
    return r.doc->getTAGString(p.c_str(), at(rec, f.off), static_cast<int>(f.size));
  });
  return (rc != REC_OK && read_fails(f, rc)) ? rc : REC_OK;
}

// An owned copy of an element's text (NULL when empty), taken through the
// record allocator like every other buffer a record owns.
int read_str(const Reader& r, void* rec, const RecField& f) {
  char* text = nullptr;
  int rc = owned_text(r, f, &text);
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (f.len_off != kRecNoOff) store_int(rec, f.len_off, f.len_kind, 0);
  if (rc != REC_OK && read_fails(f, rc)) return rc;
  if (f.str_width != 0) {
    char* room = static_cast<char*>(rec_calloc(1, f.str_width));
    if (room == nullptr) return REC_OUT_OF_MEMORY;
    if (rc == REC_OK && text != nullptr) std::memcpy(room, text, strnlen(text, f.str_width - 1));
    store(rec, f.off, room);
    return REC_OK;
  }
  if (rc != REC_OK || text == nullptr || text[0] == '\0') {
    // No text: none, unless the row always hands on one (RF_STR_ALWAYS), or
    // one for a missing or unreadable element (absent_empty).
    if (!(f.flags & RF_STR_ALWAYS) && !(f.absent_empty && rc != REC_OK)) return REC_OK;
    char* empty = rec_strdup("");
    if (empty == nullptr) return REC_OUT_OF_MEMORY;
    store(rec, f.off, empty);
    return REC_OK;
  }
  char* copy = rec_strdup(text);
  if (copy == nullptr) return REC_OUT_OF_MEMORY;
  store(rec, f.off, copy);
  if (f.len_off != kRecNoOff) store_int(rec, f.len_off, f.len_kind, static_cast<vki64>(std::strlen(copy)));
  return REC_OK;
}

int read_block(const Reader& r, void* rec, const RecField& f) {
  if (f.flags & RF_EXACT_SIZE) {
    std::vector<vku8> bytes;
    int rc = get_with_alt(r, f, [&](const std::string& p) { return r.doc->getTAGBytes(p.c_str(), &bytes); });
    if (rc == REC_OUT_OF_MEMORY) return rc;
    if (rc != REC_OK || bytes.size() != f.size) return REC_PARSE_ERROR;
    std::memcpy(at(rec, f.off), bytes.data(), f.size);
    return REC_OK;
  }
  int rc = get_with_alt(r, f, [&](const std::string& p) {
    return r.doc->getTAGRawData(p.c_str(), reinterpret_cast<unsigned char*>(at(rec, f.off)), f.size);
  });
  if (rc != REC_OK) {
    if (read_fails(f, rc)) return rc;
    if (!bad_leaves(f, rc)) std::memset(at(rec, f.off), static_cast<int>(f.def & 0xFF), f.size);
  }
  return REC_OK;
}

int read_enum(const Reader& r, void* rec, const RecField& f) {
  char text[256] = {0};
  int rc = get_with_alt(
      r, f, [&](const std::string& p) { return r.doc->getTAGString(p.c_str(), text, static_cast<int>(sizeof(text))); });
  if (rc != REC_OK && (f.flags & RF_REQ)) return rc;
  vki64 v = f.def;
  if (rc == REC_OK)
    for (size_t i = 0; i < f.ext.names->n; i++)
      if (std::strcmp(f.ext.names->names[i].text, text) == 0) v = f.ext.names->names[i].value;
  store_int(rec, f.off, f.num, v);
  return REC_OK;
}

// The text is scanned group by group, each number taking at most its field's
// width in digits, into integers of the conversions' own widths; only then
// is each stored at its member's width.
int read_uuid(const Reader& r, void* rec, const RecField& f) {
  char text[64] = {0};
  int rc = get_with_alt(
      r, f, [&](const std::string& p) { return r.doc->getTAGString(p.c_str(), text, static_cast<int>(sizeof(text))); });
  unsigned int low = 0;
  unsigned short mid = 0, high = 0;
  unsigned int b[8] = {0};
  if (rc == REC_OK && std::sscanf(text, "%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x", &low, &mid, &high, &b[0], &b[1],
                                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    rc = kRecBadUuid;
  if (rc != REC_OK) {
    if (f.flags & RF_REQ) return rc;
    std::memset(at(rec, f.off), 0, f.size);
    return REC_OK;
  }
  store(rec, f.off, static_cast<vku32>(low));
  store(rec, f.off + 4, static_cast<vku16>(mid));
  store(rec, f.off + 6, static_cast<vku16>(high));
  for (size_t i = 0; i < 8; i++) store(rec, f.off + 8 + i, static_cast<vku8>(b[i]));
  return REC_OK;
}

// A number held in an attribute: the whole text must be the number.
bool parse_attr_int(const char* s, RecKind k, vki64* v) {
  const char* end = s + std::strlen(s);
  if (k == RK_U64) {
    vku64 u = 0;
    auto res = std::from_chars(s, end, u);
    if (res.ec != std::errc() || res.ptr != end) return false;
    *v = static_cast<vki64>(u);
    return true;
  }
  auto res = std::from_chars(s, end, *v);
  return res.ec == std::errc() && res.ptr == end;
}

int read_attr(const Reader& r, void* rec, const RecField& f) {
  AttrName a = split_attr(f.name);
  std::string path = r.path(a.elem.c_str());
  char* text = nullptr;
  int size = 0;
  int rc = r.doc->getTAGProperty(path.c_str(), a.attr, &text, &size);
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  const char* s = text != nullptr ? text : "";
  if (rc == REC_OK) {
    if (is_int_kind(f.kind)) {
      vki64 v = 0;
      if (!parse_attr_int(s, f.kind, &v)) {
        rc = REC_PARSE_ERROR;
      } else {
        if (f.bit != 0)
          store_bit(rec, f, v);
        else
          store_int(rec, f.off, f.kind, v);
        return REC_OK;
      }
    } else if (f.kind == RK_TEXT) {
      size_t n = strnlen(s, f.size - 1);
      std::memcpy(at(rec, f.off), s, n);
      at(rec, f.off)[n] = '\0';
      return REC_OK;
    } else if (f.kind == RK_STR) {
      if (s[0] == '\0') return REC_OK;
      char* copy = rec_strdup(s);
      if (copy == nullptr) return REC_OUT_OF_MEMORY;
      store(rec, f.off, copy);
      return REC_OK;
    } else if (f.kind == RK_ENUM) {
      vki64 v = f.def;
      for (size_t i = 0; i < f.ext.names->n; i++)
        if (std::strcmp(f.ext.names->names[i].text, s) == 0) v = f.ext.names->names[i].value;
      store_int(rec, f.off, f.num, v);
      return REC_OK;
    } else {
      return REC_INVALID_PARAMETER;
    }
  }
  if (f.flags & RF_REQ) return rc;
  if (is_int_kind(f.kind) && f.bit != 0)
    store_bit(rec, f, f.def);
  else if (is_int_kind(f.kind))
    set_default(rec, f);
  if (f.kind == RK_ENUM) store_int(rec, f.off, f.num, f.def);
  return REC_OK;
}

// A size element read as a number.
int read_size(const Reader& r, const std::string& path, bool optional, vki64* size) {
  *size = 0;
  int rc = r.doc->getTAGValue(path.c_str(), size);
  if (rc != REC_OK) {
    *size = 0;
    return optional ? REC_OK : rc;
  }
  return REC_OK;
}

std::string sibling_path(const Reader& r, const char* name, const char* sibling) {
  std::string group = group_of(name);
  return r.path(group.empty() ? sibling : (group + "/" + sibling).c_str());
}

// The list bytes: at most `size` of the decoded bytes, in a buffer that ends
// with two more zero bytes whatever the document held.  The buffer is never
// larger than the data actually present.
int read_list_items(const Reader& r, void* rec, const RecField& f);

int read_list(const Reader& r, void* rec, const RecField& f) {
  const RecListSpec* spec = f.ext.list;
  if (spec->flags & RL_ITEMS) return read_list_items(r, rec, f);
  std::string size_path, data_path;
  if (spec->size_name == nullptr) {  // length/data form
    size_path = r.path((std::string(f.name) + "/length").c_str());
    data_path = r.path((std::string(f.name) + "/data").c_str());
  } else {
    size_path = sibling_path(r, f.name, spec->size_name);
    data_path = r.path(f.name);
  }
  vki64 size = 0;
  int rc = read_size(r, size_path, (spec->flags & RL_SIZE_OPTIONAL) || !(f.flags & RF_REQ), &size);
  if (rc != REC_OK) return rc;
  if (spec->max_size != 0 && size > static_cast<vki64>(spec->max_size)) return REC_PARSE_ERROR;
  if (size < 0 && (spec->flags & RL_NEGATIVE_OOM)) return REC_OUT_OF_MEMORY;
  if (size < 0 && (spec->flags & RL_STRICT_SIZE)) return REC_PARSE_ERROR;
  if (size <= 0 && (spec->flags & RL_NONE_AS_EMPTY)) {
    char* empty = ent_list_alloc(0);
    if (empty == nullptr) return REC_OUT_OF_MEMORY;
    store(rec, f.off, empty);
    return REC_OK;
  }
  if (size <= 0) return REC_OK;  // no list
  std::vector<vku8> bytes;
  rc = r.doc->getTAGBytes(data_path.c_str(), &bytes);
  if (rc != REC_OK && rc != REC_OUT_OF_MEMORY && (spec->flags & RL_BAD_DATA_NONE)) return REC_OK;
  if (rc != REC_OK) {
    if (!(spec->flags & RL_BAD_DATA_EMPTY)) return rc;
    bytes.clear();
  }
  if ((spec->flags & RL_STRICT_SIZE) && bytes.size() < static_cast<vku64>(size)) return REC_PARSE_ERROR;
  size_t n = static_cast<size_t>(size) < bytes.size() ? static_cast<size_t>(size) : bytes.size();
  char* list = ent_list_alloc(n);
  if (list == nullptr) return REC_OUT_OF_MEMORY;
  if (n > 0) std::memcpy(list, bytes.data(), n);
  store(rec, f.off, list);
  return REC_OK;
}

// A table sized by the record's own members: as many bytes as the data
// holds up to that size, the rest zero.
int read_bytes_table(const Reader& r, void* rec, const RecField& f) {
  const RecBytesSpec* spec = f.ext.bytes;
  vki64 len = bytes_in_use(rec, spec);
  if (f.kind == RK_BYTES_FIXED && static_cast<vku64>(len) > f.size) len = static_cast<vki64>(f.size);
  if (len <= 0) return REC_OK;
  std::vector<vku8> bytes;
  int rc = r.doc->getTAGBytes(r.path(f.name).c_str(), &bytes);
  if (rc != REC_OK) {
    if (f.flags & RF_REQ) return rc;
    if (f.kind == RK_BYTES_FIXED) store_int(rec, spec->len_off, spec->len_kind, 0);
    return REC_OK;
  }
  size_t n = bytes.size() < static_cast<vku64>(len) ? bytes.size() : static_cast<size_t>(len);
  if (f.kind == RK_BYTES_FIXED) {
    std::memset(at(rec, f.off), 0, static_cast<size_t>(len));
    if (n > 0) std::memcpy(at(rec, f.off), bytes.data(), n);
    return REC_OK;
  }
  auto* buf = static_cast<vku8*>(rec_calloc(static_cast<size_t>(len), 1));
  if (buf == nullptr) return REC_OUT_OF_MEMORY;
  if (n > 0) std::memcpy(buf, bytes.data(), n);
  store(rec, f.off, buf);
  return REC_OK;
}

int read_bytes(const Reader& r, void* rec, const RecField& f) {
  const RecBytesSpec* spec = f.ext.bytes;
  if (spec->len_name == nullptr) return read_bytes_table(r, rec, f);
  vki64 len = 0;
  int rc = read_size(r, sibling_path(r, f.name, spec->len_name), !(f.flags & RF_REQ), &len);
  if (rc != REC_OK) return rc;
  if (len < 0 && spec->negative_fails) return REC_PARSE_ERROR;
  if (len <= 0) {
    // No data: the pointer stays NULL and the length 0, even where a row of
    // its own has already read the (negative) count into the member.
    store_int(rec, spec->len_off, spec->len_kind, 0);
    return REC_OK;
  }
  // A length that its member cannot hold, or beyond the data present, is
  // not trusted.
  std::vector<vku8> bytes;
  rc = int_fits(spec->len_kind, len) ? r.doc->getTAGBytes(r.path(f.name).c_str(), &bytes) : REC_PARSE_ERROR;
  // Slots of `unit` bytes: a count of at most 32 bits keeps the product in range.
  const size_t unit = spec->unit > 1 ? spec->unit : 1;
  if (rc == REC_OK && unit > 1 && len > UINT32_MAX) rc = REC_PARSE_ERROR;
  const size_t nbytes = rc == REC_OK ? static_cast<size_t>(len) * unit : 0;
  if (rc == REC_OK && bytes.size() < nbytes) rc = REC_PARSE_ERROR;
  if (rc != REC_OK && (f.flags & RF_BAD_NONE) && rc != REC_OUT_OF_MEMORY) {
    store_int(rec, spec->len_off, spec->len_kind, 0);
    return REC_OK;
  }
  if (rc != REC_OK) return rc;
  // At least one zero byte more than the length, so a text held as bytes
  // is terminated; a list of names that must end with an empty one asks
  // for more.
  auto* buf = static_cast<vku8*>(rec_calloc(nbytes + std::max<size_t>(1, spec->extra_zero), 1));
  if (buf == nullptr) return REC_OUT_OF_MEMORY;
  std::memcpy(buf, bytes.data(), nbytes);
  if (spec->unit_ends_nul)
    for (size_t end = unit; end <= nbytes; end += unit) buf[end - 1] = 0;
  store(rec, f.off, buf);
  store_int(rec, spec->len_off, spec->len_kind, len);
  return REC_OK;
}

int read_bytes_fixed(const Reader& r, void* rec, const RecField& f) {
  const RecBytesSpec* spec = f.ext.bytes;
  if (spec->len_name == nullptr) return read_bytes_table(r, rec, f);
  vki64 len = 0;
  int rc = read_size(r, sibling_path(r, f.name, spec->len_name), !(f.flags & RF_REQ), &len);
  if (rc != REC_OK) return rc;
  if (len < 0) return REC_PARSE_ERROR;
  if (static_cast<vku64>(len) > f.size) len = static_cast<vki64>(f.size);
  store_int(rec, spec->len_off, spec->len_kind, 0);
  std::memset(at(rec, f.off), 0, f.size);
  if (len == 0) return REC_OK;
  std::vector<vku8> bytes;
  rc = r.doc->getTAGBytes(r.path(f.name).c_str(), &bytes);
  if (rc == REC_OK && bytes.size() < static_cast<vku64>(len)) rc = REC_PARSE_ERROR;
  if (rc != REC_OK) return rc;
  std::memcpy(at(rec, f.off), bytes.data(), static_cast<size_t>(len));
  store_int(rec, spec->len_off, spec->len_kind, len);
  return REC_OK;
}

// The first record of a collection moves into the member; the others and
// the container go.
void keep_first(const RecDocSpec* s, void* recs, int n, void* member) {
  size_t size = s->rows->rec_size;
  std::memcpy(member, recs, size);
  if (s->link_off != kRecNoLink) {
    void* rest = load<void*>(recs, s->link_off);
    store<void*>(member, s->link_off, nullptr);
    rec_free(recs);
    rec_release(s, rest, 0);
    return;
  }
  std::memset(recs, 0, size);
  rec_release(s, recs, n);
}

int read_embed_one(const Reader& r, void* rec, const RecField& f) {
  const RecEmbedSpec* spec = f.ext.embed;
  if (spec->doc->rows->rec_size != f.size) return REC_INVALID_PARAMETER;
  char* text = nullptr;
  int len = 0;
  int rc = r.doc->getTAGXML(r.path(f.name).c_str(), &text, &len);
  if (rc != REC_OK) return ((f.flags & RF_REQ) || rc == REC_OUT_OF_MEMORY) ? rc : REC_OK;
  std::unique_ptr<char, decltype(&RecDoc::_xmlFree)> hold(text, RecDoc::_xmlFree);
  if (spec->doc->item == nullptr) return rec_unpack_one(spec->doc, text, len, at(rec, f.off));
  void* recs = nullptr;
  int n = 0;
  rc = rec_unpack(spec->doc, text, len, &recs, &n, nullptr);
  if (rc == REC_OK && n > 0) keep_first(spec->doc, recs, n, at(rec, f.off));
  return rc;
}

int read_embed(const Reader& r, void* rec, const RecField& f) {
  const RecEmbedSpec* spec = f.ext.embed;
  if (spec->policy == RE_ONE_BY_VALUE) return read_embed_one(r, rec, f);
  bool counted = spec->policy == RE_COUNT_FROM_DOC || spec->policy == RE_COUNT_MUST_MATCH;
  if (f.presence != nullptr) {
    vki64 there = 0;
    if (r.doc->getTAGValue(r.path(f.presence).c_str(), &there) != REC_OK || there == 0) {
      if (counted) store_int(rec, spec->count_off, spec->count_kind, 0);
      return REC_OK;
    }
    RecField req = f;
    req.presence = nullptr;
    req.flags |= RF_REQ;
    return read_embed(r, rec, req);
  }
  vki64 count = counted ? load_int(rec, spec->count_off, spec->count_kind) : 0;
  bool required = (f.flags & RF_REQ) != 0;
  int rc;
  if (spec->count_name != nullptr) {
    // The row's own count element: required as the row is.
    if ((rc = read_size(r, sibling_path(r, f.name, spec->count_name), !required, &count)) != REC_OK) return rc;
    if (count < 0 || (counted && !int_fits(spec->count_kind, count))) return REC_PARSE_ERROR;
    if (counted) store_int(rec, spec->count_off, spec->count_kind, count);
    required = false;
  }
  if (count > 0 && !spec->missing_ok) required = true;
  char* text = nullptr;
  int len = 0;
  rc = r.doc->getTAGXML(r.path(f.name).c_str(), &text, &len);
  // The older name is tried when the element is missing or holds no
  // embedded document; its code is the one that counts when it fails too.
  bool older = false;
  if (rc != REC_OK && rc != REC_OUT_OF_MEMORY && f.alt != nullptr) {
    rc = r.doc->getTAGXML(r.path(f.alt).c_str(), &text, &len);
    older = rc == REC_OK;
  }
  if (rc != REC_OK) {
    // An optional document that is absent is no list; one that could not be
    // copied for want of memory is an error, or its records would be lost
    // unnoticed.
    if (required || rc == REC_OUT_OF_MEMORY) return rc;
    if (counted) store_int(rec, spec->count_off, spec->count_kind, 0);
    return REC_OK;
  }
  void* list = nullptr;
  int n = 0;
  if (older && spec->alt_unpack != nullptr)
    rc = spec->alt_unpack(text, len, &list, &n);
  else
    rc = unpack_impl(spec->doc, text, len, &list, &n, spec->head_rows != nullptr ? rec : nullptr, spec->head_rows);
  RecDoc::_xmlFree(text);
  if (rc != REC_OK) return rc;
  if ((spec->policy == RE_COUNT_MUST_MATCH && n != count) ||
      (spec->policy == RE_COUNT_FROM_DOC && !int_fits(spec->count_kind, n))) {
    rec_release(spec->doc, list, n);
    return REC_PARSE_ERROR;
  }
  store(rec, f.off, list);
  if (counted) store_int(rec, spec->count_off, spec->count_kind, n);
  return REC_OK;
}

// Iterates the elements at `rel` (a path below the current item) one by one:
// the first is pushed as the current item, each step moves to the next
// sibling of the same name, and leaving pops it, so reading can stop before
// the last element present.
class ElementWalk {
 public:
  explicit ElementWalk(RecDoc* doc) : doc_(doc) {}
  ~ElementWalk() {
    if (pushed_) doc_->leaveRoot();
  }
  // `rel` relative to the current item, or absolute from the document's
  // root; the toolkit's setRoot takes only the `data` root's absolute
  // paths, so a document with a root of its own is entered from the top.
  int first(const std::string& rel, bool absolute = false) {
    int rc =
        absolute && rel.rfind("/data/", 0) != 0 ? doc_->setRootEx(rel.c_str(), 0, true) : doc_->setRoot(rel.c_str(), 0);
    pushed_ = rc == REC_OK;
    return rc;
  }
  void next() { doc_->backToDocRoot(); }

 private:
  RecDoc* doc_;
  bool pushed_ = false;
};

// Item form of a name list: the count (or, missing, the older name's), then
// each counted element's name, into a list built as the names are read.
int read_list_items(const Reader& r, void* rec, const RecField& f) {
  const RecListSpec* spec = f.ext.list;
  const char* elem = f.name;
  vki64 n = 0;
  int rc = r.doc->getTAGValue(r.path(spec->size_name).c_str(), &n);
  if (rc != REC_OK && f.alt != nullptr && spec->alt_size_name != nullptr) {
    n = 0;
    if ((rc = r.doc->getTAGValue(r.path(spec->alt_size_name).c_str(), &n)) == REC_OK) elem = f.alt;
  }
  if (rc != REC_OK) {
    if (f.flags & RF_REQ) return rc;
    n = 0;
  }
  if (n < 0) n = 0;
  if (n > 0 && r.doc->getQtdeNodeChild(r.path(elem).c_str()) < n) return REC_INVALID_DEEP;
  std::string names;
  if (n > 0) {
    size_t width = spec->width > 0 ? spec->width : 256;
    std::vector<char> slot(width);
    ElementWalk walk(r.doc);
    if ((rc = walk.first(r.walk_path(elem), r.absolute)) != REC_OK) return rc;
    std::string text_path = join(join("", elem), spec->item_text);
    for (vki64 i = 0; i < n; i++) {
      if (i > 0) walk.next();
      slot[0] = '\0';
      rc = r.doc->getTAGString(text_path.c_str(), slot.data(), static_cast<int>(width));
      if (rc != REC_OK) return rc;
      if (slot[0] == '\0') continue;  // an empty name would end the list
      names.append(slot.data());
      names.push_back('\0');
    }
  }
  char* list = ent_list_alloc(names.size() + 1);
  if (list == nullptr) return REC_OUT_OF_MEMORY;
  if (!names.empty()) std::memcpy(list, names.data(), names.size());
  store(rec, f.off, list);
  return REC_OK;
}

// A count held in an attribute of the repeat's wrapper element.
int read_count_attr(const Reader& r, const RecField& f, vki64* n) {
  *n = 0;
  std::string wrapper = group_of(f.name);
  char* text = nullptr;
  int size = 0;
  int rc = r.doc->getTAGProperty(r.path(wrapper.c_str()).c_str(), f.ext.repeat->count_attr, &text, &size);
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (rc != REC_OK) return (f.flags & RF_REQ) ? rc : REC_OK;
  return parse_attr_int(text != nullptr ? text : "", RK_I64, n) ? REC_OK : REC_PARSE_ERROR;
}

// How many elements a repeated row reads.
int repeat_count(const Reader& r, void* rec, const RecField& f, vki64* n) {
  const RecRepeatSpec* spec = f.ext.repeat;
  int present = r.doc->getQtdeNodeChild(r.path(f.name).c_str());
  if (present < 0) present = 0;
  if (spec->count_attr != nullptr) {
    int rc = read_count_attr(r, f, n);
    if (rc != REC_OK) return rc;
  } else if (spec->count_name != nullptr) {
    std::string count_path =
        spec->count_in_wrapper ? sibling_path(r, f.name, spec->count_name) : r.path(spec->count_name);
    int rc = read_size(r, count_path, !(f.flags & RF_REQ), n);
    if (rc != REC_OK) return spec->count_rc != 0 ? spec->count_rc : rc;
  } else if (spec->count_off != kRecNoOff && !spec->count_present) {
    *n = load_int(rec, spec->count_off, spec->count_kind);
  } else {
    *n = present;
  }
  if (*n < 0 || (*n == 0 && spec->empty_fails)) return REC_PARSE_ERROR;
  if (spec->over_max_fails && *n > static_cast<vki64>(spec->max)) return REC_PARSE_ERROR;
  if (spec->max_first && *n > static_cast<vki64>(spec->max)) *n = static_cast<vki64>(spec->max);
  if (*n > present && !spec->count_entries) {
    if (!spec->up_to_present) return spec->short_rc;
    *n = present;
  }
  if (spec->store == RS_FIXED || spec->max > 0) {
    if (*n > static_cast<vki64>(spec->max)) *n = static_cast<vki64>(spec->max);
  }
  if (*n < static_cast<vki64>(spec->min)) return spec->short_rc;
  if (spec->count_off != kRecNoOff && !int_fits(spec->count_kind, *n)) return REC_PARSE_ERROR;
  return REC_OK;
}

// An element read in part or refused: what it owns is released and its
// members are zero again (only the entries of parallel columns).
void clear_elem(const RecRepeatSpec* spec, const RecTable* t, void* e) {
  rec_release_fields(t, e);
  if (!spec->columns) {
    std::memset(e, 0, t->rec_size);
    return;
  }
  for (size_t i = 0; i < t->n; i++) std::memset(at(e, t->fields[i].off), 0, t->fields[i].size);
}

// The elements read into the record's array, fixed array or list; a failure
// leaves what was built reachable from the record, so that its release
// frees it.
int read_repeat(const Reader& r, void* rec, const RecField& f) {
  const RecRepeatSpec* spec = f.ext.repeat;
  const RecTable* et = spec->elem;
  if (spec->store == RS_ARRAY && spec->count_off == kRecNoOff) return REC_INVALID_PARAMETER;
  const std::string wrapper = group_of(f.name);
  const bool no_wrapper = !wrapper.empty() && r.doc->getQtdeNodeChild(r.path(wrapper.c_str()).c_str()) <= 0;
  if (no_wrapper && spec->wrapper_zero) {
    if (spec->count_off != kRecNoOff) store_int(rec, spec->count_off, spec->count_kind, 0);
    return REC_OK;
  }
  vki64 n = 0;
  int rc = repeat_count(r, rec, f, &n);
  if (rc == REC_OK && no_wrapper && spec->wrapper_req && (n > 0 || (f.flags & RF_REQ)))
    return r.absolute ? REC_XPATH_NOT_FOUND : REC_NAME_NOT_FOUND;
  if (rc == REC_PARSE_ERROR && n < 0) {
    if (spec->negative_as_zero) {
      n = 0;
      rc = REC_OK;
    } else if (spec->alloc_rc != 0) {
      rc = spec->alloc_rc;
    }
  }
  if (rc != REC_OK) return rc;
  if (spec->count_off != kRecNoOff) store_int(rec, spec->count_off, spec->count_kind, 0);
  if (n == 0) return REC_OK;
  char* array = nullptr;
  if (spec->store == RS_ARRAY) {
    array = static_cast<char*>(rec_calloc(static_cast<size_t>(n), et->rec_size));
    if (array == nullptr) return spec->alloc_rc != 0 ? spec->alloc_rc : REC_OUT_OF_MEMORY;
    store(rec, f.off, array);
    store_int(rec, spec->count_off, spec->count_kind, n);
  } else if (spec->store == RS_FIXED) {
    array = at(rec, f.off);
  }
  vki64 walk_n = n;
  if (spec->count_entries) {
    const vki64 present = r.doc->getQtdeNodeChild(r.path(f.name).c_str());
    walk_n = present < n ? (present > 0 ? present : 0) : n;
    if (walk_n == 0) return REC_OK;
  }
  ElementWalk walk(r.doc);
  if ((rc = walk.first(r.walk_path(f.name), r.absolute)) != REC_OK) return rc;
  Reader er{r.doc, join("", leaf_of(f.name)), false};
  vki64 kept = 0;
  void* tail = nullptr;  // RS_LIST: last node kept
  std::vector<RecField> moved;
  RecTable shifted{};
  for (vki64 i = 0; i < walk_n; i++) {
    if (i > 0) walk.next();
    void* e;
    const RecTable* t = et;
    if (spec->columns) {
      e = rec;
      t = column_rows(et, kept, &moved, &shifted);
    } else if (spec->store == RS_LIST) {
      e = rec_calloc(1, et->rec_size);
      if (e == nullptr) return REC_OUT_OF_MEMORY;
      // Linked at once, so that a failure below still releases it.
      if (spec->prepend) {  // no back links: the list only ever grows at its head
        store(e, spec->next_off, load<void*>(rec, f.off));
        store(rec, f.off, e);
      } else {
        if (tail == nullptr)
          store(rec, f.off, e);
        else
          store(tail, spec->next_off, e);
        if (spec->prev_off != kRecNoOff) store(e, spec->prev_off, tail);
        if (spec->last_off != kRecNoOff) store(rec, spec->last_off, e);
      }
    } else {
      e = array + static_cast<size_t>(spec->count_entries ? i : kept) * et->rec_size;
    }
    rc = read_rows(er, t, e);
    if (rc != REC_OK && spec->stop_at_missing && spec->store != RS_LIST && is_missing(rc)) {
      clear_elem(spec, t, e);
      break;
    }
    if (rc != REC_OK && (!spec->drop_bad || rc == REC_OUT_OF_MEMORY))
      return (spec->bad_rc != 0 && rc != REC_OUT_OF_MEMORY) ? spec->bad_rc : rc;
    if (rc == REC_OK && (spec->keep == nullptr || spec->keep(e))) {
      kept++;
      if (spec->store == RS_LIST) tail = e;
      continue;
    }
    if (spec->store != RS_LIST) {
      clear_elem(spec, t, e);
      continue;
    }
    rec_release_fields(et, e);
    if (spec->prepend) {  // the dropped node is the head
      store(rec, f.off, load<void*>(e, spec->next_off));
      rec_free(e);
      continue;
    }
    // Unlink the dropped node: the list ends at the last node kept.
    if (tail == nullptr)
      store<void*>(rec, f.off, nullptr);
    else
      store<void*>(tail, spec->next_off, nullptr);
    if (spec->last_off != kRecNoOff) store(rec, spec->last_off, tail);
    rec_free(e);
  }
  if (spec->count_entries) return REC_OK;  // the count stays as read
  if (spec->store == RS_ARRAY && kept == 0) {
    rec_free(array);
    store<void*>(rec, f.off, nullptr);
  }
  if (spec->count_off != kRecNoOff) store_int(rec, spec->count_off, spec->count_kind, kept);
  return REC_OK;
}

// The set is cleared, then each element up to the count (and to the
// elements present) sets the bit of its number.
int read_bitset(const Reader& r, void* rec, const RecField& f) {
  const RecBitSetSpec* spec = f.ext.bits;
  std::memset(at(rec, f.off), 0, f.size);
  vki64 n = 0;
  int rc = read_size(r, r.path(spec->count_name), !(f.flags & RF_REQ), &n);
  if (rc != REC_OK) return rc;
  int present = r.doc->getQtdeNodeChild(r.path(f.name).c_str());
  if (n > present) n = present;
  if (n <= 0) return REC_OK;
  ElementWalk walk(r.doc);
  if ((rc = walk.first(r.walk_path(f.name), r.absolute)) != REC_OK) return rc;
  std::string value = join(join("", f.name), spec->value_name);
  const vki64 bits = static_cast<vki64>(f.size) * 8;
  for (vki64 i = 0; i < n; i++) {
    if (i > 0) walk.next();
    vki64 k = 0;
    if (r.doc->getTAGValue(value.c_str(), &k) != REC_OK || k < 1 || k > bits) continue;
    size_t off = f.off + static_cast<size_t>((k - 1) / 32) * 4;
    store(rec, off, load<vku32>(rec, off) | (vku32{1} << ((k - 1) % 32)));
  }
  return REC_OK;
}

// The owned record is allocated zero-filled before its rows are read, and
// hangs from the record at once, so a failure below still releases it.  An
// optional record whose element is absent stays NULL.
int read_subrec(const Reader& r, void* rec, const RecField& f) {
  if (f.presence != nullptr) {
    vki64 there = 0;
    if (r.doc->getTAGValue(r.path(f.presence).c_str(), &there) != REC_OK || there == 0) return REC_OK;
    RecField req = f;
    req.presence = nullptr;
    req.flags |= RF_REQ;
    return read_subrec(r, rec, req);
  }
  if (f.name[0] != '\0' && !(f.flags & RF_NEW_WHEN_MISSING) && r.doc->getQtdeNodeChild(r.path(f.name).c_str()) <= 0) {
    return (f.flags & RF_REQ) ? (r.absolute ? REC_XPATH_NOT_FOUND : REC_NAME_NOT_FOUND) : REC_OK;
  }
  void* sub = rec_calloc(1, f.ext.sub->rec_size);
  if (sub == nullptr) return REC_OUT_OF_MEMORY;
  store(rec, f.off, sub);
  return read_rows(Reader{r.doc, r.path(f.name), r.absolute}, f.ext.sub, sub);
}

// The block goes in a new zero-filled buffer, which hangs from the record
// only once its data has been read.
int read_block_ptr(const Reader& r, void* rec, const RecField& f) {
  const RecBlockPtrSpec* spec = f.ext.block_ptr;
  if (spec->null_name != nullptr) {
    vki64 null = 0;
    if (r.doc->getTAGValue(r.path(spec->null_name).c_str(), &null) == REC_OK && null != 0) return REC_OK;
  }
  std::vector<vku8> bytes;
  int rc = get_with_alt(r, f, [&](const std::string& p) { return r.doc->getTAGBytes(p.c_str(), &bytes); });
  if (rc != REC_OK) return read_fails(f, rc) || rc == REC_OUT_OF_MEMORY ? rc : REC_OK;
  auto* block = static_cast<vku8*>(rec_calloc(spec->size, 1));
  if (block == nullptr) return REC_OUT_OF_MEMORY;
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size() < spec->size ? bytes.size() : spec->size);
  store(rec, f.off, block);
  return REC_OK;
}

// A record held by value: its rows read below its element, each taking its
// default when the element is absent.
int read_inline(const Reader& r, void* rec, const RecField& f) {
  if (f.ext.sub->rec_size != f.size) return REC_INVALID_PARAMETER;
  if ((f.flags & RF_REQ) && f.name[0] != '\0' && r.doc->getQtdeNodeChild(r.path(f.name).c_str()) <= 0)
    return r.absolute ? REC_XPATH_NOT_FOUND : REC_NAME_NOT_FOUND;
  return read_rows(Reader{r.doc, r.path(f.name), r.absolute}, f.ext.sub, at(rec, f.off));
}

int read_field(const Reader& r, void* rec, const RecField& f) {
  if (is_attr(f)) return read_attr(r, rec, f);
  switch (f.kind) {
    case RK_BLOCK_PTR:
      return read_block_ptr(r, rec, f);
    case RK_PRIV:
      return REC_OK;
    case RK_TEXT:
      return read_text(r, rec, f);
    case RK_STR:
      return read_str(r, rec, f);
    case RK_BLOCK:
      return read_block(r, rec, f);
    case RK_ENUM:
      return read_enum(r, rec, f);
    case RK_ENTLIST:
      return read_list(r, rec, f);
    case RK_BYTES:
      return read_bytes(r, rec, f);
    case RK_BYTES_FIXED:
      return read_bytes_fixed(r, rec, f);
    case RK_EMBED:
      return read_embed(r, rec, f);
    case RK_REPEAT:
      return read_repeat(r, rec, f);
    case RK_SUBREC:
      return read_subrec(r, rec, f);
    case RK_VARIANT: {
      const RecTable* rows = pick_case(f.ext.variant, rec);
      return rows != nullptr ? read_rows(r, rows, rec) : REC_OK;
    }
    case RK_CUSTOM: {
      std::string where = r.path(group_of(f.name).c_str());
      RecReadCtx ctx{r.doc, where.c_str(), leaf_of(f.name)};
      return f.ext.custom->read(&ctx, rec);
    }
    case RK_UUID:
      return read_uuid(r, rec, f);
    case RK_BITSET:
      return read_bitset(r, rec, f);
    case RK_IPV6:
      return read_ipv6(r, rec, f);
    case RK_MAC:
      return read_mac(r, rec, f);
    case RK_INLINE:
      return read_inline(r, rec, f);
    case RK_TAIL:
      return REC_OK;  // read by rec_unpack_one_new, which can enlarge the record
    case RK_CONST:
      return REC_OK;
    default:
      return f.bit != 0 ? read_bit(r, rec, f) : read_num(r, rec, f);
  }
}

// A row that clears other members when it takes its default: read first as
// required, to learn whether the element was there and readable.
int read_clearing(const Reader& r, void* rec, const RecField& f) {
  RecField strict = f;
  strict.flags |= RF_REQ;
  int rc = read_field(r, rec, strict);
  if (rc == REC_OK || rc == REC_OUT_OF_MEMORY) return rc;
  if ((rc = read_field(r, rec, f)) != REC_OK) return rc;
  for (size_t i = 0; i < f.n_clears; i++) std::memset(at(rec, f.clears[i].off), 0, f.clears[i].size);
  return REC_OK;
}

// Rows marked RF_FIRST are read before the others: counts and lengths that
// rows standing above them in the document depend on.
int read_pass(const Reader& r, const RecTable* t, void* rec, bool first) {
  for (size_t i = 0; i < t->n; i++) {
    const RecField& f = t->fields[i];
    if ((f.flags & RF_NO_READ) || ((f.flags & RF_FIRST) != 0) != first || !row_applies(f, rec)) continue;
    int rc = f.n_clears > 0 ? read_clearing(r, rec, f) : read_field(r, rec, f);
    if (rc != REC_OK) return rc;
  }
  return REC_OK;
}

int read_rows(const Reader& r, const RecTable* t, void* rec) {
  int rc = read_pass(r, t, rec, true);
  return rc == REC_OK ? read_pass(r, t, rec, false) : rc;
}

// ================================================================ documents

bool is_list(const RecDocSpec* s) { return s->link_off != kRecNoLink; }

// Whether record i is within what the caller hands over: a list to its end
// (or to the count, with RD_LIST_COUNTED), an array to its count.
bool within(const RecDocSpec* s, vki64 i, int count) {
  return (is_list(s) && !(s->flags & RD_LIST_COUNTED)) || i < count;
}

bool empty_input(const RecDocSpec* s, const char* text, int len) {
  if (s->flags & RD_NO_EMPTY_INPUT) return false;
  if (text == nullptr || len <= 0) return true;
  return text[0] == '\0' && !(s->flags & RD_NUL_IS_TEXT);
}

std::string collection_path(const RecDocSpec* s) {
  return (s->flags & RD_NO_COLLECTION) ? std::string("/data") : join("/data", s->collection);
}

// Starts a document with `data` and the collection.
int begin_doc(RecDoc* doc, const RecDocSpec* s) {
  int rc = doc->insertChild(nullptr, "data", "");
  if (rc == REC_OK && !(s->flags & RD_NO_COLLECTION)) rc = doc->insertChild("/data", s->collection, "");
  return rc;
}

// Whether a record is written: the document's filter, and with `kept_only`
// its reader's rule too, so that nothing written is dropped on reading.
bool passes(const RecDocSpec* s, const void* rec, int flag, bool kept_only) {
  if (s->write_filter != nullptr && !s->write_filter(rec, flag)) return false;
  return !kept_only || s->keep == nullptr || s->keep(rec);
}

const void* next_rec(const RecDocSpec* s, const void* recs, const void* cur, vki64 i) {
  return is_list(s) ? load<const void*>(cur, s->link_off) : at(recs, static_cast<size_t>(i + 1) * s->rows->rec_size);
}

int write_items(RecDoc* doc, const RecDocSpec* s, const std::string& coll, const void* recs, int count, int flag,
                bool kept_only, vki64* written) {
  *written = 0;
  vki64 i = 0;
  for (const void* r = recs; r != nullptr && within(s, i, count); r = next_rec(s, recs, r, i), i++) {
    if (!passes(s, r, flag, kept_only)) continue;
    int rc = write_elem(doc, coll, s->item, s->rows, r);
    if (rc != REC_OK) return rc;
    ++*written;
  }
  return REC_OK;
}

vki64 count_written(const RecDocSpec* s, const void* recs, int count, int flag, bool kept_only) {
  vki64 n = 0, i = 0;
  for (const void* r = recs; r != nullptr && within(s, i, count); r = next_rec(s, recs, r, i), i++)
    if (passes(s, r, flag, kept_only)) n++;
  return n;
}

// Reads `n` items into a new array or list; *built holds what was made so
// far whatever happens, *kept the records kept.
int read_items(RecDoc* doc, const RecDocSpec* s, const std::string& coll, int n, void** built, int* kept) {
  const RecTable* t = s->rows;
  const int oom = s->alloc_rc != 0 ? s->alloc_rc : REC_OUT_OF_MEMORY;
  const bool prepend = (s->flags & RD_PREPEND) != 0;
  char* array = nullptr;
  if (!is_list(s)) {
    // Room for the end mark, which follows the records kept.
    size_t slots = static_cast<size_t>(n) + (s->end_mark >= 0 ? 1 : 0);
    array = static_cast<char*>(rec_calloc(slots, t->rec_size));
    if (array == nullptr) return oom;
    *built = array;
  }
  ElementWalk walk(doc);
  int rc = walk.first(join(coll, s->item));
  if (rc != REC_OK) return rc;
  Reader r{doc, std::string("/") + s->item, false};
  void* tail = nullptr;
  for (int i = 0; i < n; i++) {
    if (i > 0) walk.next();
    void* rec;
    if (is_list(s)) {
      rec = rec_calloc(1, t->rec_size);
      if (rec == nullptr) return oom;
      // Linked at once, so that a failure below still releases it.
      if (prepend) {
        store(rec, s->link_off, *built);
        *built = rec;
      } else if (tail == nullptr) {
        *built = rec;
      } else {
        store(tail, s->link_off, rec);
      }
    } else {
      rec = array + static_cast<size_t>(*kept) * t->rec_size;
    }
    // With RD_KEEP_EARLY the record is judged on its RF_FIRST rows, so a
    // record that is dropped has nothing else read or allocated.
    bool early = (s->flags & RD_KEEP_EARLY) != 0;
    rc = read_pass(r, t, rec, true);
    bool keep = rc == REC_OK && (!early || s->keep == nullptr || s->keep(rec));
    if (keep) rc = read_pass(r, t, rec, false);
    if (rc != REC_OK) {
      // With RD_DROP_BAD an item that cannot be read goes like one the rules
      // refuse; memory running out is never the item's fault.
      if (!(s->flags & RD_DROP_BAD) || rc == REC_OUT_OF_MEMORY) return rc;
      keep = false;
    }
    if (keep && (early || s->keep == nullptr || s->keep(rec))) {
      ++*kept;
      if (is_list(s)) tail = rec;
      continue;
    }
    // A record the document's rules drop: its slot is cleared and reused.
    rec_release_fields(t, rec);
    if (!is_list(s)) {
      std::memset(rec, 0, t->rec_size);
      continue;
    }
    if (prepend)
      *built = load<void*>(rec, s->link_off);
    else if (tail == nullptr)
      *built = nullptr;
    else
      store<void*>(tail, s->link_off, nullptr);
    rec_free(rec);
  }
  return REC_OK;
}

// A count of which at most `present` items are read.
int read_count_up_to(RecDoc* doc, const char* count_path, int present, int* count) {
  *count = 0;
  vki64 n = 0;
  int rc = doc->getTAGValue(count_path, &n);
  if (rc != REC_OK) return rc;
  if (n < 0 || n > INT32_MAX) return REC_PARSE_ERROR;
  *count = n < present ? static_cast<int>(n) : present;
  return REC_OK;
}

int parse_failure(const RecDocSpec* s, int rc) {
  const char* msg = RecDoc::lastParseMessage();
  if (rc == REC_PARSE_ERROR && s->parse_failed != nullptr) s->parse_failed(msg != nullptr ? msg : "");
  return rc;
}

// A count that promises nothing it cannot keep: unreadable or negative is
// none, and above the items present it is the items present.
int lenient_count(RecDoc* doc, const char* count_path, const char* item_path) {
  vki64 n = 0;
  if (doc->getTAGValue(count_path, &n) != REC_OK || n <= 0) return 0;
  int present = doc->getQtdeNodeChild(item_path);
  if (present <= 0) return 0;
  return n < present ? static_cast<int>(n) : present;
}

// The records of an array before its end mark.
int count_to_mark(const RecDocSpec* s, const void* recs) {
  const size_t size = s->rows->rec_size;
  const auto mark = static_cast<unsigned char>(s->end_mark);
  int n = 0;
  for (; n < INT32_MAX; n++) {
    const auto* r = reinterpret_cast<const unsigned char*>(at(recs, static_cast<size_t>(n) * size));
    size_t b = 0;
    while (b < size && r[b] == mark) b++;
    if (b == size) break;
  }
  return n;
}

int serialise(RecDoc* doc, const RecDocSpec* s, char** text, int* len) {
  return (s->flags & RD_INDENTED) ? doc->getXmlTreeIndented(text, len) : doc->getXmlTree(text, len);
}

// Whether a row's member lies wholly inside the record (no owned memory).
bool held_in_place(const RecField& f) {
  if (f.bit != 0) return false;  // a flag bit shares its member with others read
  switch (f.kind) {
    case RK_TEXT:
    case RK_BLOCK:
    case RK_ENUM:
    case RK_UUID:
    case RK_MAC:
    case RK_BITSET:
    case RK_BYTES_FIXED:
      return true;
    case RK_REPEAT:
      return f.ext.repeat->store == RS_FIXED;
    default:
      return f.kind <= RK_DOUBLE;
  }
}

// The members of rows that did not apply go back to what the caller gave.
void keep_unread(const RecTable* rows, void* rec, const char* given) {
  for (size_t i = 0; i < rows->n; i++) {
    const RecField& f = rows->fields[i];
    if (!row_applies(f, rec) && held_in_place(f)) std::memcpy(at(rec, f.off), given + f.off, f.size);
  }
}

void reset_head(const RecDocSpec* s, void* head) {
  if (head == nullptr || s->head == nullptr) return;
  rec_release_fields(s->head, head);
  std::memset(head, 0, s->head->rec_size);
}

}  // namespace

int rec_write_fields(RecDoc* doc, const char* item_path, const RecTable* rows, const void* rec) {
  return write_rows(doc, item_path, rows, rec);
}

int rec_read_fields(RecDoc* doc, const char* item_rel, const RecTable* rows, void* rec) {
  return read_rows(Reader{doc, item_rel, std::strncmp(item_rel, "/data", 5) == 0}, rows, rec);
}

int rec_read_section(RecDoc* doc, const char* section, const RecTable* rows, void* rec) {
  return read_rows(Reader{doc, section, true}, rows, rec);
}

void rec_mac_text(const vku8 mac[6], char text[18]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 6; i++) {
    text[3 * i] = kHex[mac[i] >> 4];
    text[3 * i + 1] = kHex[mac[i] & 0xf];
    text[3 * i + 2] = i < 5 ? ':' : '\0';
  }
}

bool rec_mac_parse(const char* text, vku8 mac[6]) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text == nullptr || std::strlen(text) != 17) return false;
  vku8 out[6];
  for (int i = 0; i < 6; i++) {
    int hi = nibble(text[3 * i]);
    int lo = nibble(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
    out[i] = static_cast<vku8>(hi << 4 | lo);
  }
  std::memcpy(mac, out, 6);
  return true;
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

namespace {

int pack_impl(const RecDocSpec* s, char** text, int* len, const void* recs, int count, const void* head, int flag,
              bool kept_only, const RecTable* head_rows) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (s->end_mark >= 0 && !is_list(s) && recs != nullptr && count < 0) count = count_to_mark(s, recs);
  bool empty = recs == nullptr || ((!is_list(s) || (s->flags & RD_LIST_COUNTED)) && count <= 0);
  if (empty && !(s->flags & RD_EMPTY_DOC)) return REC_OK;
  if (empty) {
    recs = nullptr;
    count = 0;
  }
  int rc = REC_OK;
  RecDoc doc(&rc);
  if (rc != REC_OK) return rc;
  if ((rc = begin_doc(&doc, s)) != REC_OK) return rc;
  std::string coll = collection_path(s);
  bool counted = !(s->flags & RD_NO_COUNT);
  if (counted && s->count_first) {
    vki64 n = count_written(s, recs, count, flag, kept_only);
    if ((rc = doc.insertChild(coll.c_str(), s->count_name, n)) != REC_OK) return rc;
  }
  const RecTable* head_table = head_rows != nullptr ? head_rows : s->head;
  if (head != nullptr && head_table != nullptr && (rc = write_rows(&doc, coll, head_table, head)) != REC_OK) return rc;
  vki64 written = 0;
  if ((rc = write_items(&doc, s, coll, recs, count, flag, kept_only, &written)) != REC_OK) return rc;
  if (counted && !s->count_first && (rc = doc.insertChild(coll.c_str(), s->count_name, written)) != REC_OK) return rc;
  return serialise(&doc, s, text, len);
}

}  // namespace

int rec_pack(const RecDocSpec* s, char** text, int* len, const void* recs, int count, const void* head, int flag) {
  return pack_impl(s, text, len, recs, count, head, flag, false);
}

int rec_unpack(const RecDocSpec* s, const char* text, int len, void** recs, int* count, void* head) {
  return unpack_impl(s, text, len, recs, count, head);
}

namespace {

// With `head_rows` the collection's values are rows of the embedding
// record `head`, which its own release clears on a failure.
int unpack_impl(const RecDocSpec* s, const char* text, int len, void** recs, int* count, void* head,
                const RecTable* head_rows) {
  if (recs == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  const RecTable* head_table = head_rows != nullptr ? head_rows : s->head;
  auto reset = [&]() {
    if (head_rows == nullptr) reset_head(s, head);
  };
  *recs = nullptr;
  *count = 0;
  if (empty_input(s, text, len)) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(text, len, &rc);
  if (rc != REC_OK) return parse_failure(s, rc);
  std::string coll = collection_path(s);
  std::string item = join(coll, s->item);
  int n = 0;
  if (s->flags & RD_NO_COUNT) {
    n = doc.getQtdeNodeChild(item.c_str());
    if (n < 0) n = 0;
    if (n == 0 && (s->flags & RD_ITEMS_REQUIRED)) return REC_XPATH_NOT_FOUND;
  } else if (s->flags & RD_COUNT_PRESENT) {
    int present = doc.getQtdeNodeChild(item.c_str());
    if (present <= 0) return REC_OK;
    vki64 declared = 0;
    if ((s->flags & RD_NEG_COUNT_EMPTY) && doc.getTAGValue(join(coll, s->count_name).c_str(), &declared) == REC_OK &&
        declared < 0)
      rc = REC_OK;  // n stays 0
    else
      rc = read_count_up_to(&doc, join(coll, s->count_name).c_str(), present, &n);
    if (rc == REC_XPATH_NOT_FOUND && (s->flags & RD_COUNT_OPTIONAL)) rc = REC_OK;
  } else if (s->flags & RD_COUNT_LENIENT) {
    n = lenient_count(&doc, join(coll, s->count_name).c_str(), item.c_str());
  } else {
    std::string count_path = join(coll, s->count_name);
    vki64 declared = 0;
    int got = doc.getTAGValue(count_path.c_str(), &declared);
    if (got != REC_OK && (s->flags & RD_BAD_COUNT_EMPTY)) return REC_OK;
    if (got != REC_OK && s->count_rc != 0 && !(got == REC_XPATH_NOT_FOUND && (s->flags & RD_COUNT_OPTIONAL)))
      return s->count_rc;
    if (got == REC_OK && declared < 0 && (s->flags & RD_NEG_COUNT_OOM))
      return s->alloc_rc != 0 ? s->alloc_rc : REC_OUT_OF_MEMORY;
    if (got == REC_OK && declared < 0 && (s->flags & RD_NEG_COUNT_EMPTY)) {
      rc = REC_OK;  // n stays 0
    } else if (got == REC_OK && s->max_count != 0 && declared > static_cast<vki64>(s->max_count)) {
      n = static_cast<int>(s->max_count);
      rc = doc.getQtdeNodeChild(item.c_str()) < n ? REC_INVALID_DEEP : REC_OK;
    } else {
      rc = rec_read_count(&doc, count_path.c_str(), item.c_str(), &n);
    }
    if (rc == REC_XPATH_NOT_FOUND && (s->flags & RD_COUNT_OPTIONAL)) rc = REC_OK;
  }
  if (rc != REC_OK || (n == 0 && !(s->flags & RD_HEAD_ALWAYS))) return rc;
  if (head != nullptr && head_table != nullptr &&
      (rc = read_rows(Reader{&doc, coll, true}, head_table, head)) != REC_OK) {
    reset();
    return rc;
  }
  if (n == 0) return REC_OK;
  void* built = nullptr;
  int kept = 0;
  rc = read_items(&doc, s, coll, n, &built, &kept);
  if (rc != REC_OK) {
    rec_release(s, built, n);
    reset();
    return rc;
  }
  if (kept == 0) {
    rec_release(s, built, 0);
    built = nullptr;
  } else if (s->end_mark >= 0 && !is_list(s)) {
    std::memset(at(built, static_cast<size_t>(kept) * s->rows->rec_size), s->end_mark, s->rows->rec_size);
  }
  *recs = built;
  *count = kept;
  return REC_OK;
}

}  // namespace

int rec_pack_one(const RecDocSpec* s, char** text, int* len, const void* rec) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  std::unique_ptr<void, decltype(&rec_free)> zero(nullptr, rec_free);
  if (rec == nullptr) {
    if (!(s->flags & RD_EMPTY_DOC)) return REC_OK;
    if (!(s->flags & RD_EMPTY_BARE)) {
      zero.reset(rec_calloc(1, s->rows->rec_size));
      if (zero == nullptr) return REC_OUT_OF_MEMORY;
      rec = zero.get();
    }
  }
  int rc = REC_OK;
  RecDoc doc(&rc);
  if (rc != REC_OK) return rc;
  if ((rc = begin_doc(&doc, s)) != REC_OK) return rc;
  if (rec != nullptr && (rc = write_rows(&doc, collection_path(s), s->rows, rec)) != REC_OK) return rc;
  return serialise(&doc, s, text, len);
}

namespace {

// The tail row of a variable-length record, or NULL.
const RecField* tail_row(const RecTable* rows) {
  for (size_t i = 0; i < rows->n; i++)
    if (rows->fields[i].kind == RK_TAIL) return &rows->fields[i];
  return nullptr;
}

// The tail's bytes, read after the rows: with `grow` the record is moved to
// an allocation of its fixed part plus the tail; otherwise, or when the data
// is missing, unreadable or shorter than the length, the length is 0.  The
// data is decoded before anything is allocated for it.
int read_tail(RecDoc* doc, const RecDocSpec* s, void** recp, bool grow) {
  const RecField* f = tail_row(s->rows);
  if (f == nullptr) return REC_OK;
  const RecBytesSpec* spec = f->ext.bytes;
  vki64 n = load_int(*recp, spec->len_off, spec->len_kind);
  store_int(*recp, spec->len_off, spec->len_kind, 0);
  if (!grow || n <= 0) return REC_OK;
  std::vector<vku8> bytes;
  int rc = doc->getTAGBytes(join(collection_path(s), f->name).c_str(), &bytes);
  if (rc == REC_OUT_OF_MEMORY) return rc;
  if (rc != REC_OK || bytes.size() < static_cast<vku64>(n)) return REC_OK;
  const size_t size = s->rows->rec_size;
  // The flexible member starts within the fixed part, so this holds it.
  void* bigger = rec_calloc(1, size + static_cast<size_t>(n));
  if (bigger == nullptr) return REC_OUT_OF_MEMORY;
  std::memcpy(bigger, *recp, size);
  std::memcpy(at(bigger, f->off), bytes.data(), static_cast<size_t>(n));
  store_int(bigger, spec->len_off, spec->len_kind, n);
  rec_free(*recp);
  *recp = bigger;
  return REC_OK;
}

// In place, the caller's values stay; only what the rows own starts empty.
void clear_owned(const RecTable* rows, void* rec) {
  for (size_t i = 0; i < rows->n; i++) {
    const RecField& f = rows->fields[i];
    if (!held_in_place(f) && f.kind > RK_DOUBLE && f.size > 0) std::memset(at(rec, f.off), 0, f.size);
  }
}

int unpack_one(const RecDocSpec* s, const char* text, int len, void** recp, bool grow) {
  void* rec = *recp;
  bool empty = empty_input(s, text, len);
  if (empty && (s->flags & RD_KEEP_ON_EMPTY)) return REC_OK;
  const size_t size = s->rows->rec_size;
  const bool in_place = (s->flags & RD_STOP_IN_PLACE) != 0;
  std::vector<char> given;
  if (s->flags & RD_KEEP_GIVEN) given.assign(static_cast<const char*>(rec), static_cast<const char*>(rec) + size);
  if (in_place)
    clear_owned(s->rows, rec);
  else
    std::memset(rec, 0, size);
  if (empty) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(text, len, &rc);
  if (rc == REC_OK)
    rc = read_rows(Reader{&doc, collection_path(s), true}, s->rows, rec);
  else
    rc = parse_failure(s, rc);
  if (rc == REC_OK) rc = read_tail(&doc, s, recp, grow);
  rec = *recp;
  if (rc != REC_OK || (s->keep != nullptr && !s->keep(rec))) {
    rec_release_fields(s->rows, rec);
    if (in_place) {
      // The values read before the failing row stay, the caller's after it.
    } else if (!given.empty()) {
      std::memset(rec, 0, size);
      std::memcpy(rec, given.data(), size);
    } else if (rc == REC_OK || !(s->flags & RD_KEEP_PARTIAL)) {
      std::memset(rec, 0, size);
    }
  } else if (!given.empty()) {
    keep_unread(s->rows, rec, given.data());
  }
  return rc;
}

}  // namespace

int rec_unpack_one(const RecDocSpec* s, const char* text, int len, void* rec) {
  if (rec == nullptr) return REC_INVALID_PARAMETER;
  return unpack_one(s, text, len, &rec, false);
}

int rec_unpack_one_new(const RecDocSpec* s, const char* text, int len, void** out) {
  if (out == nullptr) return REC_INVALID_PARAMETER;
  *out = nullptr;
  const bool empty = empty_input(s, text, len);
  if (empty && !(s->flags & RD_EMPTY_NEW)) return REC_OK;
  void* rec = rec_calloc(1, s->rows->rec_size);
  if (rec == nullptr) return REC_OUT_OF_MEMORY;
  if (empty) {
    *out = rec;
    return REC_OK;
  }
  int rc = unpack_one(s, text, len, &rec, true);
  if (rc != REC_OK) {
    rec_free(rec);
    return rc;
  }
  *out = rec;
  return REC_OK;
}
