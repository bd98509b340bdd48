// The table-driven record engine that every record document shares.
//
// A record's document is described once, as a table of its elements (rows):
// the element's path below the item, the member it fills (offset and kind),
// how the value is encoded, whether the reader requires it, its default, and
// the few conventions some documents add (an older element name, a default
// copied from another member, a presence condition, a value held in an
// attribute).  One engine packs, unpacks and releases every table, so a new
// record is a new table, not a new set of hand-written functions.
//
// Row kinds:
//   numbers      every integer width, enums by their underlying type, float
//                and double, each sized by the member's real type
//   RK_TEXT      char[N]: the text up to its terminator, cut to fit on reading
//   RK_STR       char* owned by the record (NULL when absent or empty)
//   RK_BLOCK     fixed bytes[N] as Base64; `def` is the fill byte when missing
//   RK_ENUM      a number member written as one of a table's texts
//   RK_ENTLIST   an entity-name list with its byte size (RecListSpec)
//   RK_BYTES     a buffer whose byte count is another member (RecBytesSpec)
//   RK_EMBED     a nested list packed by another table and embedded whole
//   RK_SUBREC    one owned record hanging from a pointer, its rows standing
//                with the record's own (or under element `name`)
//   RK_REPEAT    repeated elements inline: into an owned array, a fixed array
//                or a linked list (RecRepeatSpec)
//   RK_VARIANT   rows chosen by a selector member (a union by type)
//   RK_CUSTOM    anything else: write, read and release functions
//   RK_UUID      a 16-byte UUID as its lower-case RFC 4122 text
//   RK_BITSET    numbered bits, one element per number in the set
//   RK_MAC       a 6-byte MAC address as its text "00:1a:2b:3c:4d:5e"
//
// Element paths: "comment", a group "tunnel/flags" (the group element is
// opened by the first row of a run; a group may have several levels,
// "a/b/flags", and a run opens the levels the group open before it does not
// share), "x@attr" or "@attr" for a value held in an attribute of element x
// (written directly after x's row) or of the item itself, "a/b/@attr" for
// an attribute of a group's element (opening it), and "" for the element's
// own text inside a repeated element or a document's item.
//
// Document skeleton: root `data`, one collection element, and either one
// item per record with a count element (arrays: count first; linked lists:
// count after the last item) or the fields directly under the collection (a
// one-record document).  RD_* flags vary it.  All results are the XML
// toolkit's codes (recdoc.h).  Tables are `constexpr`, so a row whose member
// type the engine does not know fails to compile.
#pragma once

#include <cstddef>
#include <iterator>
#include <limits>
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
  RK_FLOAT,
  RK_DOUBLE,
  RK_TEXT,
  RK_STR,
  RK_BLOCK,
  RK_ENUM,
  RK_ENTLIST,
  RK_BYTES,
  RK_EMBED,
  RK_SUBREC,
  RK_REPEAT,
  RK_VARIANT,
  RK_CUSTOM,
  RK_UUID,         // a 16-byte UUID held as the fields of RFC 4122 in native order, as its lower-case text
  RK_BITSET,       // a set of numbered bits in 32-bit words, one element per number in the set (RecBitSetSpec)
  RK_BYTES_FIXED,  // a byte array inside the record whose bytes in use are another member (RecBytesSpec)
  RK_BLOCK_PTR,    // an owned block of a fixed size behind a pointer, NULL allowed (RecBlockPtrSpec)
  RK_PRIV,         // a consumer's private pointer: never carried; release calls its destructor member
  RK_IPV6,         // a 16-byte IPv6 address as its text form; missing, empty or not an address reads as ::
  RK_INLINE,       // a record held by value, its rows under element `name` (RF_INLINE)
  RK_TAIL,         // the flexible last member: bytes behind the fixed part, in the same allocation (RF_TAIL)
  RK_CONST,        // a fixed number the document carries for its readers (RF_CONST); no member, nothing read
  RK_MAC           // a 6-byte MAC address as six lower-case hexadecimal pairs joined by ":" (RF_MAC)
};

// An RK_UUID row whose text does not scan as a UUID fails with this code,
// which is not one of the toolkit's, so a caller can tell a bad UUID from a
// bad document.
inline constexpr int kRecBadUuid = 1;

inline constexpr size_t kRecNoOff = static_cast<size_t>(-1);
inline constexpr size_t kRecNoLink = kRecNoOff;

// Row flags.
enum : vku16 {
  RF_REQ = 1,            // the reader fails the document when the element is missing or unreadable
  RF_NO_WRITE = 2,       // read only (an older element name)
  RF_NO_READ = 4,        // written only (the same value again under an older name)
  RF_FIRST = 8,          // read before the other rows: a count or length that rows above it depend on
  RF_ZERO_MISSING = 16,  // a number that reads as 0 counts as missing and takes the default
  RF_BAD_FAILS = 32,     // a missing element takes the default, one present but unreadable fails the document
  RF_BAD_LEAVES = 64,    // a number or block present but unreadable keeps the member's value, not the default
  RF_OMIT_EMPTY = 128,   // a text that is empty (a NULL name list, a buffer without bytes) is not written
  // RK_TEXT, RK_STR: the member holds UTF-8, written escaped but not
  // converted a second time (a member that is not UTF-8 fails with -3);
  // read back in Latin-1 like any text.
  RF_UTF8 = 256,
  // RK_TEXT reading: the element's characters are UTF-8 bytes that reached
  // the document unconverted (the parser takes them as Latin-1); each
  // two-byte sequence becomes its Latin-1 byte, then the text is cut to fit.
  RF_UTF8_PAIRS = 512,
  // RK_BYTES reading: data missing, unreadable or shorter than its length
  // leaves no buffer and length 0 instead of failing the record.
  RF_BAD_NONE = 1024,
  // RK_STR reading: the text is always allocated, an empty one when the
  // element is missing, empty or unreadable.
  RF_STR_ALWAYS = 2048,
  // RK_SUBREC reading: a missing element still gives a new record, its rows
  // taking their defaults (a part every record read must have).
  RF_NEW_WHEN_MISSING = 4096,
  // RK_BLOCK reading: the data must decode to exactly the member's size;
  // anything else (or no element) fails the row with -2.
  RF_EXACT_SIZE = 8192
};

// Entity-name lists.  Size form: a size element beside the data element;
// length/data form (size_name NULL): one element holding `length` and `data`.
enum : vku16 {
  RL_SIZE_AFTER = 1,        // the writer puts the size after the data
  RL_NULL_AS_ONE = 2,       // a NULL list is written with size 1 (else 0)
  RL_EMPTY_AS_ZERO = 4,     // a list holding no name is written with size 0 (else 1)
  RL_DATA_ALWAYS = 8,       // the data element is written even for size 0 (empty text)
  RL_SIZE_OPTIONAL = 16,    // the reader takes a missing size as 0
  RL_BAD_DATA_EMPTY = 32,   // unreadable data gives an empty list instead of failing
  RL_NEGATIVE_OOM = 64,     // a negative size fails the read with -4, as a buffer of that size would
  RL_ITEMS = 128,           // item form: one element per name (see RecListSpec)
  RL_ALT_TWIN = 256,        // item form: each name is written again under the row's older name
  RL_NONE_AS_EMPTY = 512,   // a size of 0 or less, or none, reads as an empty list (two NUL bytes), not NULL
  RL_BAD_DATA_NONE = 1024,  // unreadable data gives no list (NULL) instead of failing
  // A negative size, or one beyond the bytes the data decodes to, fails
  // the read with -2 rather than being cut to what is there.
  RL_STRICT_SIZE = 2048,
  // A list holding no name is written as two NUL bytes (size 2), the form
  // of a string vector, whose block always ends in two NUL bytes.
  RL_EMPTY_AS_TWO = 4096
};

struct RecListSpec {
  const char* size_name;
  vku16 flags;
  // Item form (RL_ITEMS): the row's element is repeated once per name, the
  // name standing in its child `item_text`; `size_name` is the count of
  // names (optional on reading unless the row is RF_REQ; a negative count
  // reads as none), and every counted element is required.  Names are cut
  // to `width` - 1 characters; empty names, which a list cannot hold, are
  // skipped.  The list read always exists, holding at least the final empty
  // name.  When the count is missing the row's older element name is read
  // with the count `alt_size_name`; with RL_ALT_TWIN the writer puts each
  // name under both names, one after the other, and both counts after them.
  const char* item_text = nullptr;
  size_t width = 0;
  const char* alt_size_name = nullptr;
  // Reading: a size above it (not 0) fails with -2 before anything is
  // decoded or allocated.
  size_t max_size = 0;
};

// A buffer whose byte count is the member at len_off.  The count member has
// a row of its own, which writes it; the reader takes the count element
// first and refuses a count beyond the data present or beyond the member.
struct RecBytesSpec {
  const char* len_name;
  size_t len_off;
  RecKind len_kind;
  // No length element (len_name NULL): the bytes in use are the member at
  // len_off, times the member at cols_off when there is one (a table of
  // rows by columns), both set before the row by the caller or by earlier
  // rows.  The reader fills that many bytes from the data present, the rest
  // zero; a missing or unreadable element leaves no buffer (RK_BYTES) or the
  // array as it was with the len_off member 0 (RK_BYTES_FIXED).
  size_t cols_off = kRecNoOff;
  RecKind cols_kind = RK_I32;
  // The row writes the length element itself, just before the data, and
  // neither of them when the buffer is NULL or the length not above 0 (then
  // the length member needs no row of its own).
  bool own_len = false;
  // Reading: the buffer holds this many zero bytes beyond the length (a list
  // of names that must end with an empty one); the length stays as read.
  size_t extra_zero = 0;
  // Reading: a negative length fails with -2 instead of reading as no data.
  bool negative_fails = false;
  // The length member counts slots of this many bytes (a block of fixed
  // text slots): the data is the length times `unit` bytes.
  size_t unit = 1;
  // Reading: the last byte of every `unit`-byte slot is a NUL, whatever the
  // data held, so each slot is a terminated text.
  bool unit_ends_nul = false;
};

struct RecEnumName {
  vki64 value;
  const char* text;
};
// The reader maps a text to its value and anything else (or a missing
// element) to the row's default; the writer writes the name of the value,
// or the default's name for a value without one.
struct RecEnumSpec {
  const RecEnumName* names;
  size_t n;
};

struct RecField;
struct RecDocSpec;

// The rows of one record kind.
struct RecTable {
  const RecField* fields;
  size_t n;
  size_t rec_size;
};

// Embedded documents: how the nested document's count meets the record's
// count member.
enum RecEmbedCount : vku8 {
  RE_COUNT_FROM_DOC,    // the nested document's count replaces the member (records it dropped leave it)
  RE_COUNT_MUST_MATCH,  // a difference fails the unpack with -2
  RE_NO_COUNT,          // the member is the head of a linked list; there is no count member
  // The member is one record held by value: written as a document of that
  // one record (a one-record document, or a collection of one, which the
  // document's write filter may leave empty); read back from the first
  // record of the embedded document, the member staying zero when there is
  // none.  No count member.
  RE_ONE_BY_VALUE
};
// The member of the row is the array (or list head).  The element is written
// only when the list is not empty, and required on reading when the count
// member says it is not (or the row is RF_REQ).  An absent optional element
// reads as NULL with count 0.  With RE_ONE_BY_VALUE the member is a record
// of the nested table held by value: it is always written, as a document of
// one record, and reads as the document's first record (zero when none).
struct RecEmbedSpec {
  const RecDocSpec* doc;
  size_t count_off;
  RecKind count_kind;
  RecEmbedCount policy;
  int pack_flag;  // handed to the nested document's write filter
  // The row writes the count element itself, just before the document: the
  // number of records the document holds (0, and no document, when none).
  // The reader takes the count from it.
  const char* count_name = nullptr;
  // Only the records the nested reader keeps are written (and counted), so
  // that what is written always reads back whole.
  bool kept_only = false;
  // An absent document is no error even when the count says there are
  // records: the list reads as empty and the count as 0.
  bool missing_ok = false;
  // Writing: not 0, the result when the count member says there are records
  // but the array is NULL (0 writes no document).
  int null_rc = 0;
  // Rows of the record itself that stand in the embedded document's
  // collection, as that document's own collection values do (the last
  // serial of a rule list embedded in a profile): written after its count,
  // read back from it when it holds records.
  const RecTable* head_rows = nullptr;
  // The row's older element name (RF_ALT), read when the element is missing
  // or holds no embedded document, holds the list in an older document form
  // that this function reads into records of `doc`'s table (NULL: the older
  // element holds the same form).
  int (*alt_unpack)(const char* text, int len, void** list, int* count) = nullptr;
};

enum RecStore : vku8 {
  RS_ARRAY,  // the member is an owned array; its count is the member at count_off
  RS_FIXED,  // the member is an array inside the record, of at most `max` elements
  RS_LIST    // the member is the head of a linked list of owned nodes
};
// Repeated elements inline.  The row's name is the element ("filetypes") or
// a wrapper and the element ("set_names/set_name"); the wrapper is written
// only when there is at least one element.  The count comes from, in this
// order: the row's own count element (count_name, written before or after
// the elements), the count member read by an earlier row (count_off), or
// the elements present.  A fixed array without count member ends at its
// first element whose first byte is 0.  Reading stops at `max` elements
// (0: no limit); further ones are ignored.
struct RecRepeatSpec {
  const RecTable* elem = nullptr;
  RecStore store = RS_ARRAY;
  size_t max = 0;
  const char* count_name = nullptr;
  bool count_after = false;
  size_t count_off = kRecNoOff;
  RecKind count_kind = RK_I32;
  size_t next_off = kRecNoOff;               // RS_LIST: link member of a node
  size_t prev_off = kRecNoOff;               // RS_LIST: back link of a node, or kRecNoOff
  size_t last_off = kRecNoOff;               // RS_LIST: member of the record that points at the last node, or kRecNoOff
  bool (*keep)(const void* elem) = nullptr;  // reading: elements it refuses are dropped; NULL keeps all
  // Reading: a count above the elements present reads the elements there
  // (else it fails with -8), so a huge count never walks or allocates more.
  bool up_to_present = false;
  // Reading: an element whose rows fail is released and dropped, and the
  // walk goes on; running out of memory still fails.
  bool drop_bad = false;
  bool all_slots = false;           // RS_FIXED: every one of the `max` elements is written, in use or not
  bool prepend = false;             // RS_LIST: each element read goes to the head (reverse document order)
  int short_rc = REC_INVALID_DEEP;  // reading: the result when fewer elements stand than the count says
  bool over_max_fails = false;      // reading: a count above `max` fails with -2 instead of being cut
  int alloc_rc = 0;                 // not 0: the result when the array cannot be allocated or its count is negative
  bool negative_as_zero = false;    // a negative count reads as no elements
  // The count is this attribute of the wrapper element (the row's name is
  // "wrapper/element"), set after the elements; the wrapper is then written
  // even around no element.  Reading: a missing attribute is the toolkit's
  // code when the row is RF_REQ (else no elements), one that is not a
  // number fails with -2.
  const char* count_attr = nullptr;
  int bad_rc = 0;  // not 0: the result when an element's rows fail (running out of memory stays -4)
  // At least this many elements: fewer fail the read with short_rc, and a
  // record holding fewer is refused on writing with short_rc too, so that
  // nothing written fails its reader.
  size_t min = 0;
  // Writing: not 0, the result when the count member says there are more
  // elements than there are: RS_ARRAY, any count with a NULL array (0 writes
  // none); RS_LIST, a count above the nodes of the list.
  int null_rc = 0;
  // The count element stands inside the wrapper ("set_names/set_name"),
  // which is then always written, holding the count and the elements.
  bool count_in_wrapper = false;
  bool empty_fails = false;  // reading: a count of 0 fails with -2 (a list that holds at least one element)
  // Reading: a count above `max` is lowered to it before it is checked
  // against the elements present, so elements beyond `max` need not stand.
  bool max_first = false;
  // The wrapper ("wrapper/element") is written even around no element.
  bool wrapper_always = false;
  // Reading: the count is the elements present even with a count member
  // (a member the document does not carry), which then receives it.
  bool count_present = false;
  // Reading: not 0, the result when the count element of an RF_REQ row is
  // missing or not a number (a nested list whose every failure has one code).
  int count_rc = 0;
  // RS_FIXED over parallel arrays of the record itself: each row of the
  // element table names entry 0 of one array (REC_OFF(R, aliases[0])), and
  // element i takes entry i of every one of them.  The element table is a
  // table of the record (REC_TABLE(R, rows)).
  bool columns = false;
  // Writing: the run ends at the first element one of whose text rows is
  // empty (an unused slot ends the list).
  bool stop_at_empty = false;
  // Writing: elements one of whose text rows is empty are left out, and the
  // others written in slot order.
  bool skip_empty = false;
  // Reading: an element lacking one of its required rows ends the run (the
  // entries it began stay empty); any other failure still fails the read.
  bool stop_at_missing = false;
  // Reading, RS_ARRAY with a count member: the array holds as many entries
  // as the count says whatever stands; the elements present fill them in
  // order (further ones are ignored) and entries without one stay zero.
  // With drop_bad an element whose rows fail leaves its entry zero and the
  // next element fills the next entry.
  bool count_entries = false;
  // Reading, "wrapper/element": a missing wrapper fails the read (the
  // toolkit's not-found code) when the count is above 0 or the row is
  // RF_REQ.
  bool wrapper_req = false;
  // Reading, "wrapper/element": a missing wrapper reads as no elements and
  // sets the count member to 0, whatever it said.
  bool wrapper_zero = false;
};

// An owned block of `size` bytes behind a pointer (an hour grid that may be
// absent): written as the Base64 of the block, or as an empty element for
// NULL.  With `null_name`, an element holding 1 for NULL and 0 otherwise is
// written just before it, and the block is read only when that element does
// not say 1 (missing counts as 0).  The reader decodes into a new zero-filled
// block (at most `size` bytes of the data); data that does not decode leaves
// the pointer NULL, or fails the document when the row is RF_REQ.
struct RecBlockPtrSpec {
  size_t size;
  const char* null_name = nullptr;
};

// A set of numbered bits (number k is bit (k - 1) mod 32 of the 32-bit word
// (k - 1) div 32 of the member): the writer puts one element per number in
// the set, in increasing order, each holding the number in `value_name`,
// then `count_name` with how many it wrote.  The reader takes at most that
// many elements, up to the elements present; a number outside the set's
// range (or missing) sets nothing.
struct RecBitSetSpec {
  const char* value_name;
  const char* count_name;
};

// Rows chosen by a selector member: the first case whose value equals the
// selector (masked when `mask` is not 0) applies; when none does, the
// `otherwise` variant is tried, and then nothing is written or read.
struct RecCase {
  vki64 value;
  const RecTable* rows;
};
struct RecVariantSpec {
  size_t sel_off;
  RecKind sel_kind;
  vki64 mask;
  const RecCase* cases;
  size_t n_cases;
  const RecVariantSpec* otherwise;
};

// A custom row works below `path`: the element its row's group names, or
// the item (absolute for writing, relative to the current item for
// reading, "/rule" or "/rule/tunnel"); `name` is the row's leaf element.
struct RecWriteCtx {
  RecDoc* doc;
  const char* item_path;
  const char* name;
};
struct RecReadCtx {
  RecDoc* doc;
  const char* item_rel;
  const char* name;
};
struct RecCustomSpec {
  int (*write)(const RecWriteCtx* ctx, const void* rec);
  int (*read)(const RecReadCtx* ctx, void* rec);
  void (*release)(void* rec);  // frees what `read` allocated; NULL when nothing
};

// A member of a record, by place and size.
struct RecMemberRef {
  size_t off;
  size_t size;
};

// The kind-specific part of a row; the row macros fill the member of the
// row's kind, so a row description of the wrong type does not compile.
union RecExt {
  const void* none;
  const RecListSpec* list;
  const RecBytesSpec* bytes;
  const RecEnumSpec* names;
  const RecEmbedSpec* embed;
  const RecTable* sub;
  const RecRepeatSpec* repeat;
  const RecVariantSpec* variant;
  const RecCustomSpec* custom;
  const RecBitSetSpec* bits;
  const RecBlockPtrSpec* block_ptr;
};

struct RecField {
  const char* name;
  RecKind kind;
  vku16 flags;
  size_t off;
  size_t size;  // bytes of the member
  vki64 def;    // numbers and enums: default; RK_BLOCK: fill byte
  RecExt ext;
  const char* alt;  // older element name read when `name` is missing; the value is kept
  size_t def_off;   // numbers: the default is the value of this member (read earlier)
  size_t cond_off;  // the row applies only when this number member is above 0
  RecKind cond_kind;
  RecKind num;                     // RK_ENUM: the number kind of the member
  vki64 bit;                       // numbers: the row carries only this bit of the member, as 0 or 1
  bool truth = false;              // a bool member: any non-zero value reads as true; written 0 or 1
  const char* presence = nullptr;  // RK_SUBREC: element saying whether the owned record is there (RF_PRESENCE)
  bool ranged = false;             // numbers: a value outside [lo, hi] is written and read as the default
  double lo = 0;
  double hi = 0;
  // RK_STR: a number member that also holds the text's length (without its
  // terminator): set on reading, cleared on release.
  size_t len_off = kRecNoOff;
  RecKind len_kind = RK_I32;
  // RK_PRIV: the member holding the destructor of the private pointer.
  size_t dtor_off = kRecNoOff;
  // RK_STR: an element that is missing or unreadable reads as an allocated
  // empty text, while one that is present but empty still reads as none.
  bool absent_empty = false;
  // Members set to zero when the row's element is missing or unreadable and
  // the row takes its default (a switch that means nothing without it).
  // They are zeroed when this row is read, so whatever rows before it read
  // into them, the clearing wins.
  const RecMemberRef* clears = nullptr;
  size_t n_clears = 0;
  // RK_TEXT: the older form `alt` is an embedded document of `alt_doc`,
  // whose first record's text member `alt_doc_text` gives the value.
  const RecDocSpec* alt_doc = nullptr;
  RecMemberRef alt_doc_text{kRecNoOff, 0};
  // RF_PRESENCE on an RK_EMBED row: the presence element follows the
  // embedded document instead of preceding it.
  bool presence_after = false;
  // RK_TEXT: a text of the member's whole width, which needs no terminator
  // when it fills every byte (RF_FULL_WIDTH).
  bool full_width = false;
  // RK_STR: the text is owned in a buffer of exactly this many bytes (a
  // name of fixed room kept behind a pointer): written and read cut to
  // str_width - 1 characters, the rest of the buffer zero, and always
  // allocated, an empty buffer for a missing, empty or unreadable element.
  size_t str_width = 0;
  // Integer rows: the element's whole text must be one decimal number that
  // fits the member (an empty element is 0); anything else is unreadable
  // rather than the number it starts with, cut to the member's width.
  bool strict_num = false;
};

// Document flags.
enum : vku32 {
  RD_COUNT_OPTIONAL = 1,  // a missing count element reads as no records
  RD_NO_COUNT = 2,        // no count element: the reader takes the items present
  RD_NO_COLLECTION = 4,   // items (or a record's fields) stand directly under `data`
  RD_EMPTY_DOC = 8,       // empty input still gives a document (count 0, or a zero record)
  RD_KEEP_ON_EMPTY = 16,  // rec_unpack_one leaves the caller's record untouched on empty input
  RD_NUL_IS_TEXT = 32,    // a text whose first byte is NUL is parsed (and fails), not taken as empty
  RD_KEEP_EARLY = 64,     // `keep` judges a record on its RF_FIRST rows, before the rest is read
  // The count is trusted only up to the items present: a larger one reads
  // the items there (nothing more is walked or allocated), and a document
  // without any item holds no records whatever its count says.
  RD_COUNT_PRESENT = 128,
  // An item whose rows fail is released and dropped and the walk goes on;
  // running out of memory still fails the document.
  RD_DROP_BAD = 256,
  RD_ITEMS_REQUIRED = 512,   // with RD_NO_COUNT: a document without any item fails with -5
  RD_LIST_COUNTED = 1024,    // a linked list is packed only up to the count the caller gives, not to its end
  RD_INDENTED = 2048,        // the text is indented, one element per line (the system and status documents)
  RD_COUNT_LENIENT = 4096,   // a missing or unreadable count reads as no records; one above the items, as the items
  RD_HEAD_ALWAYS = 1 << 13,  // the collection's values are read even when the count is 0
  RD_PREPEND = 1 << 14,     // linked lists: each record read goes to the head, so the list is in reverse document order
  RD_EMPTY_BARE = 1 << 15,  // with RD_EMPTY_DOC, a missing record gives the collection element alone
  RD_NO_EMPTY_INPUT = 1 << 16,   // no input counts as empty: a missing text fails with -3, an empty one is parsed (-2)
  RD_NEG_COUNT_EMPTY = 1 << 17,  // a negative count reads as no records, like 0 (with RD_COUNT_PRESENT too)
  // rec_unpack_one does not clear the caller's record: a row that does not
  // apply (RF_WHEN) leaves its member as the caller gave it, and a failed
  // read leaves the whole record as given.  What the rows own starts empty.
  RD_KEEP_GIVEN = 1 << 18,
  // A negative count (checked against the items, the default) fails with
  // alloc_rc, or -4, as an array of that many records would.
  RD_NEG_COUNT_OOM = 1 << 19,
  // A count element that is missing or does not read as a number gives no
  // records and result 0; a count that reads is trusted as usual.
  RD_BAD_COUNT_EMPTY = 1 << 20,
  // rec_unpack_one: a failing row leaves the values read before it in the
  // record (what the rows own is still released), not a zero record.
  RD_KEEP_PARTIAL = 1 << 21,
  // rec_unpack_one_new answers empty input with a new zero record, not NULL.
  RD_EMPTY_NEW = 1 << 22,
  // rec_unpack_one leaves the caller's values in place and reads the rows
  // over them, in order; the first row that fails stops the read, so the
  // rows before it hold the document's values and it and those after it
  // the caller's.  What the rows own starts empty and is released on failure.
  RD_STOP_IN_PLACE = 1 << 23
};

struct RecDocSpec {
  const char* collection = nullptr;  // "rules"
  const char* item = nullptr;        // "rule"; NULL for a one-record document
  const char* count_name = nullptr;  // "n_rule"
  bool count_first = true;           // arrays write the count first, linked lists last
  const RecTable* rows = nullptr;
  size_t link_off = kRecNoLink;  // linked lists: offset of the link member; kRecNoLink for arrays
  // Values of the whole collection (a last serial, a checksum flag), written
  // after the count and read into the caller's header record.
  const RecTable* head = nullptr;
  vku32 flags = 0;
  // Packing: records it refuses are left out of the document and its count.
  bool (*write_filter)(const void* rec, int flag) = nullptr;
  // Unpacking: records it refuses are released and dropped, and the count
  // is the number kept.
  bool (*keep)(const void* rec) = nullptr;
  // Unpacking: told the parser's message when the text is not well formed
  // (the reader's own line in the log); NULL says nothing.
  void (*parse_failed)(const char* message) = nullptr;
  // Results some documents give instead of the toolkit's: when the array or
  // a list node cannot be allocated, and when the count element is missing
  // or unreadable.  0 keeps the toolkit's code.
  int alloc_rc = 0;
  int count_rc = 0;
  // Reading: a count above it (not 0) reads as it, before it is checked
  // against the items present.
  size_t max_count = 0;
  // Arrays ended by a mark record, every byte of it `end_mark` (-1: none):
  // an array read holds one such record after the records read, and
  // rec_pack given a negative count packs the records before the first one.
  int end_mark = -1;
};

// ---- row construction (compile-time checked)

namespace rec_detail {

template <typename M>
using bare = std::remove_cv_t<std::remove_reference_t<M>>;

template <typename M>
constexpr RecKind num_kind() {
  using U = bare<M>;
  static_assert(std::is_arithmetic_v<U> || std::is_enum_v<U>, "the engine stores only numbers in a number row");
  if constexpr (std::is_enum_v<U>) {
    return num_kind<std::underlying_type_t<U>>();
  } else if constexpr (std::is_floating_point_v<U>) {
    static_assert(sizeof(U) == 4 || sizeof(U) == 8, "long double members are not stored");
    return sizeof(U) == 4 ? RK_FLOAT : RK_DOUBLE;
  } else if constexpr (std::is_same_v<U, bool>) {
    return RK_U8;
  } else if constexpr (sizeof(U) == 1) {
    return std::is_signed_v<U> ? RK_I8 : RK_U8;
  } else if constexpr (sizeof(U) == 2) {
    return std::is_signed_v<U> ? RK_I16 : RK_U16;
  } else if constexpr (sizeof(U) == 4) {
    return std::is_signed_v<U> ? RK_I32 : RK_U32;
  } else {
    static_assert(sizeof(U) == 8);
    return std::is_signed_v<U> ? RK_I64 : RK_U64;
  }
}

template <typename M>
constexpr bool is_char_array =
    std::is_array_v<M>&& std::rank_v<M> == 1 && std::is_same_v<std::remove_cv_t<std::remove_extent_t<M>>, char>;

constexpr RecField row(const char* name, RecKind kind, vku16 flags, size_t off, size_t size, vki64 def, RecExt ext) {
  return RecField{name, kind, flags, off, size, def, ext, nullptr, kRecNoOff, kRecNoOff, RK_I32, RK_I32, 0};
}

template <typename M>
constexpr RecField num(const char* name, vku16 flags, size_t off, vki64 def) {
  RecField f = row(name, num_kind<M>(), flags, off, sizeof(M), def, {});
  f.truth = std::is_same_v<bare<M>, bool>;
  return f;
}
template <typename M>
constexpr RecField text(const char* name, vku16 flags, size_t off) {
  static_assert(is_char_array<bare<M>>, "a text row needs a char array member");
  return row(name, RK_TEXT, flags, off, sizeof(M), 0, {});
}
template <typename M>
constexpr RecField str(const char* name, vku16 flags, size_t off) {
  static_assert(std::is_same_v<bare<M>, char*>, "an owned text row needs a char* member");
  return row(name, RK_STR, flags, off, sizeof(M), 0, {});
}
template <typename M>
constexpr RecField block(const char* name, vku16 flags, size_t off, vki64 fill) {
  static_assert((std::is_array_v<bare<M>> || std::is_class_v<bare<M>>)&&std::is_trivially_copyable_v<bare<M>>,
                "a block row needs an array or a plain block of bytes");
  return row(name, RK_BLOCK, flags, off, sizeof(M), fill, {});
}
template <typename M>
constexpr RecField enumerated(const char* name, vku16 flags, size_t off, vki64 def, const RecEnumSpec* spec) {
  RecField f = row(name, RK_ENUM, flags, off, sizeof(M), def, {.names = spec});
  f.num = num_kind<M>();
  return f;
}
template <typename M>
constexpr RecField entlist(const char* name, vku16 flags, size_t off, const RecListSpec* spec) {
  static_assert(std::is_same_v<bare<M>, char*>, "an entity-name list row needs a char* member");
  return row(name, RK_ENTLIST, flags, off, sizeof(M), 0, {.list = spec});
}
template <typename M>
constexpr RecField bytes(const char* name, vku16 flags, size_t off, const RecBytesSpec* spec) {
  static_assert(std::is_pointer_v<bare<M>> && sizeof(std::remove_pointer_t<bare<M>>) == 1,
                "a byte-buffer row needs a pointer to bytes");
  return row(name, RK_BYTES, flags, off, sizeof(M), 0, {.bytes = spec});
}
template <typename M>
constexpr RecField bytes_fixed(const char* name, vku16 flags, size_t off, const RecBytesSpec* spec) {
  static_assert(std::is_array_v<bare<M>> && sizeof(std::remove_extent_t<bare<M>>) == 1,
                "a fixed byte-array row needs an array of bytes");
  return row(name, RK_BYTES_FIXED, flags, off, sizeof(M), 0, {.bytes = spec});
}
template <typename M>
constexpr RecField embed(const char* name, vku16 flags, size_t off, const RecEmbedSpec* spec) {
  static_assert(std::is_pointer_v<bare<M>>, "an embedded-document row needs a pointer member");
  return row(name, RK_EMBED, flags, off, sizeof(M), 0, {.embed = spec});
}
template <typename M>
constexpr RecField embed_one(const char* name, vku16 flags, size_t off, const RecEmbedSpec* spec) {
  static_assert(std::is_class_v<bare<M>> && std::is_trivially_copyable_v<bare<M>>,
                "a record embedded by value needs a plain record member");
  return row(name, RK_EMBED, flags, off, sizeof(M), 0, {.embed = spec});
}
template <typename M>
constexpr RecField subrec(const char* name, vku16 flags, size_t off, const RecTable* rows) {
  static_assert(std::is_pointer_v<bare<M>>, "an owned-record row needs a pointer member");
  return row(name, RK_SUBREC, flags, off, sizeof(M), 0, {.sub = rows});
}
template <typename M>
constexpr RecField repeat(const char* name, vku16 flags, size_t off, const RecRepeatSpec* spec) {
  static_assert(std::is_pointer_v<bare<M>> || std::is_array_v<bare<M>>, "a repeated row needs a pointer or array");
  return row(name, RK_REPEAT, flags, off, sizeof(M), 0, {.repeat = spec});
}

template <typename M>
constexpr RecField block_ptr(const char* name, vku16 flags, size_t off, const RecBlockPtrSpec* spec) {
  static_assert(std::is_pointer_v<bare<M>> && sizeof(std::remove_pointer_t<bare<M>>) == 1,
                "an owned block row needs a pointer to bytes");
  return row(name, RK_BLOCK_PTR, flags, off, sizeof(M), 0, {.block_ptr = spec});
}
template <typename P, typename D>
constexpr RecField priv(size_t off, size_t dtor_off) {
  static_assert(std::is_same_v<bare<P>, void*>, "a private part is a void pointer");
  static_assert(std::is_same_v<bare<D>, void (*)(void*)>, "its destructor takes the private pointer");
  RecField f = row("", RK_PRIV, 0, off, sizeof(P), 0, {});
  f.dtor_off = dtor_off;
  return f;
}

template <typename M>
constexpr RecField inline_rec(const char* name, vku16 flags, size_t off, const RecTable* rows) {
  static_assert(std::is_class_v<bare<M>>, "a record held by value needs a record member");
  return row(name, RK_INLINE, flags, off, sizeof(M), 0, {.sub = rows});
}
template <typename M>
constexpr RecField tail(const char* name, vku16 flags, size_t off, const RecBytesSpec* spec) {
  static_assert(std::is_unbounded_array_v<bare<M>> && sizeof(std::remove_extent_t<bare<M>>) == 1,
                "a tail row needs the record's flexible array of bytes");
  if (spec->len_name != nullptr) throw "the tail's length is a member read by its own row";
  return row(name, RK_TAIL, flags, off, 0, 0, {.bytes = spec});
}

template <typename M>
constexpr RecField uuid(const char* name, vku16 flags, size_t off) {
  static_assert(sizeof(M) == 16 && std::is_trivially_copyable_v<bare<M>>, "a UUID row needs a 16-byte member");
  return row(name, RK_UUID, flags, off, sizeof(M), 0, {});
}
template <typename M>
constexpr RecField bitset(const char* name, vku16 flags, size_t off, const RecBitSetSpec* spec) {
  static_assert(sizeof(M) % 4 == 0 && std::is_trivially_copyable_v<bare<M>>, "a bit-set row needs 32-bit words");
  return row(name, RK_BITSET, flags, off, sizeof(M), 0, {.bits = spec});
}

template <typename M>
constexpr RecField ipv6(const char* name, vku16 flags, size_t off) {
  static_assert(sizeof(M) == 16 && std::is_trivially_copyable_v<bare<M>>, "an IPv6 row needs a 16-byte member");
  return row(name, RK_IPV6, flags, off, sizeof(M), 0, {});
}

template <typename M>
constexpr RecField mac(const char* name, vku16 flags, size_t off) {
  static_assert(sizeof(M) == 6 && std::is_trivially_copyable_v<bare<M>>, "a MAC row needs a 6-byte member");
  return row(name, RK_MAC, flags, off, sizeof(M), 0, {});
}

constexpr RecField with_alt(RecField f, const char* alt) {
  f.alt = alt;
  return f;
}
constexpr RecField with_cond(RecField f, size_t off, RecKind kind) {
  f.cond_off = off;
  f.cond_kind = kind;
  return f;
}
constexpr RecField with_bit(RecField f, vki64 bit) {
  if (f.kind > RK_U64) throw "a flag bit is carried by an integer row";
  f.bit = bit;
  return f;
}
constexpr RecField with_presence(RecField f, const char* elem, bool after = false) {
  if (f.kind != RK_SUBREC && f.kind != RK_EMBED) throw "a presence element belongs to an owned record or list";
  if (after && f.kind != RK_EMBED) throw "only an embedded document's presence element may follow it";
  f.presence = elem;
  f.presence_after = after;
  return f;
}
constexpr RecField with_range(RecField f, double lo, double hi) {
  if (f.kind > RK_DOUBLE) throw "only numbers have a range";
  f.ranged = true;
  f.lo = lo;
  f.hi = hi;
  return f;
}
constexpr RecField with_def_from(RecField f, size_t off, RecKind kind) {
  if (kind != f.kind) throw "a default copied from another member needs a member of the same kind";
  f.def_off = off;
  return f;
}

constexpr RecField with_truth(RecField f) {
  if (f.kind > RK_U64 && f.kind != RK_ENUM) throw "only an integer or an enum is written as a truth value";
  f.truth = true;
  return f;
}

template <size_t N>
constexpr RecField with_clears(RecField f, const RecMemberRef (&members)[N]) {
  f.clears = members;
  f.n_clears = N;
  return f;
}

constexpr RecField with_alt_doc(RecField f, const char* old_name, const RecDocSpec* doc, RecMemberRef text) {
  if (f.kind != RK_TEXT) throw "an older form as a document gives a text";
  f.alt = old_name;
  f.alt_doc = doc;
  f.alt_doc_text = text;
  return f;
}

constexpr RecField with_full_width(RecField f) {
  if (f.kind != RK_TEXT) throw "only a text of a char array fills its member's width";
  if (f.flags & RF_UTF8_PAIRS) throw "a full-width text is read as it stands";
  for (const char* c = f.name; *c != '\0'; c++)
    if (*c == '@') throw "a full-width text is an element, not an attribute";
  f.full_width = true;
  return f;
}

constexpr RecField with_len(RecField f, size_t off, RecKind kind) {
  if (f.kind != RK_STR) throw "only an owned text keeps its length in another member";
  f.len_off = off;
  f.len_kind = kind;
  return f;
}

constexpr RecField with_absent_empty(RecField f) {
  if (f.kind != RK_STR) throw "only an owned text reads a missing element as an allocated empty text";
  f.absent_empty = true;
  return f;
}

constexpr RecField with_str_width(RecField f, size_t width) {
  if (f.kind != RK_STR) throw "only an owned text has a fixed room";
  if (width < 1) throw "the room holds at least the terminator";
  if (f.len_off != kRecNoOff) throw "a text of fixed room keeps no length";
  f.str_width = width;
  return f;
}

constexpr RecField with_strict_num(RecField f) {
  if (f.kind > RK_U64) throw "only an integer row reads its text strictly";
  f.strict_num = true;
  return f;
}

}  // namespace rec_detail

#define REC_MT(R, m) std::remove_reference_t<decltype(static_cast<R*>(nullptr)->m)>
#define REC_OFF(R, m) __builtin_offsetof(R, m)
#define REC_KIND(R, m) rec_detail::num_kind<REC_MT(R, m)>()
#define REC_TABLE(R, rows) \
  RecTable { rows, std::size(rows), sizeof(R) }

// Rows.  `flags` is a set of RF_*; `def` is the reader's default.  `m` may
// name a nested member or an array element ("u.pipe.diffserv_dscp[0]").
#define RF_NUM(R, m, elem, flags, def) rec_detail::num<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), def)
#define RF_TEXT(R, m, elem, flags) rec_detail::text<REC_MT(R, m)>(elem, flags, REC_OFF(R, m))
#define RF_STR(R, m, elem, flags) rec_detail::str<REC_MT(R, m)>(elem, flags, REC_OFF(R, m))
#define RF_BLOCK(R, m, elem, flags, fill) rec_detail::block<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), fill)
#define RF_ENUM(R, m, elem, flags, def, spec) \
  rec_detail::enumerated<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), def, &(spec))
#define RF_ENTLIST(R, m, elem, flags, spec) rec_detail::entlist<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
#define RF_BYTES(R, m, elem, flags, spec) rec_detail::bytes<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
#define RF_EMBED(R, m, elem, flags, spec) rec_detail::embed<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
// A byte array of the record with its bytes in use in another member: the
// writer puts at most the array's size, the reader lowers a larger count to
// the array's size and refuses a count beyond the data present.
#define RF_BYTES_FIXED(R, m, elem, flags, spec) \
  rec_detail::bytes_fixed<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
#define RF_SUBREC(R, m, elem, flags, rows) rec_detail::subrec<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(rows))
#define RF_REPEAT(R, m, elem, flags, spec) rec_detail::repeat<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
#define RF_VARIANT(flags, spec) rec_detail::row("", RK_VARIANT, flags, 0, 0, 0, {.variant = &(spec)})
#define RF_CUSTOM(elem, flags, spec) rec_detail::row(elem, RK_CUSTOM, flags, 0, 0, 0, {.custom = &(spec)})
#define RF_UUID(R, m, elem, flags) rec_detail::uuid<REC_MT(R, m)>(elem, flags, REC_OFF(R, m))
#define RF_BITSET(R, m, elem, flags, spec) rec_detail::bitset<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))

// An owned block of a fixed size behind a pointer (REC_BLOCK_PTR_SPEC).
#define RF_BLOCK_PTR(R, m, elem, flags, spec) rec_detail::block_ptr<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
// A consumer's private pointer `m` and its destructor member `dtor`: not in
// the document; releasing the record calls dtor(m) when both are set.
#define RF_PRIV(R, m, dtor) rec_detail::priv<REC_MT(R, m), REC_MT(R, dtor)>(REC_OFF(R, m), REC_OFF(R, dtor))

// Row options.
#define RF_ALT(row, old_name) rec_detail::with_alt(row, old_name)
#define RF_WHEN(R, m, row) rec_detail::with_cond(row, REC_OFF(R, m), REC_KIND(R, m))
#define RF_DEFAULT_FROM(R, m, row) rec_detail::with_def_from(row, REC_OFF(R, m), REC_KIND(R, m))
// The row carries one flag bit of its member as 0 or 1; reading it sets or
// clears that bit and leaves the others.
#define RF_BIT(row, bit) rec_detail::with_bit(row, bit)
#define RF_LENGTH_IN(R, m, row) rec_detail::with_len(row, REC_OFF(R, m), REC_KIND(R, m))
// The owned record of an RF_SUBREC row comes with an element `elem` holding
// 1 when it exists and 0 when not; the reader takes the record (then
// required) only when that element says non-zero.
#define RF_PRESENCE(row, elem) rec_detail::with_presence(row, elem)
// A number outside [lo, hi] (or not a number) is written and read as the
// row's default.
#define RF_RANGE(row, lo, hi) rec_detail::with_range(row, lo, hi)
// The member is a truth value: any value but 0 is written as 1 (an enum
// row: the name of 1).
#define RF_TRUTH(row) rec_detail::with_truth(row)
// One record held by value, embedded as its own document (REC_EMBED_ONE_SPEC).
#define RF_EMBED_ONE(R, m, elem, flags, spec) rec_detail::embed_one<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))

// A 16-byte IPv6 address in network order as its text ("2001:db8::1").
#define RF_IPV6(R, m, elem, flags) rec_detail::ipv6<REC_MT(R, m)>(elem, flags, REC_OFF(R, m))
// A 6-byte MAC address in transmission order as its text, written lower
// case; the reader takes upper case too.  Anything but six hexadecimal
// pairs joined by ":" fails an RF_REQ row (-2) and reads as zero bytes
// otherwise, as a missing element does.
#define RF_MAC(R, m, elem, flags) rec_detail::mac<REC_MT(R, m)>(elem, flags, REC_OFF(R, m))

// A text that may fill every byte of its char array, with no terminator
// then (a serial of a fixed number of characters): written up to its first
// NUL or the array's end, read cut to the array's size, the bytes after a
// shorter text zero.
#define RF_FULL_WIDTH(row) rec_detail::with_full_width(row)
// An owned text whose element, when missing or unreadable, reads as an
// allocated empty text (readers that always hand on a text); one that is
// present but empty reads as none.
#define RF_ABSENT_EMPTY(row) rec_detail::with_absent_empty(row)
// An owned text held in a buffer of `width` bytes (the element of a list of
// fixed-room names): cut to width - 1 characters both ways, and always
// allocated at its full room, zero-filled, even when the element is missing.
#define RF_STR_WIDTH(row, width) rec_detail::with_str_width(row, width)
// An integer whose element must hold exactly one decimal number that fits
// the member ("5x" or one beyond the member's range is unreadable, not 5 or
// a wrapped value); an empty element reads as 0.
#define RF_STRICT_NUM(row) rec_detail::with_strict_num(row)
// A record held by value (a section of the document): its rows stand under
// element `elem` ("" for with the record's own).  An absent element reads
// every row's default (RF_REQ: the element is required).
#define RF_INLINE(R, m, elem, flags, rows) rec_detail::inline_rec<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(rows))
// The record's flexible last member: as many bytes as the length member
// that `spec` (a RecBytesSpec without length element) names, written as Base64 (empty
// for none).  Only rec_unpack_one_new reads them, enlarging the new record
// to its fixed part plus that many bytes; data missing, unreadable or
// shorter than the length, and every other reader, leave the length 0.
#define RF_TAIL(R, m, elem, flags, spec) rec_detail::tail<REC_MT(R, m)>(elem, flags, REC_OFF(R, m), &(spec))
#define REC_MEMBER(R, m) \
  RecMemberRef { REC_OFF(R, m), sizeof(REC_MT(R, m)) }
// The members (an array of REC_MEMBER) are zeroed when the row's element is
// missing or unreadable, after the member's own rows were read.
#define RF_CLEARS(row, members) rec_detail::with_clears(row, members)
// The text's older form: an embedded document `old_name` of `doc`, whose
// first record gives its text member `m` (cut to the row's width); no such
// document, none that reads, or no record in it give the empty text.
#define RF_ALT_DOC(row, old_name, doc, R, m) rec_detail::with_alt_doc(row, old_name, &(doc), REC_MEMBER(R, m))
// The embedded list of an RF_EMBED row comes with an element `elem` written
// after the document, holding 1 when the list exists and 0 when not; the
// reader takes the document (then required) only when it says non-zero.
// (RF_PRESENCE on an RF_EMBED row writes the element before the document.)
#define RF_PRESENCE_AFTER(row, elem) rec_detail::with_presence(row, elem, true)
// An element that always holds `value`, for readers that expect it.
#define RF_CONST(elem, value) rec_detail::row(elem, RK_CONST, RF_NO_READ, 0, 0, value, {})

// Specs that name members.
#define REC_BYTES_SPEC(R, len_member, len_elem) \
  RecBytesSpec { len_elem, REC_OFF(R, len_member), REC_KIND(R, len_member) }
// Bytes without a length element: a table of `rows_member` times
// `cols_member` bytes.
#define REC_BYTES_TABLE_SPEC(R, rows_member, cols_member)                                                         \
  RecBytesSpec {                                                                                                  \
    nullptr, REC_OFF(R, rows_member), REC_KIND(R, rows_member), REC_OFF(R, cols_member), REC_KIND(R, cols_member) \
  }
#define REC_EMBED_SPEC(doc, R, count_member, policy, flag) \
  RecEmbedSpec { &(doc), REC_OFF(R, count_member), REC_KIND(R, count_member), policy, flag }
#define REC_EMBED_LIST_SPEC(doc, flag) \
  RecEmbedSpec { &(doc), kRecNoOff, RK_I32, RE_NO_COUNT, flag }
#define REC_EMBED_ONE_SPEC(doc, flag) \
  RecEmbedSpec { &(doc), kRecNoOff, RK_I32, RE_ONE_BY_VALUE, flag }
#define REC_VARIANT_SPEC(R, sel_member, mask, cases, otherwise) \
  RecVariantSpec { REC_OFF(R, sel_member), REC_KIND(R, sel_member), mask, cases, std::size(cases), otherwise }
#define REC_BLOCK_PTR_SPEC(bytes, null_elem) \
  RecBlockPtrSpec { bytes, null_elem }
#define REC_ENUM_SPEC(names) \
  RecEnumSpec { names, std::size(names) }

// ---- operations

// Pack `count` records of an array (up to the end mark for a negative count,
// when the document has one), or the linked list starting at `recs` (count
// ignored).  `flag` goes to the document's write filter.  Empty input
// gives 0, NULL text and length 0 (a skeleton document with RD_EMPTY_DOC).
// The text is released with RecDoc::_xmlFree.  On failure the text is NULL.
int rec_pack(const RecDocSpec* spec, char** text, int* len, const void* recs, int count, const void* head,
             int flag = 0);
// Unpack into a new zero-filled array (or list, in document order) and its
// count.  On any failure everything built is released once, the caller holds
// NULL and 0, and the head record is zero again.  Empty input (NULL text,
// length 0, first byte NUL) gives 0 with NULL and 0; so does a count of 0.
// In both cases the head record is left as the caller set it (its defaults).
int rec_unpack(const RecDocSpec* spec, const char* text, int len, void** recs, int* count, void* head);

// Typed forms of rec_unpack for the public unpackers: -3 when an out
// pointer is missing; otherwise the caller's pointer (and count) are set on
// every path.
template <typename T>
int rec_unpack_array(const RecDocSpec* spec, const char* text, int len, T** out, int* count) {
  if (out == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  void* recs = nullptr;
  int rc = rec_unpack(spec, text, len, &recs, count, nullptr);
  *out = static_cast<T*>(recs);
  return rc;
}
template <typename T>
int rec_unpack_list(const RecDocSpec* spec, const char* text, int len, T** head) {
  int n = 0;
  return rec_unpack_array(spec, text, len, head, &n);
}

// One-record documents: the fields stand directly under the collection.
int rec_pack_one(const RecDocSpec* spec, char** text, int* len, const void* rec);
// Fills the caller's record, which is zero-filled first (untouched on empty
// input with RD_KEEP_ON_EMPTY); on failure what the table's rows hold is
// released and the record is zero again.  A record the document's `keep`
// refuses is released and left zero, with result 0.
int rec_unpack_one(const RecDocSpec* spec, const char* text, int len, void* rec);
// The same into a new record: NULL with 0 for empty input, and NULL on
// failure.  The record is released with rec_release_fields and rec_free.
int rec_unpack_one_new(const RecDocSpec* spec, const char* text, int len, void** rec);

// The row engine on its own, for documents that place records themselves:
// write or read one record's rows below an element.
int rec_write_fields(RecDoc* doc, const char* item_path, const RecTable* rows, const void* rec);
int rec_read_fields(RecDoc* doc, const char* item_rel, const RecTable* rows, void* rec);
// Reads one record's rows below the element at the absolute path
// `section` ("/vktcpip/dns"), for documents whose root is not `data`.
int rec_read_section(RecDoc* doc, const char* section, const RecTable* rows, void* rec);

// The MAC text of six bytes: lower-case pairs joined by ":", 17 characters
// and the terminator in `text`.
void rec_mac_text(const vku8 mac[6], char text[18]);
// Reads exactly six hexadecimal pairs (either case) joined by ":" into
// `mac`; false, and `mac` untouched, for anything else.
bool rec_mac_parse(const char* text, vku8 mac[6]);

// Releases everything one record owns according to its rows (owned texts,
// lists, buffers, embedded and repeated records, the variant in use, custom
// parts) and clears those members and their counts; the record itself stays.
void rec_release_fields(const RecTable* rows, void* rec);
// Releases an array of `count` records (or a linked list; count ignored)
// with everything each owns, then the array or the nodes.  NULL does nothing.
void rec_release(const RecDocSpec* spec, void* recs, int count);

// A count read from a document: refused (-2) when negative or beyond int,
// and refused (-8) when the document holds fewer `item_path` elements than
// it says.
int rec_read_count(RecDoc* doc, const char* count_path, const char* item_path, int* count);

// rec_unpack_array for a count narrower than int: a document holding more
// records than the count can say is refused (-2) and hands back nothing,
// rather than a count that misstates the array.
template <typename T, typename C>
requires(std::is_integral_v<C> && !std::is_same_v<C, int>) int rec_unpack_array(const RecDocSpec* spec,
                                                                                const char* text, int len, T** out,
                                                                                C* count) {
  if (out == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  int n = 0;
  int rc = rec_unpack_array(spec, text, len, out, &n);
  if (rc == REC_OK && static_cast<long long>(n) > static_cast<long long>(std::numeric_limits<C>::max())) {
    rec_release(spec, *out, n);
    *out = nullptr;
    n = 0;
    rc = REC_PARSE_ERROR;
  }
  *count = static_cast<C>(n);
  return rc;
}
