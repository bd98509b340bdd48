// The record the engine fuzz target reads: one table with every row kind and
// option, placed in an array document (count first, collection values, write
// filter and drops on reading), a linked-list document (count after the
// items) and a one-record document.  Shared by the fuzz target and by the
// program that writes its seed corpus.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"

namespace fz {

// Declares plain structs and binds their members to document names through constexpr rows; rows
// form tables, and tables form the specs kArray, kList and kOne, which share kTable for `rec`.
// Nested documents, the sub-record, repeated elements, the variant and the hex text hang off
// kTable through specs of their own. Small inline callbacks choose which records are written or
// kept and handle the custom hex row. Specs refer to members by offset and kind, so a struct
// member, its counter and its row have to change together.
enum class mode : vku8 { off, on, automatic };
enum level : vki16 { level_low = -1, level_mid = 0, level_high = 1 };

struct inner {
  char key[12];
  vki32 val;
};

struct link {
  char key[8];
  vki32 val;
  link* next;
};

struct sub {
  char label[10];
  vku32 bits;
  char* note;
};

struct point {
  vki32 x;
  vki16 y;
  char tag[4];
};

struct code {
  char text[3];
};

// Linked both ways, with the tail in rec::last. The fuzz target aborts if a `prev` is not the node
// before it, if `last` is not the final node, or if a kept weight is 0.
struct node {
  char tag[8];
  vku16 weight;
  node* prev;
  node* next;
};

struct rec {
  char name[16];
  char lang[4];
  vku32 id;
  vki8 i8;
  vku8 u8;
  vki16 i16;
  vku16 u16;
  vki32 i32;
  vku32 u32;
  vki64 i64;
  vku64 u64;
  float f32;
  double f64;
  mode m;
  mode lvl;
  level lvl2;
  vki64 up;
  vki64 down;
  vki32 flow;
  char* note;
  vku8 grid[12];
  char* ents;
  char* pool;
  vku8* cert;
  vki32 certlen;
  char cert_file[12];
  vku16 n_inner;
  inner* inners;
  vki32 n_tags;
  inner* tags;
  link* chain;
  sub* extra;
  vki32 n_pts;
  point* pts;
  char pts_label[8];
  code codes[4];
  node* first;
  node* last;
  vku32 grp_a;
  char grp_b[8];
  vku8 vflags;
  vku8 kind;
  // The arms share storage, and kVariant decides from `vflags` and `kind` which one is live. Only
  // `two` holds a pointer, so treating the union as `two` under another case would take a number
  // or text for an address.
  union {
    struct {
      vki32 a;
      char b[8];
    } one;
    struct {
      char* s;
      vku16 n;
    } two;
    vku64 big;
  } u;
  char* hex;
  // Followed only by kList, through its link_off; in an array document the records simply lie side
  // by side.
  rec* next;
};

// Belongs to kArray alone; for linked-list documents the fuzz target passes no header.
struct head {
  vku32 last;
  vki32 ok;
};

// ---- the nested document: items straight under `data`, no count

constexpr RecField kInnerRows[] = {
    RF_TEXT(inner, key, "key", RF_REQ),
    RF_NUM(inner, val, "val", 0, 5),
};
constexpr RecTable kInnerTable = REC_TABLE(inner, kInnerRows);
// Flag 0 leaves out records with an empty key, the same ones inner_kept drops on reading; any
// other flag writes them all. Keys "a" and "" with flag 0 give one item.
inline bool inner_written(const void* r, int flag) { return flag != 0 || static_cast<const inner*>(r)->key[0] != 0; }
inline bool inner_kept(const void* r) { return static_cast<const inner*>(r)->key[0] != 0; }
inline const RecDocSpec kInnerDoc{.item = "inner",
                                  .rows = &kInnerTable,
                                  .flags = RD_NO_COLLECTION | RD_NO_COUNT,
                                  .write_filter = inner_written,
                                  .keep = inner_kept};

// A nested array whose count must match the record's, and a nested linked
// list without a count member.
inline const RecDocSpec kTagDoc{.collection = "tags", .item = "tag", .count_name = "n_tag", .rows = &kInnerTable};
constexpr RecField kLinkRows[] = {
    RF_TEXT(link, key, "key", RF_REQ),
    RF_NUM(link, val, "val", 0, 0),
};
constexpr RecTable kLinkTable = REC_TABLE(link, kLinkRows);
inline const RecDocSpec kLinkDoc{.collection = "links",
                                 .item = "link",
                                 .count_name = "n_link",
                                 .count_first = false,
                                 .rows = &kLinkTable,
                                 .link_off = offsetof(link, next)};

// ---- owned sub-record, repeated elements

constexpr RecField kSubRows[] = {
    RF_TEXT(sub, label, "label", RF_REQ),
    RF_NUM(sub, bits, "bits", 0, 3),
    RF_STR(sub, note, "note", 0),
};
constexpr RecTable kSubTable = REC_TABLE(sub, kSubRows);

constexpr RecField kPointRows[] = {
    RF_NUM(point, x, "x", RF_REQ, 0),
    RF_NUM(point, y, "y", 0, -1),
    RF_TEXT(point, tag, "@tag", 0),
};
constexpr RecTable kPointTable = REC_TABLE(point, kPointRows);
// The element count lives in rec::n_pts, and `pts` must be null exactly when that count is 0.
constexpr RecRepeatSpec kPoints{
    .elem = &kPointTable, .store = RS_ARRAY, .count_off = REC_OFF(rec, n_pts), .count_kind = REC_KIND(rec, n_pts)};

constexpr RecField kCodeRows[] = {RF_TEXT(code, text, "", 0)};
constexpr RecTable kCodeTable = REC_TABLE(code, kCodeRows);
// `max` must not exceed the size of rec::codes: the array lies inside the record, so a fifth
// element would land on the members after it.
constexpr RecRepeatSpec kCodes{.elem = &kCodeTable, .store = RS_FIXED, .max = 4};

constexpr RecField kNodeRows[] = {
    RF_TEXT(node, tag, "tag", RF_REQ),
    RF_NUM(node, weight, "weight", 0, 1),
};
constexpr RecTable kNodeTable = REC_TABLE(node, kNodeRows);
// Dropping a node on reading must still leave next, prev and rec::last consistent, which is what
// makes this filter worth testing on a doubly linked list.
inline bool node_kept(const void* n) { return static_cast<const node*>(n)->weight != 0; }
// next_off and prev_off are offsets within a node, while last_off is an offset within the owning
// rec.
constexpr RecRepeatSpec kNodes{.elem = &kNodeTable,
                               .store = RS_LIST,
                               .count_name = "n_node",
                               .count_after = true,
                               .next_off = offsetof(node, next),
                               .prev_off = offsetof(node, prev),
                               .last_off = REC_OFF(rec, last),
                               .keep = node_kept};

// ---- the variant: two cases by the low bits of `vflags`, otherwise by `kind`

constexpr RecField kOneRows[] = {
    RF_NUM(rec, u.one.a, "v_a", RF_REQ, 0),
    RF_TEXT(rec, u.one.b, "v_b", 0),
};
constexpr RecField kTwoRows[] = {
    RF_STR(rec, u.two.s, "v_s", 0),
    RF_NUM(rec, u.two.n, "v_n", 0, 7),
};
constexpr RecField kBigRows[] = {RF_NUM(rec, u.big, "v_big", RF_REQ, 0)};
constexpr RecTable kOneTable = REC_TABLE(rec, kOneRows);
constexpr RecTable kTwoTable = REC_TABLE(rec, kTwoRows);
constexpr RecTable kBigTable = REC_TABLE(rec, kBigRows);
constexpr RecCase kByKind[] = {{7, &kBigTable}};
constexpr RecVariantSpec kKindVariant = REC_VARIANT_SPEC(rec, kind, 0, kByKind, nullptr);
// The mask 3 ignores the higher bits: vflags 5 gives 5 & 3 = 1 and selects kOneTable, 6 gives 2
// and selects kTwoTable. With 0 or 3 neither case matches and kKindVariant decides, where kind 7
// selects kBigTable.
constexpr RecCase kByFlags[] = {{1, &kOneTable}, {2, &kTwoTable}};
constexpr RecVariantSpec kVariant = REC_VARIANT_SPEC(rec, vflags, 3, kByFlags, &kKindVariant);

// ---- a custom row: an owned text carried as hexadecimal

inline int hex_write(const RecWriteCtx* ctx, const void* r) {
  const char* s = static_cast<const rec*>(r)->hex;
  // A null text writes no element, and hex_read accepts a missing element, so null survives a
  // round trip.
  if (s == nullptr) return REC_OK;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = s; *p != '\0'; p++) {
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed. 'A' is
    // 0x41 and gives "41".
    out += digits[static_cast<unsigned char>(*p) >> 4];
    out += digits[static_cast<unsigned char>(*p) & 15];
  }
  return ctx->doc->insertChild(ctx->item_path, "hex", out.c_str());
}

// Accepts just the lowercase digits that hex_write produces: 'c' gives 12, while 'C' gives -1 and
// makes hex_read fail.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline int hex_read(const RecReadCtx* ctx, void* r) {
  // Room for 63 characters and the terminator; as the digits must pair up, at most 62 of them
  // decode, to 31 bytes.
  char text[64] = {0};
  std::string path = std::string(ctx->item_rel) + "/hex";
  // A failed lookup and an empty element both count as no text, and `hex` is left untouched.
  if (ctx->doc->getTAGString(path.c_str(), text, static_cast<int>(sizeof(text))) != REC_OK || text[0] == '\0')
    return REC_OK;
  size_t n = std::strlen(text);
  if (n % 2 != 0) return REC_PARSE_ERROR;
  // One byte more than the decoded length, zeroed, supplies the terminator: "4142" has n = 4 and
  // takes 3 bytes.
  char* out = static_cast<char*>(rec_calloc(n / 2 + 1, 1));
  if (out == nullptr) return REC_OUT_OF_MEMORY;
  // Stored before decoding, so that when a bad digit ends the loop early the buffer is still
  // reachable by hex_release.
  static_cast<rec*>(r)->hex = out;
  for (size_t i = 0; i < n; i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    // The pair "00" is refused because it would end the C string early: "410042" would be written
    // back as just "41".
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return REC_PARSE_ERROR;
    out[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  return REC_OK;
}

inline void hex_release(void* r) {
  rec_free(static_cast<rec*>(r)->hex);
  // Cleared so that a second release does not free the same text again.
  static_cast<rec*>(r)->hex = nullptr;
}

constexpr RecCustomSpec kHex{hex_write, hex_read, hex_release};

// ---- the record

constexpr RecEnumName kModeNames[] = {
    {static_cast<vki64>(mode::off), "off"}, {static_cast<vki64>(mode::on), "on"}, {2, "auto"}};
// The bare 2 in kModeNames is mode::automatic, the same value the `level` row gives as its
// default.
constexpr RecEnumSpec kModes = REC_ENUM_SPEC(kModeNames);
constexpr RecEnumName kLevelNames[] = {{level_low, "low"}, {level_mid, "mid"}, {level_high, "high"}};
constexpr RecEnumSpec kLevels = REC_ENUM_SPEC(kLevelNames);

// A NULL list is written with size 0, so that the document is the same after
// one more round; the size/data form leaves the data out for no list.
constexpr RecListSpec kEnts{"ents_size", RL_DATA_ALWAYS | RL_BAD_DATA_EMPTY};
constexpr RecListSpec kPool{nullptr, RL_SIZE_OPTIONAL | RL_EMPTY_AS_ZERO};
constexpr RecBytesSpec kCert = REC_BYTES_SPEC(rec, certlen, "certlen");
// inner_kept may drop items and kInnerDoc carries no count, so `n_inner` has to follow what was
// really read. kTagDoc has no such filter, which lets kTags insist on equal counts.
constexpr RecEmbedSpec kInners = REC_EMBED_SPEC(kInnerDoc, rec, n_inner, RE_COUNT_FROM_DOC, 0);
constexpr RecEmbedSpec kTags = REC_EMBED_SPEC(kTagDoc, rec, n_tags, RE_COUNT_MUST_MATCH, 0);
constexpr RecEmbedSpec kChain = REC_EMBED_LIST_SPEC(kLinkDoc, 0);

// Rows that depend on another member stand after that member's row: `down` after `up`, `cert` and
// `cert_file` after `certlen`, `pts` after `n_pts`, the variant after `vflags` and `kind`. `flow`
// is written under two names, but only its RF_ALT row reads it, with "old_flow" as the
// alternative; the second row is marked RF_NO_READ.
constexpr RecField kRows[] = {
    RF_TEXT(rec, name, "name", RF_REQ),
    RF_TEXT(rec, lang, "name@lang", 0),
    RF_NUM(rec, id, "@id", 0, 0),
    RF_NUM(rec, i8, "i8", 0, -1),
    RF_NUM(rec, u8, "u8", 0, 255),
    RF_NUM(rec, i16, "i16", 0, -300),
    RF_NUM(rec, u16, "u16", 0, 1812),
    RF_NUM(rec, i32, "i32", RF_REQ, 0),
    RF_NUM(rec, u32, "u32", 0, 0),
    RF_NUM(rec, i64, "i64", 0, 0),
    RF_NUM(rec, u64, "u64", 0, 0),
    RF_NUM(rec, f32, "f32", 0, 0),
    RF_NUM(rec, f64, "f64", 0, 0),
    RF_NUM(rec, m, "mode", 0, 1),
    RF_ENUM(rec, lvl, "level", 0, 2, kModes),
    RF_ENUM(rec, lvl2, "@lvl", 0, level_mid, kLevels),
    RF_NUM(rec, up, "up", 0, 0),
    RF_DEFAULT_FROM(rec, up, RF_NUM(rec, down, "down", RF_ZERO_MISSING, 0)),
    RF_ALT(RF_NUM(rec, flow, "flow", RF_REQ, 0), "old_flow"),
    RF_NUM(rec, flow, "old_flow", RF_NO_READ, 0),
    RF_STR(rec, note, "note", 0),
    RF_BLOCK(rec, grid, "grid", 0, 1),
    RF_ENTLIST(rec, ents, "ents", 0, kEnts),
    RF_ENTLIST(rec, pool, "pool", 0, kPool),
    RF_NUM(rec, certlen, "certlen", RF_FIRST, 0),
    RF_BYTES(rec, cert, "cert", 0, kCert),
    RF_WHEN(rec, certlen, RF_TEXT(rec, cert_file, "cert_file", RF_REQ)),
    RF_NUM(rec, n_inner, "n_inner", 0, 0),
    RF_EMBED(rec, inners, "inners", 0, kInners),
    RF_NUM(rec, n_tags, "n_tags", 0, 0),
    RF_EMBED(rec, tags, "tags", 0, kTags),
    RF_EMBED(rec, chain, "chain", 0, kChain),
    RF_SUBREC(rec, extra, "extra", 0, kSubTable),
    RF_NUM(rec, n_pts, "n_pts", 0, 0),
    RF_REPEAT(rec, pts, "pts/pt", 0, kPoints),
    RF_WHEN(rec, n_pts, RF_TEXT(rec, pts_label, "pts_label", 0)),
    RF_REPEAT(rec, codes, "code", 0, kCodes),
    RF_REPEAT(rec, first, "node", 0, kNodes),
    RF_NUM(rec, grp_a, "grp/a", 0, 9),
    RF_FULL_WIDTH(RF_TEXT(rec, grp_b, "grp/b", 0)),  // may fill its 8 bytes, unterminated
    RF_NUM(rec, vflags, "vflags", 0, 0),
    RF_NUM(rec, kind, "kind", 0, 0),
    RF_VARIANT(0, kVariant),
    RF_CUSTOM("hex", 0, kHex),
};
constexpr RecTable kTable = REC_TABLE(rec, kRows);

constexpr RecField kHeadRows[] = {
    RF_NUM(head, last, "last", 0, 0),
    RF_NUM(head, ok, "ok", 0, 1),
};
constexpr RecTable kHeadTable = REC_TABLE(head, kHeadRows);

// Records the array document leaves out with flag 0 are among those its
// reader drops, so a document read and written again stays the same.
inline bool rec_written(const void* r, int flag) { return flag != 0 || static_cast<const rec*>(r)->name[0] != 0; }
// Stricter than rec_written: a named record of kind 99 can be written but is dropped when read, so
// it is gone after the first reading and later rounds stay stable.
inline bool rec_kept(const void* r) {
  const auto* x = static_cast<const rec*>(r);
  return x->name[0] != 0 && x->kind != 99;
}

inline const RecDocSpec kArray{.collection = "fzs",
                               .item = "fz",
                               .count_name = "n_fz",
                               .rows = &kTable,
                               .head = &kHeadTable,
                               .flags = RD_COUNT_OPTIONAL,
                               .write_filter = rec_written,
                               .keep = rec_kept};
// Has no write filter, so a record with an empty name can be written here; rec_kept still drops it
// on reading.
inline const RecDocSpec kList{.collection = "fzs",
                              .item = "fz",
                              .count_name = "n_fz",
                              .count_first = false,
                              .rows = &kTable,
                              .link_off = offsetof(rec, next),
                              .keep = rec_kept};
// Names no item, count or keep filter: the single record is taken even with an empty name or kind
// 99, which the other two documents drop.
inline const RecDocSpec kOne{.collection = "fzone", .rows = &kTable, .flags = RD_EMPTY_DOC};

}  // namespace fz
