// The table-driven field reader and writer that every record document shares.
//
// A record's document is described once, as a table of its elements: the
// element's path below the item, the member it fills (offset and kind), how
// the value is encoded, and whether the reader requires it or which default
// it takes.  One engine packs and unpacks every table, so a new record is a
// new table, not a new pair of hand-written functions.
//
// Document skeleton: root `data`, one collection element, and either one item
// per record with a count element (arrays: count first; linked lists: count
// after the last item) or the fields directly under the collection (a
// one-record document).  All results are the XML toolkit's codes (recdoc.h).
#pragma once

#include <cstddef>
#include <type_traits>

#include "records/engine/recdoc.h"
#include "runtime/types/vktypes.h"

enum RecKind : vku8 {
  RK_I8,
  RK_U8,
  RK_I16,
  RK_U16,
  RK_I32,
  RK_U32,
  RK_I64,
  RK_U64,
  RK_DOUBLE,
  RK_TEXT,     // char[size]: the text up to its terminator, cut to fit on reading
  RK_BLOCK,    // fixed bytes[size] as Base64; `def` is the fill byte when missing
  RK_ENTLIST,  // char* entity-name list with its byte size (RecListSpec)
  RK_BYTES,    // vku8* buffer whose byte count is another member (RecBytesSpec)
  RK_NESTED,   // an embedded document of its own (RecNestedSpec)
  RK_CUSTOM    // anything else (RecCustomSpec)
};

// Field flags.
enum : vku16 {
  RF_REQ = 1,       // the reader fails the document when the element is missing or unreadable
  RF_NO_WRITE = 2,  // read only (an older element name)
  RF_NO_READ = 4    // written only
};

// Entity-name lists.  Size form: a size element beside the data element;
// length/data form (size_name NULL): one element holding `length` and `data`.
enum : vku16 {
  RL_SIZE_AFTER = 1,      // the writer puts the size after the data
  RL_NULL_AS_ONE = 2,     // a NULL list is written with size 1 (else 0)
  RL_EMPTY_AS_ZERO = 4,   // a list holding no name is written with size 0 (else 1)
  RL_DATA_ALWAYS = 8,     // the data element is written even for size 0 (empty text)
  RL_SIZE_OPTIONAL = 16,  // the reader takes a missing size as 0
  RL_BAD_DATA_EMPTY = 32  // unreadable data gives an empty list instead of failing
};

struct RecListSpec {
  const char* size_name;
  vku16 flags;
};

// A buffer whose byte count is the member at len_off (of kind len_kind).  The
// reader takes the count element first; the count member has a row of its own
// in the table, which writes it.
struct RecBytesSpec {
  const char* len_name;
  size_t len_off;
  RecKind len_kind;
};

// A nested list packed by its own pack operation and embedded whole.  `pack`
// gives NULL text for an empty list (the element is then left out);
// `unpack` fills the record from the extracted text.
struct RecNestedSpec {
  int (*pack)(const void* rec, char** text, int* len);
  int (*unpack)(void* rec, const char* text, int len);
};

struct RecWriteCtx {
  RecDoc* doc;
  const char* item_path;  // absolute path of the item being written
};
struct RecReadCtx {
  RecDoc* doc;
  const char* item_rel;  // path of the item relative to itself ("/rule")
};
struct RecCustomSpec {
  int (*write)(const RecWriteCtx* ctx, const void* rec);
  int (*read)(const RecReadCtx* ctx, void* rec);
};

struct RecField {
  const char* name;  // element path below the item ("comment", "tunnel/flags")
  RecKind kind;
  vku16 flags;
  size_t off;
  size_t size;  // RK_TEXT and RK_BLOCK: bytes of the member
  vki64 def;    // numbers: default; RK_BLOCK: fill byte
  const void* ext;
};

struct RecDocSpec {
  const char* collection;  // "rules"
  const char* item;        // "rule"; NULL for a one-record document
  const char* count_name;  // "n_rule"
  bool count_first;        // arrays write the count first, linked lists last
  const RecField* fields;
  size_t n_fields;
  size_t rec_size;
  size_t link_off;  // linked lists: offset of the link member; kRecNoLink for arrays
  // Releases an array (with its count) or a list (count ignored) and all it
  // owns; NULL releases the table's own buffers and then the records.
  void (*release)(void* recs, int count);
  // Values of the whole collection (a last serial, a checksum flag), written
  // after the count and read into the caller's header record.
  const RecField* head_fields;
  size_t n_head_fields;
};

inline constexpr size_t kRecNoLink = static_cast<size_t>(-1);

template <typename T>
constexpr RecKind rec_num_kind() {
  using U = std::remove_cv_t<std::remove_all_extents_t<T>>;
  if constexpr (std::is_enum_v<U>) {
    return sizeof(U) == 4 ? (std::is_signed_v<std::underlying_type_t<U>> ? RK_I32 : RK_U32) : RK_I64;
  } else if constexpr (std::is_floating_point_v<U>) {
    return RK_DOUBLE;
  } else if constexpr (std::is_same_v<U, bool>) {
    return RK_U8;
  } else {
    static_assert(std::is_integral_v<U>);
    if constexpr (sizeof(U) == 1)
      return std::is_signed_v<U> ? RK_I8 : RK_U8;
    else if constexpr (sizeof(U) == 2)
      return std::is_signed_v<U> ? RK_I16 : RK_U16;
    else if constexpr (sizeof(U) == 4)
      return std::is_signed_v<U> ? RK_I32 : RK_U32;
    else
      return std::is_signed_v<U> ? RK_I64 : RK_U64;
  }
}

#define REC_MEMBER_TYPE(R, m) decltype(static_cast<R*>(nullptr)->m)

// Table rows.  `flags` is RF_REQ or 0; `def` is the reader's default.
#define RF_NUM(R, m, elem, flags, def)                                                                              \
  RecField {                                                                                                        \
    elem, rec_num_kind<REC_MEMBER_TYPE(R, m)>(), flags, offsetof(R, m), sizeof(REC_MEMBER_TYPE(R, m)), def, nullptr \
  }
#define RF_TEXT(R, m, elem, flags) \
  RecField { elem, RK_TEXT, flags, offsetof(R, m), sizeof(REC_MEMBER_TYPE(R, m)), 0, nullptr }
#define RF_BLOCK(R, m, elem, flags, fill) \
  RecField { elem, RK_BLOCK, flags, offsetof(R, m), sizeof(REC_MEMBER_TYPE(R, m)), fill, nullptr }
#define RF_ENTLIST(R, m, elem, flags, spec) \
  RecField { elem, RK_ENTLIST, flags, offsetof(R, m), sizeof(char*), 0, &(spec) }
#define RF_BYTES(R, m, elem, flags, spec) \
  RecField { elem, RK_BYTES, flags, offsetof(R, m), sizeof(vku8*), 0, &(spec) }
#define RF_NESTED(elem, flags, spec) \
  RecField { elem, RK_NESTED, flags, 0, 0, 0, &(spec) }
#define RF_CUSTOM(elem, flags, spec) \
  RecField { elem, RK_CUSTOM, flags, 0, 0, 0, &(spec) }

// Pack `count` records of an array, or the linked list starting at `recs`
// (count ignored).  Empty input gives 0, NULL text and length 0.  The text is
// released with RecDoc::_xmlFree.
int rec_pack(const RecDocSpec* spec, char** text, int* len, const void* recs, int count, const void* head);
// Unpack into a new zero-filled array (or list, in document order) and its
// count.  On any failure everything built is released once and the caller
// holds NULL and 0.  Empty input (NULL text, length 0, first byte NUL) gives
// 0 with NULL and 0.
int rec_unpack(const RecDocSpec* spec, const char* text, int len, void** recs, int* count, void* head);

// One-record documents: the fields stand directly under the collection.
int rec_pack_one(const RecDocSpec* spec, char** text, int* len, const void* rec);
// Fills the caller's record, which is zero-filled first; on failure what the
// table's buffers hold is released and the record is zero again.
int rec_unpack_one(const RecDocSpec* spec, const char* text, int len, void* rec);

// The field engine on its own, for documents that place records themselves:
// write or read one record's fields below an item.
int rec_write_fields(RecDoc* doc, const char* item_path, const RecField* fields, size_t n, const void* rec);
int rec_read_fields(RecDoc* doc, const char* item_rel, const RecField* fields, size_t n, void* rec);
// Frees the buffers that the table's RK_ENTLIST and RK_BYTES members hold
// and clears them.
void rec_free_fields(const RecField* fields, size_t n, void* rec);

// A count read from a document: refused (-2) when negative, and refused (-8)
// when the document holds fewer `item_path` elements than it says.
int rec_read_count(RecDoc* doc, const char* count_path, const char* item_path, int* count);
