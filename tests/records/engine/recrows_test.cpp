// Each row kind and option of the record engine, on small tables that look
// like the documents that use them: written documents are checked as text
// (and by xmllint), hand-written documents check the reader, and every
// record is released through its table alone, so LeakSanitizer sees any
// buffer that a release or a failed unpack forgets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

// Copies the packed text into a std::string and frees the library's buffer through
// RecDoc::_xmlFree, so a caller must not touch `text` afterwards. The copy uses `len`, not strlen,
// and a null text gives an empty string, which is what the pack helpers return after a failed pack
// that left no text.
std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

// The document body between the declaration line and the final line break.
std::string body(const std::string& doc) {
  // Skips the line that holds the declaration and drops the last character, which must be the
  // final line break. The document therefore has to contain a newline and end in one. For "<?xml
  // ...?>\n<data/>\n" the start is just after the first newline and the length leaves off the
  // last, giving "<data/>".
  size_t start = doc.find('\n') + 1;
  return doc.substr(start, doc.size() - start - 1);
}

// Pipes the document to xmllint on standard input ("-") and expects exit status 0, so a second
// parser, not only the engine's own reader, confirms that the text is well formed. The document is
// printed when the check fails.
void expect_xmllint_ok(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

// Packs `n` records through the array entry point. A failed pack is recorded with EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns a
// string. `flag` goes on to the document's write filter and `head` supplies the collection's own
// values; most callers leave both out.
template <typename T>
std::string pack_array(const RecDocSpec* s, const T* recs, int n, int flag = 0, const void* head = nullptr) {
  char* text = nullptr;
  int len = 0;
  int rc = rec_pack(s, &text, &len, recs, n, head, flag);
  EXPECT_EQ(rc, 0);
  return take(text, len);
}

// The one-record counterpart of pack_array, for specs without an `item`, whose rows stand directly
// in the collection element. It takes ownership of the text through take() in the same way.
template <typename T>
std::string pack_one(const RecDocSpec* s, const T* rec) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(rec_pack_one(s, &text, &len, rec), 0);
  return take(text, len);
}

// Passes the string's own size instead of a strlen, so the reader gets the exact length. What
// comes back in `out` and `n` belongs to the caller and goes to rec_release with the same spec; a
// head that was read is released separately, by rec_release_fields.
int unpack(const RecDocSpec* s, const std::string& doc, void** out, int* n, void* head = nullptr) {
  return rec_unpack(s, doc.c_str(), static_cast<int>(doc.size()), out, n, head);
}

// =============================================================== numbers

enum small_code : vku8 { SC_A = 1, SC_B = 200 };
// The values are chosen to show a wrong width or sign: SC_B = 200 would turn negative if its byte
// were taken as signed, and W_NEG = -300 does not fit in 8 bits at all.
enum class wide_code : vki16 { W_NEG = -300, W_POS = 300 };

// One member of each numeric sort a row can carry: float, double, two scoped widths of
// enumeration, bool and elements of a byte array. Their sizes differ, so a row that stored with
// the wrong width would spill into a neighbour.
struct num_rec {
  float ratio;
  double exact;
  small_code code;
  wide_code wide;
  bool on;
  unsigned char dscp[3];
  vku16 tail;  // after the 1-byte members: an overwrite would show here
};

// Row order is the order in which elements are written. The last argument is the default for a
// missing element, so code falls back to 1, the three dscp bytes to 255 and tail to 0xBEEF. A
// single array element can be a row of its own, as dscp[0] to dscp[2] are.
constexpr RecField kNumRows[] = {
    RF_NUM(num_rec, ratio, "ratio", 0, 0),     RF_NUM(num_rec, exact, "exact", 0, 0),
    RF_NUM(num_rec, code, "code", 0, SC_A),    RF_NUM(num_rec, wide, "wide", 0, 0),
    RF_NUM(num_rec, on, "on", 0, 0),           RF_NUM(num_rec, dscp[0], "dscp0", 0, 255),
    RF_NUM(num_rec, dscp[1], "dscp1", 0, 255), RF_NUM(num_rec, dscp[2], "dscp2", 0, 255),
    RF_NUM(num_rec, tail, "tail", 0, 0xBEEF),
};
constexpr RecTable kNumTable = REC_TABLE(num_rec, kNumRows);
// The names nest as collection, then count, then items:
// <nums><n_num>1</n_num><num>...</num></nums>. The rows describe what stands inside one <num>.
const RecDocSpec kNumDoc{.collection = "nums", .item = "num", .count_name = "n_num", .rows = &kNumTable};

// These checks run at compile time: the kind, size and offset of a row come from the member's
// declared type, not from anything the row states. An enumeration takes the kind of its underlying
// type and bool counts as an 8-bit unsigned number.
static_assert(kNumRows[0].kind == RK_FLOAT && kNumRows[0].size == 4);
static_assert(kNumRows[2].kind == RK_U8 && kNumRows[3].kind == RK_I16 && kNumRows[4].kind == RK_U8);
// Row 6 is dscp[1], so its offset is one byte past the start of the array and its size is one
// element, not the three bytes of the whole array.
static_assert(kNumRows[6].off == offsetof(num_rec, dscp) + 1 && kNumRows[6].size == 1);

// Round-trips one record and then reads a hand-written one. 0.25 is exact in binary and 1e300 lies
// far outside float range, so both comparisons can be exact, and the second fails if a double ever
// passes through a float.
TEST(RecRows, NumbersAreSizedByTheirRealType) {
  auto* in = static_cast<num_rec*>(rec_calloc(1, sizeof(num_rec)));
  *in = num_rec{0.25f, 1e300, SC_B, wide_code::W_NEG, true, {46, 0, 255}, 7};
  std::string doc = pack_array(&kNumDoc, in, 1);
  EXPECT_NE(doc.find("<code>200</code><wide>-300</wide><on>1</on><dscp0>46</dscp0><dscp1>0</dscp1>"
                     "<dscp2>255</dscp2><tail>7</tail>"),
            std::string::npos)
      << doc;
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kNumDoc, doc, &out, &n), 0);
  auto* r = static_cast<num_rec*>(out);
  EXPECT_EQ(r->ratio, 0.25f);
  EXPECT_EQ(r->exact, 1e300);
  EXPECT_EQ(r->code, SC_B);
  EXPECT_EQ(r->wide, wide_code::W_NEG);
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->dscp[0], 46);
  EXPECT_EQ(r->dscp[2], 255);
  EXPECT_EQ(r->tail, 7);
  // The two buffers are released in different ways: `out` came from the reader and goes through
  // rec_release, while `in` was allocated here and owns no further buffers, so rec_free is enough.
  rec_release(&kNumDoc, out, n);
  rec_free(in);

  // Values wider than the member keep only its width; missing elements take
  // their defaults, each within its own member.
  std::string hand =
      "<data><nums><n_num>1</n_num><num><code>300</code><wide>70000</wide><ratio>1.5</ratio>"
      "<dscp1>12</dscp1></num></nums></data>";
  // The elements of this document stand in another order than the rows (code, wide, ratio, dscp1),
  // which shows that they are found by name. The expected values are the low bits of the numbers:
  // 300 - 256 = 44 and 70000 - 65536 = 4464.
  ASSERT_EQ(unpack(&kNumDoc, hand, &out, &n), 0);
  r = static_cast<num_rec*>(out);
  EXPECT_EQ(r->code, 44);                      // 300 in 8 bits
  EXPECT_EQ(static_cast<int>(r->wide), 4464);  // 70000 in 16 bits
  EXPECT_EQ(r->ratio, 1.5f);
  // Only dscp1 stands in the document. Its neighbours take 255 and tail takes 0xBEEF, so writing
  // the defaults of one-byte members did not disturb the bytes beside them.
  EXPECT_EQ(r->dscp[0], 255);
  EXPECT_EQ(r->dscp[1], 12);
  EXPECT_EQ(r->dscp[2], 255);
  EXPECT_EQ(r->tail, 0xBEEF);
  rec_release(&kNumDoc, out, n);
}

// ===================================================== texts and enumerations

struct text_rec {
  // Both texts are owned: the reader allocates them and rec_release_fields frees them. An empty
  // element leaves the pointer null rather than pointing at an empty string.
  char* note;
  char* must;
  vku8 period;
  vki32 unit;
};
// The number is what the member holds and the text is what the document carries. The same table
// serves an 8-bit and a 32-bit member below, since the row, not the table, knows the member's
// width.
constexpr RecEnumName kPeriods[] = {{0, "daily"}, {1, "weekly"}, {2, "monthly"}};
constexpr RecEnumSpec kPeriodSpec = REC_ENUM_SPEC(kPeriods);
// The two enumeration rows differ in more than width: a missing period takes its default 0,
// "daily", while a missing unit fails the read. The 1 given for unit still matters, because it is
// the value written when the member holds a number without a name.
constexpr RecField kTextRows[] = {
    RF_STR(text_rec, note, "note", 0),
    RF_STR(text_rec, must, "must", RF_REQ),
    RF_ENUM(text_rec, period, "period", 0, 0, kPeriodSpec),
    RF_ENUM(text_rec, unit, "unit", RF_REQ, 1, kPeriodSpec),
};
constexpr RecTable kTextTable = REC_TABLE(text_rec, kTextRows);
// No `item` makes this a one-record document: the rows stand directly inside <texts> and there is
// no count element.
const RecDocSpec kTextDoc{.collection = "texts", .rows = &kTextTable};

// Texts are Latin-1 in memory. The byte 0xE9 goes out as the character reference &#xE9; and the
// ampersand as &amp;, and reading turns both back, so the same bytes return.
TEST(RecRows, OwnedTextsAndTextEnumerations) {
  text_rec in{nullptr, const_cast<char*>("caf\xE9 & co"), 2, 7};  // 7 has no name: written as the default's
  std::string doc = pack_one(&kTextDoc, &in);
  EXPECT_EQ(body(doc),
            "<data><texts><note/><must>caf&#xE9; &amp; co</must><period>monthly</period>"
            "<unit>weekly</unit></texts></data>");
  expect_xmllint_ok(doc);
  text_rec out{};
  ASSERT_EQ(rec_unpack_one(&kTextDoc, doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(out.note, nullptr);  // empty reads back as no text
  EXPECT_STREQ(out.must, "caf\xE9 & co");
  EXPECT_EQ(out.period, 2);
  EXPECT_EQ(out.unit, 1);
  // rec_release_fields frees what the members own and sets the pointers to null, but leaves the
  // record itself alone, which is what a record on the stack needs.
  rec_release_fields(&kTextTable, &out);
  EXPECT_EQ(out.must, nullptr);

  // An enumeration text without a match is not an error, even in a required row: "yearly" and "x"
  // read with result 0. Only the absence of a required element gives -5. In the third case
  // "weekly" would be 1, yet period is expected to be 0, because a failed read hands back a zeroed
  // record.
  struct Case {
    const char* doc;
    int rc;
    vku8 period;
  } cases[] = {
      {"<data><texts><must>m</must><period>yearly</period><unit>daily</unit></texts></data>", 0, 0},
      {"<data><texts><must>m</must><unit>x</unit></texts></data>", 0, 0},
      {"<data><texts><must>m</must><period>weekly</period></texts></data>", -5, 0},  // unit required
      {"<data><texts><period>weekly</period><unit>daily</unit></texts></data>", -5, 0},
  };
  for (const Case& c : cases) {
    text_rec r{};
    EXPECT_EQ(rec_unpack_one(&kTextDoc, c.doc, static_cast<int>(std::strlen(c.doc)), &r), c.rc) << c.doc;
    EXPECT_EQ(r.period, c.period) << c.doc;
    // In the third case "m" had a place to be read before the missing unit was noticed. The
    // pointer must be null after the failure, which also makes the release below harmless for
    // failed reads.
    if (c.rc != 0) {
      EXPECT_EQ(r.must, nullptr) << c.doc;
    }
    rec_release_fields(&kTextTable, &r);
  }
}

// A list of fixed-room names behind pointers, and integers read strictly:
// a name is cut to its room both ways and always allocated at its full
// room; a number must be the whole text and fit its member.
struct room_rec {
  // An array of separately allocated texts, with its length in n_names. Releasing it means freeing
  // the names as well as the array that holds their pointers.
  char** names;
  int n_names;
  vki32 count;
  vki16 small;
};
// A room of 5 holds four characters and the ending NUL, so "abcdefgh" becomes "abcd". The element
// of this list is the pointer itself, which is why the row's offset is 0 and the table's record
// size is sizeof(char*).
constexpr RecField kRoomNameRows[] = {RF_STR_WIDTH(rec_detail::str<char*>("name", 0, 0), 5)};
constexpr RecTable kRoomName{kRoomNameRows, std::size(kRoomNameRows), sizeof(char*)};
// No count element is named. With count_present the reader sets n_names from the number of <ent>
// elements it finds, and with wrapper_always an empty list still writes <names/>.
constexpr RecRepeatSpec kRoomList{
    .elem = &kRoomName, .count_off = offsetof(room_rec, n_names), .wrapper_always = true, .count_present = true};
// RF_STRICT_NUM demands that the whole text be a number that fits the member, and RF_BAD_FAILS
// turns anything else into a failed read instead of a default. A missing count is a different
// matter and still takes the default 7.
constexpr RecField kRoomRows[] = {
    RF_REPEAT(room_rec, names, "names/ent", 0, kRoomList),
    RF_STRICT_NUM(RF_NUM(room_rec, count, "count", RF_BAD_FAILS, 7)),
    RF_STRICT_NUM(RF_NUM(room_rec, small, "small", RF_BAD_FAILS, 0)),
};
constexpr RecTable kRoomTable = REC_TABLE(room_rec, kRoomRows);
// With RD_NO_COLLECTION the rows stand directly under <data>, without an element for the record
// around them.
const RecDocSpec kRoomDoc{.rows = &kRoomTable, .flags = RD_NO_COLLECTION};

// The input names live in local arrays and are only read by the packer, so nothing here is
// released on the input side. 300 is written in full because small is a 16-bit member.
TEST(RecRows, FixedRoomNamesAndStrictNumbers) {
  char a[] = "abcdefgh", b[] = "xy";
  char* list[] = {a, b};
  room_rec in{list, 2, -12, 300};
  std::string doc = pack_one(&kRoomDoc, &in);
  EXPECT_EQ(body(doc),
            "<data><names><ent><name>abcd</name></ent><ent><name>xy</name></ent></names>"
            "<count>-12</count><small>300</small></data>");
  expect_xmllint_ok(doc);
  room_rec none{};
  EXPECT_EQ(body(pack_one(&kRoomDoc, &none)), "<data><names/><count>0</count><small>0</small></data>");

  // An empty count reads as 0 while a missing one reads as 7. The limits are tried on both sides:
  // -2147483648 and -32768 are the smallest values their members hold, and 2147483648 and 32768
  // are one above the largest. In the last case the names were read before the bad number, and
  // none may remain.
  struct Case {
    const char* doc;
    int rc;
    std::vector<std::string> names;
    vki32 count;
  } cases[] = {
      {"<data><names><ent><name>abcdefgh</name></ent><ent/></names><count>-12</count></data>", 0, {"abcd", ""}, -12},
      {"<data><names/><count></count></data>", 0, {}, 0},
      {"<data></data>", 0, {}, 7},
      {"<data><count>5x</count></data>", -2, {}, 0},
      {"<data><count> 5</count></data>", -2, {}, 0},
      {"<data><count>2147483648</count></data>", -2, {}, 0},
      {"<data><count>-2147483648</count><small>-32768</small></data>", 0, {}, std::numeric_limits<vki32>::min()},
      {"<data><names><ent><name>n</name></ent></names><small>32768</small></data>", -2, {}, 0},
  };
  for (const Case& c : cases) {
    room_rec r{};
    EXPECT_EQ(rec_unpack_one(&kRoomDoc, c.doc, static_cast<int>(std::strlen(c.doc)), &r), c.rc) << c.doc;
    // ASSERT, not EXPECT, because the loop below indexes c.names by r.n_names and must not run
    // with differing lengths.
    ASSERT_EQ(r.n_names, static_cast<int>(c.names.size())) << c.doc;
    EXPECT_EQ(r.names == nullptr, c.names.empty()) << c.doc;
    for (int i = 0; i < r.n_names; i++) {
      EXPECT_EQ(r.names[i], c.names[i]) << c.doc;
      // The whole room is there and zero after the name.
      for (size_t j = c.names[i].size(); j < 5; j++) EXPECT_EQ(r.names[i][j], '\0') << c.doc;
    }
    EXPECT_EQ(r.count, c.count) << c.doc;
    rec_release_fields(&kRoomTable, &r);
  }
}

// ================================================================ attributes

struct attr_rec {
  // The members behind attributes and those behind elements lie mixed in the record; only the rows
  // decide where a value stands in the document.
  vku32 id;
  char unit[8];
  vki16 scale;
  vku8 period;
  char label[10];
};
// "@id" is an attribute of the item's own element, and "label@unit" is an attribute of its child
// <label>. The period row comes last, yet its value is written into the opening tag of <attr>,
// beside id.
constexpr RecField kAttrRows[] = {
    RF_NUM(attr_rec, id, "@id", RF_REQ, 0),
    RF_TEXT(attr_rec, label, "label", 0),
    RF_TEXT(attr_rec, unit, "label@unit", 0),
    RF_NUM(attr_rec, scale, "label@scale", 0, -1),
    RF_ENUM(attr_rec, period, "@period", 0, 1, kPeriodSpec),
};
constexpr RecTable kAttrTable = REC_TABLE(attr_rec, kAttrRows);
const RecDocSpec kAttrDoc{.collection = "attrs", .item = "attr", .count_name = "n_attr", .rows = &kAttrTable};

// 4000000000 is above the largest signed 32-bit number, so it survives only if the id is written
// and read as unsigned. The second record has an empty unit, which is still written, as unit="".
TEST(RecRows, ValuesHeldInAttributes) {
  attr_rec in[2] = {{4000000000u, "kB", -3, 2, "first"}, {1, "", 5, 0, "x"}};
  std::string doc = pack_array(&kAttrDoc, in, 2);
  EXPECT_EQ(body(doc),
            "<data><attrs><n_attr>2</n_attr><attr id=\"4000000000\" period=\"monthly\">"
            "<label unit=\"kB\" scale=\"-3\">first</label></attr><attr id=\"1\" period=\"daily\">"
            "<label unit=\"\" scale=\"5\">x</label></attr></attrs></data>");
  expect_xmllint_ok(doc);
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kAttrDoc, doc, &out, &n), 0);
  ASSERT_EQ(n, 2);
  auto* r = static_cast<attr_rec*>(out);
  EXPECT_EQ(r[0].id, 4000000000u);
  EXPECT_STREQ(r[0].unit, "kB");
  EXPECT_EQ(r[0].scale, -3);
  EXPECT_EQ(r[0].period, 2);
  EXPECT_STREQ(r[0].label, "first");
  EXPECT_EQ(r[1].scale, 5);
  rec_release(&kAttrDoc, out, n);

  // An optional attribute that is missing or unreadable ("2x") takes the default -1. A missing
  // required attribute has its own result, -7, and a required number with a trailing space ("1 ")
  // fails with -2.
  struct Case {
    const char* doc;
    int rc;
    vki16 scale;
  } cases[] = {
      {"<data><attrs><n_attr>1</n_attr><attr id=\"9\"><label>a</label></attr></attrs></data>", 0, -1},
      {"<data><attrs><n_attr>1</n_attr><attr id=\"9\"><label scale=\"2x\">a</label></attr></attrs></data>", 0, -1},
      {"<data><attrs><n_attr>1</n_attr><attr><label>a</label></attr></attrs></data>", -7, 0},
      {"<data><attrs><n_attr>1</n_attr><attr id=\"1 \"/></attrs></data>", -2, 0},
  };
  for (const Case& c : cases) {
    // The pointer starts with a value that is not null, so the check for null after a failure
    // proves that the reader wrote to it. The same trick is used by later tests.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(unpack(&kAttrDoc, c.doc, &out, &n), c.rc) << c.doc;
    if (c.rc == 0) {
      EXPECT_EQ(static_cast<attr_rec*>(out)->scale, c.scale) << c.doc;
      EXPECT_EQ(static_cast<attr_rec*>(out)->period, 1) << c.doc;
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // Runs after failures too. There `out` is null, so this depends on rec_release accepting a
    // null pointer.
    rec_release(&kAttrDoc, out, n);
  }
}

// ========================================================= repeated elements

// A group whose member array holds `set_size` fixed-size names, read from a
// count written by a row of its own; members of a second kind carry three
// values each.
struct name_slot {
  // A record of one fixed array. Its 12 bytes are also the stride of the arrays that hold it, so
  // the second name starts 12 bytes after the first.
  char name[12];
};
struct id_slot {
  vku64 id;
  vku8 icon;
  char name[12];
};
struct file_node {
  // A doubly linked node. The two links have no rows of their own; the repeat that owns the list
  // maintains them from their offsets.
  char ext[6];
  char desc[10];
  file_node* prev;
  file_node* next;
};
struct rep_rec {
  // set_name is declared char* but points at set_size consecutive name_slot records, which is why
  // the code below steps through it with sizeof(name_slot). geo is held in place: three codes of
  // two letters and a NUL.
  vku16 set_size;
  char* set_name;  // set_size name_slot records
  vku8 n_ids;
  id_slot* ids;
  file_node* first;
  file_node* last;
  char geo[3][3];
};

// An empty element name means the text of the repeated element itself, so a slot appears as
// <set_name>lan</set_name> with nothing nested in it.
constexpr RecField kNameSlotRows[] = {RF_TEXT(name_slot, name, "", RF_REQ)};
constexpr RecTable kNameSlot = REC_TABLE(name_slot, kNameSlotRows);
constexpr RecField kIdSlotRows[] = {
    RF_NUM(id_slot, id, "id", RF_REQ, 0),
    RF_NUM(id_slot, icon, "icon", RF_REQ, 0),
    RF_TEXT(id_slot, name, "name", RF_REQ),
};
constexpr RecTable kIdSlot = REC_TABLE(id_slot, kIdSlotRows);
constexpr RecField kFileRows[] = {
    RF_TEXT(file_node, ext, "extension", RF_REQ),
    RF_TEXT(file_node, desc, "description", 0),
};
constexpr RecTable kFileNode = REC_TABLE(file_node, kFileRows);
constexpr RecField kGeoRows[] = {RF_TEXT(name_slot, name, "", 0)};  // 3-byte codes below
// Describes one row of rep_rec::geo. It has to be exactly 3 bytes, because the fixed array is
// walked in steps of the element table's record size.
struct geo_slot {
  char code[3];
};
constexpr RecField kGeoSlotRows[] = {RF_TEXT(geo_slot, code, "", 0)};
constexpr RecTable kGeoSlot = REC_TABLE(geo_slot, kGeoSlotRows);

// Extensions starting with "-" are dropped on reading.
bool keep_file(const void* e) { return static_cast<const file_node*>(e)->ext[0] != '-'; }

// No count_name here: the repeat takes its length from set_size, which the row of that name reads
// and writes. The count's offset and kind must both describe that same member.
constexpr RecRepeatSpec kSetNames{.elem = &kNameSlot,
                                  .store = RS_ARRAY,
                                  .count_off = REC_OFF(rep_rec, set_size),
                                  .count_kind = REC_KIND(rep_rec, set_size)};
// This repeat writes and reads its count element itself, in front of the members, so n_ids has no
// row of its own in kRepRows.
constexpr RecRepeatSpec kIds{.elem = &kIdSlot,
                             .store = RS_ARRAY,
                             .count_name = "n_ids",
                             .count_off = REC_OFF(rep_rec, n_ids),
                             .count_kind = REC_KIND(rep_rec, n_ids)};
// The count follows the nodes, and no member holds it: it is found by walking the list. next, prev
// and last are all given, so the reader has to keep three links in step when `keep` drops a node.
constexpr RecRepeatSpec kFiles{.elem = &kFileNode,
                               .store = RS_LIST,
                               .count_name = "n_filetypes",
                               .count_after = true,
                               .next_off = offsetof(file_node, next),
                               .prev_off = offsetof(file_node, prev),
                               .last_off = offsetof(rep_rec, last),
                               .keep = keep_file};
// Room for three elements inside the record, without a count. Unused slots are not written, so two
// codes give two <geo> elements.
constexpr RecRepeatSpec kGeo{.elem = &kGeoSlot, .store = RS_FIXED, .max = 3};

// set_size stands before the repeat that depends on it, so the member already holds the size when
// the names are read. The paths also differ: "set_names/set_name" has a wrapper element, while
// "member", "filetypes" and "geo" repeat directly inside <rep>.
constexpr RecField kRepRows[] = {
    RF_NUM(rep_rec, set_size, "set_size", RF_REQ, 0), RF_REPEAT(rep_rec, set_name, "set_names/set_name", 0, kSetNames),
    RF_REPEAT(rep_rec, ids, "member", 0, kIds),       RF_REPEAT(rep_rec, first, "filetypes", RF_REQ, kFiles),
    RF_REPEAT(rep_rec, geo, "geo", 0, kGeo),
};
constexpr RecTable kRepTable = REC_TABLE(rep_rec, kRepRows);
const RecDocSpec kRepDoc{.collection = "reps", .item = "rep", .count_name = "n_rep", .rows = &kRepTable};

// Builds the record from rec_calloc throughout, so rec_release can free it exactly as if the
// reader had made it. Zeroed memory supplies the NUL of each text, the null links and the empty
// third geo code.
rep_rec* make_rep() {
  auto* r = static_cast<rep_rec*>(rec_calloc(1, sizeof(rep_rec)));
  r->set_size = 2;
  r->set_name = static_cast<char*>(rec_calloc(2, sizeof(name_slot)));
  std::strcpy(r->set_name, "lan");
  std::strcpy(r->set_name + sizeof(name_slot), "dmz");
  r->n_ids = 1;
  r->ids = static_cast<id_slot*>(rec_calloc(1, sizeof(id_slot)));
  // 18 x 10^18 is above the largest signed 64-bit number, about 9.22 x 10^18, so this id needs
  // unsigned handling both ways.
  r->ids[0] = id_slot{18000000000000000000ULL, 9, "web"};
  const char* exts[] = {"exe", "-tmp", "zip"};
  for (const char* e : exts) {
    auto* f = static_cast<file_node*>(rec_calloc(1, sizeof(file_node)));
    std::strcpy(f->ext, e);
    // The new node takes the old tail as its predecessor before `last` moves on to it. For the
    // first node `last` is still null, so its prev is null and `first` is set instead of a next
    // link.
    f->prev = r->last;
    if (r->last != nullptr)
      r->last->next = f;
    else
      r->first = f;
    r->last = f;
  }
  std::strcpy(r->geo[0], "BR");
  std::strcpy(r->geo[1], "PT");
  return r;
}

// Filtering happens only on reading: the packed text still holds "-tmp" and a count of 3, and the
// list read back has two nodes. n_filetypes must therefore match the elements in the document, not
// the nodes that are kept.
TEST(RecRows, RepeatedElementsInArraysListsAndFixedArrays) {
  rep_rec* in = make_rep();
  std::string doc = pack_array(&kRepDoc, in, 1);
  EXPECT_EQ(body(doc),
            "<data><reps><n_rep>1</n_rep><rep><set_size>2</set_size><set_names><set_name>lan</set_name>"
            "<set_name>dmz</set_name></set_names><n_ids>1</n_ids><member><id>18000000000000000000</id>"
            "<icon>9</icon><name>web</name></member><filetypes><extension>exe</extension><description/>"
            "</filetypes><filetypes><extension>-tmp</extension><description/></filetypes><filetypes>"
            "<extension>zip</extension><description/></filetypes><n_filetypes>3</n_filetypes>"
            "<geo>BR</geo><geo>PT</geo></rep></reps></data>");
  expect_xmllint_ok(doc);

  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kRepDoc, doc, &out, &n), 0);
  auto* r = static_cast<rep_rec*>(out);
  ASSERT_EQ(r->set_size, 2);
  EXPECT_STREQ(r->set_name + sizeof(name_slot), "dmz");
  ASSERT_EQ(r->n_ids, 1);
  EXPECT_EQ(r->ids[0].id, 18000000000000000000ULL);
  // The dropped node leaves a list whose links agree both ways.
  ASSERT_NE(r->first, nullptr);
  EXPECT_STREQ(r->first->ext, "exe");
  ASSERT_NE(r->first->next, nullptr);
  EXPECT_STREQ(r->first->next->ext, "zip");
  EXPECT_EQ(r->first->next->prev, r->first);
  EXPECT_EQ(r->first->next->next, nullptr);
  // With the middle node gone, "zip" must be reached from "exe", point back to it and be the
  // list's last. A link left at the dropped node would show here or as a use after free.
  EXPECT_EQ(r->last, r->first->next);
  EXPECT_STREQ(r->geo[1], "PT");
  EXPECT_STREQ(r->geo[2], "");
  rec_release(&kRepDoc, out, n);
  rec_release(&kRepDoc, in, 1);
}

// The first half shows what an empty record writes: its counts, but no wrappers. The filetypes row
// is required and still writes no element; its count of 0 is what the reader asks for.
TEST(RecRows, RepeatedElementCountsAndLimits) {
  // No members: no wrapper, no elements, NULL array.
  rep_rec empty{};
  std::string doc = pack_array(&kRepDoc, &empty, 1);
  EXPECT_EQ(body(doc),
            "<data><reps><n_rep>1</n_rep><rep><set_size>0</set_size><n_ids>0</n_ids><n_filetypes>0</n_filetypes>"
            "</rep></reps></data>");

  // Wraps the inside of one <rep> in a complete document that counts one record, so a case only
  // states what it varies.
  auto item = [](const std::string& inner) {
    return "<data><reps><n_rep>1</n_rep><rep>" + inner + "</rep></reps></data>";
  };
  std::string many_geo = "<n_filetypes>0</n_filetypes><set_size>0</set_size>";
  for (int i = 0; i < 5; i++) many_geo += "<geo>G" + std::to_string(i) + "</geo>";
  // The document's own count of 300 is matched by 300 elements, so the only thing left to fail on
  // is the 8-bit n_ids, whose largest value is 255.
  std::string too_many_ids = "<n_filetypes>0</n_filetypes><set_size>0</set_size><n_ids>300</n_ids>";
  for (int i = 0; i < 300; i++) too_many_ids += "<member><id>1</id><icon>1</icon><name>a</name></member>";
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {item(many_geo), 0},  // fixed array: the first three kept, the rest ignored
      {item("<n_filetypes>0</n_filetypes><set_size>3</set_size><set_names><set_name>a</set_name>"
            "<set_name>b</set_name></set_names>"),
       -8},  // fewer members than the size says
      {item("<n_filetypes>-1</n_filetypes><set_size>0</set_size>"), -2},
      {item("<set_size>0</set_size>"), -6},  // required count element
      {item("<n_filetypes>1</n_filetypes><set_size>0</set_size><filetypes><description>d</description></filetypes>"),
       -6},                      // required element inside a node
      {item(too_many_ids), -2},  // 300 members do not fit the 8-bit count member
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    int n = 5;
    EXPECT_EQ(unpack(&kRepDoc, c.doc, &out, &n), c.rc) << c.doc;
    // Just one case succeeds, the one with five <geo> elements, so these checks are written for
    // it: G0 to G2 are kept and G3 and G4 ignored, and the empty repeats leave null pointers.
    if (c.rc == 0) {
      auto* r = static_cast<rep_rec*>(out);
      EXPECT_STREQ(r->geo[0], "G0");
      EXPECT_STREQ(r->geo[2], "G2");
      EXPECT_EQ(r->set_name, nullptr);
      EXPECT_EQ(r->first, nullptr);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(n, 0);
    }
    rec_release(&kRepDoc, out, n);
  }
}

// ======================================================= variants and owned records

struct ldap_part {
  // A part that lives in an allocation of its own, behind the pointer u.dir.ldap.
  char root[16];
  char method;
};
struct var_rec {
  char name[8];
  vku8 flags;
  vku8 type;
  // Only one branch is meaningful at a time, and two of them hold owned pointers. Releasing a
  // record therefore has to pick the same branch as reading did, which is why flags and type must
  // still hold their values when the record is released.
  union {
    struct {
      char ip[16];
      char mask[16];
    } net;
    struct {
      vku16 size;
      char* names;
    } set;
    struct {
      ldap_part* ldap;
      vku32 cache;
    } dir;
    struct {
      vki64 banda;
      vki64 banda_volta;
    } pipe;
  } u;
};

constexpr RecField kNetRows[] = {RF_TEXT(var_rec, u.net.ip, "ip", RF_REQ), RF_TEXT(var_rec, u.net.mask, "mask", 0)};
constexpr RecTable kNetCase = REC_TABLE(var_rec, kNetRows);
// The same name table as in rep_rec, reused inside a union branch: offset and kind now point at
// u.set.size.
constexpr RecRepeatSpec kVarNames{.elem = &kNameSlot,
                                  .store = RS_ARRAY,
                                  .count_off = REC_OFF(var_rec, u.set.size),
                                  .count_kind = REC_KIND(var_rec, u.set.size)};
constexpr RecField kSetRows[] = {
    RF_NUM(var_rec, u.set.size, "set_size", RF_REQ, 0),
    RF_REPEAT(var_rec, u.set.names, "set_names/set_name", 0, kVarNames),
};
constexpr RecTable kSetCase = REC_TABLE(var_rec, kSetRows);
constexpr RecField kLdapRows[] = {RF_TEXT(ldap_part, root, "rootDn", RF_REQ),
                                  RF_NUM(ldap_part, method, "method", 0, 3)};
constexpr RecTable kLdapTable = REC_TABLE(ldap_part, kLdapRows);
// The empty name puts the owned record's rows straight into the entity's element, so <rootDn> and
// <method> stand beside <time_cache> although two of them live in another allocation.
constexpr RecField kDirRows[] = {
    RF_SUBREC(var_rec, u.dir.ldap, "", 0, kLdapTable),
    RF_NUM(var_rec, u.dir.cache, "time_cache", 0, 108000),
};
constexpr RecTable kDirCase = REC_TABLE(var_rec, kDirRows);
// banda_volta takes its default from another member instead of a constant, and RF_ZERO_MISSING
// treats a 0 in the document like a missing element. The banda row has to come first, since its
// value is copied.
constexpr RecField kPipeRows[] = {
    RF_NUM(var_rec, u.pipe.banda, "banda", RF_REQ, 0),
    RF_DEFAULT_FROM(var_rec, u.pipe.banda, RF_NUM(var_rec, u.pipe.banda_volta, "banda_volta", RF_ZERO_MISSING, 0)),
};
constexpr RecTable kPipeCase = REC_TABLE(var_rec, kPipeRows);

// The pairs need not be sorted or cover every value. A type without an entry, such as 7 or 99,
// selects no rows at all.
constexpr RecCase kByType[] = {{0, &kNetCase}, {2, &kSetCase}, {15, &kDirCase}, {11, &kPipeCase}};
constexpr RecVariantSpec kTypeVariant = REC_VARIANT_SPEC(var_rec, type, 0, kByType, nullptr);
// Flag 4 carries a group's members whatever the type says.
constexpr RecCase kByFlag[] = {{4, &kSetCase}};
// This variant is tried first: it looks at bit 4 of flags and hands on to kTypeVariant when the
// bit is clear. For flags 20 the bit is set (20 = 16 + 4), so the members are carried even though
// type 7 has no case of its own.
constexpr RecVariantSpec kFlagVariant = REC_VARIANT_SPEC(var_rec, flags, 4, kByFlag, &kTypeVariant);

bool keep_named(const void* r) { return static_cast<const var_rec*>(r)->name[0] != '\0'; }
// On writing, a nameless record is left out only when the flag is 0; on reading, keep_named drops
// it in any case.
bool write_named(const void* r, int flag) { return flag != 0 || keep_named(r); }

// The type and flags rows come before the variant, because the variant chooses its rows from the
// values those two have just stored.
constexpr RecField kVarRows[] = {
    RF_TEXT(var_rec, name, "name", 0),
    RF_NUM(var_rec, type, "type", RF_REQ, 0),
    RF_NUM(var_rec, flags, "flags", 0, 0),
    RF_VARIANT(0, kFlagVariant),
};
constexpr RecTable kVarTable = REC_TABLE(var_rec, kVarRows);
const RecDocSpec kVarDoc{.collection = "Entities",
                         .item = "entity",
                         .count_name = "n_entity",
                         .rows = &kVarTable,
                         .write_filter = write_named,
                         .keep = keep_named};

// Five records that reach different branches: a network, a nameless network, a group chosen by its
// flag, an LDAP part and a pipe. The owned buffers come from rec_calloc, so rec_release can free
// the whole array.
var_rec* make_vars(int* n) {
  *n = 5;
  auto* v = static_cast<var_rec*>(rec_calloc(5, sizeof(var_rec)));
  std::strcpy(v[0].name, "lan");
  std::strcpy(v[0].u.net.ip, "10.0.0.0");
  std::strcpy(v[0].u.net.mask, "255.0.0.0");
  v[1].type = 0;  // nameless network: left out unless the flag says otherwise
  std::strcpy(v[2].name, "grp");
  v[2].type = 7;
  v[2].flags = 4 | 16;
  v[2].u.set.size = 1;
  v[2].u.set.names = static_cast<char*>(rec_calloc(1, sizeof(name_slot)));
  std::strcpy(v[2].u.set.names, "lan");
  std::strcpy(v[3].name, "ldap");
  v[3].type = 15;
  v[3].u.dir.ldap = static_cast<ldap_part*>(rec_calloc(1, sizeof(ldap_part)));
  std::strcpy(v[3].u.dir.ldap->root, "dc=x");
  v[3].u.dir.ldap->method = 2;
  v[3].u.dir.cache = 60;
  std::strcpy(v[4].name, "p");
  v[4].type = 11;
  v[4].u.pipe.banda = 5000;
  v[4].u.pipe.banda_volta = 800;
  return v;
}

// The count element must agree with the filter: four records are written without the flag and
// <n_entity> says 4, all five with it. The count is therefore that of the records written, not the
// length of the array.
TEST(RecRows, VariantsOwnedRecordsFiltersAndDrops) {
  int count = 0;
  var_rec* in = make_vars(&count);
  std::string doc = pack_array(&kVarDoc, in, count);
  EXPECT_EQ(body(doc),
            "<data><Entities><n_entity>4</n_entity><entity><name>lan</name><type>0</type><flags>0</flags>"
            "<ip>10.0.0.0</ip><mask>255.0.0.0</mask></entity><entity><name>grp</name><type>7</type>"
            "<flags>20</flags><set_size>1</set_size><set_names><set_name>lan</set_name></set_names></entity>"
            "<entity><name>ldap</name><type>15</type><flags>0</flags><rootDn>dc=x</rootDn><method>2</method>"
            "<time_cache>60</time_cache></entity><entity><name>p</name><type>11</type><flags>0</flags>"
            "<banda>5000</banda><banda_volta>800</banda_volta></entity></Entities></data>");
  std::string all = pack_array(&kVarDoc, in, count, 1);
  EXPECT_NE(all.find("<n_entity>5</n_entity>"), std::string::npos);

  // The nameless entity written with the flag is dropped again on reading,
  // its slot reused, and the count is what was kept.
  void* out = nullptr;
  int n = 0;
  // Index 1 is "grp" although it stood third in the document: the nameless second record gave up
  // its slot, so the kept records lie side by side. Packing the result again gives the text of the
  // filtered document.
  ASSERT_EQ(unpack(&kVarDoc, all, &out, &n), 0);
  ASSERT_EQ(n, 4);
  auto* r = static_cast<var_rec*>(out);
  EXPECT_STREQ(r[1].name, "grp");
  EXPECT_STREQ(r[1].u.set.names, "lan");
  ASSERT_NE(r[2].u.dir.ldap, nullptr);
  EXPECT_STREQ(r[2].u.dir.ldap->root, "dc=x");
  EXPECT_EQ(r[3].u.pipe.banda_volta, 800);
  EXPECT_EQ(pack_array(&kVarDoc, r, n), doc);
  rec_release(&kVarDoc, out, n);
  rec_release(&kVarDoc, in, count);

  // Defaults: banda_volta takes banda's value when missing or 0; an LDAP
  // part is allocated for its rows; an unknown type reads no data.
  std::string hand =
      "<data><Entities><n_entity>4</n_entity>"
      "<entity><name>a</name><type>11</type><banda>70</banda></entity>"
      "<entity><name>b</name><type>11</type><banda>70</banda><banda_volta>0</banda_volta></entity>"
      "<entity><name>c</name><type>15</type><rootDn>r</rootDn></entity>"
      "<entity><name>d</name><type>99</type><ip>1.1.1.1</ip></entity></Entities></data>";
  // Record d has type 99, so its <ip> is not read and the union stays zero. In record c the
  // missing method takes 3 and the missing time_cache 108000, the defaults of rows in two
  // different allocations.
  ASSERT_EQ(unpack(&kVarDoc, hand, &out, &n), 0);
  ASSERT_EQ(n, 4);
  r = static_cast<var_rec*>(out);
  EXPECT_EQ(r[0].u.pipe.banda_volta, 70);
  EXPECT_EQ(r[1].u.pipe.banda_volta, 70);
  EXPECT_EQ(r[2].u.dir.ldap->method, 3);
  EXPECT_EQ(r[2].u.dir.cache, 108000u);
  EXPECT_STREQ(r[3].u.net.ip, "");
  rec_release(&kVarDoc, out, n);

  // A failure inside an owned record or a variant's repeat releases what the
  // earlier entities and the failing one built.
  std::string bad =
      "<data><Entities><n_entity>2</n_entity><entity><name>g</name><type>2</type><set_size>1</set_size>"
      "<set_names><set_name>x</set_name></set_names></entity>"
      "<entity><name>c</name><type>15</type><method>1</method></entity></Entities></data>";
  // The second entity lacks the required rootDn inside its owned part and fails with -6. By then
  // the first entity holds an allocated name array and the second its ldap part, and both have to
  // go, since nothing is handed back.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(unpack(&kVarDoc, bad, &out, &n), -6);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
}

// =============================================== embedded documents and options

struct leaf_rec {
  // The same record serves as an array element and as a list node. In the array form `next` is not
  // used and stays null.
  vku16 code;
  leaf_rec* next;
};
constexpr RecField kLeafRows[] = {RF_NUM(leaf_rec, code, "code", RF_REQ, 0)};
constexpr RecTable kLeafTable = REC_TABLE(leaf_rec, kLeafRows);
const RecDocSpec kLeafArray{.collection = "leaves", .item = "leaf", .count_name = "n_leaf", .rows = &kLeafTable};
// Differs from kLeafArray in two points: link_off makes the records a linked list instead of an
// array, and count_first = false puts <n_leaf> after the items.
const RecDocSpec kLeafList{.collection = "leaves",
                           .item = "leaf",
                           .count_name = "n_leaf",
                           .count_first = false,
                           .rows = &kLeafTable,
                           .link_off = offsetof(leaf_rec, next)};

struct host_rec {
  // Each embedded form has its own way of stating a length: `from` and `exact` are arrays with a
  // count member, while `chain` ends where its links end.
  vki32 n_from;
  leaf_rec* from;
  vku16 n_exact;
  leaf_rec* exact;
  leaf_rec* chain;
  vki32 flow;
  vki32 keylen;
  vku8* key;
  vku32 tail;
};
// The two policies answer the same question differently when the host's count and the embedded
// document disagree. RE_COUNT_FROM_DOC replaces the member with the number of records read;
// RE_COUNT_MUST_MATCH fails the read.
const RecEmbedSpec kFrom = REC_EMBED_SPEC(kLeafArray, host_rec, n_from, RE_COUNT_FROM_DOC, 0);
const RecEmbedSpec kExact = REC_EMBED_SPEC(kLeafArray, host_rec, n_exact, RE_COUNT_MUST_MATCH, 0);
const RecEmbedSpec kChain = REC_EMBED_LIST_SPEC(kLeafList, 0);
constexpr RecBytesSpec kKey = REC_BYTES_SPEC(host_rec, keylen, "keylen");
// RF_FIRST reads a row before the others wherever it is written, so n_exact and keylen are known
// when the list and the key that depend on them are read. flow is written under two names but read
// only once: flow_nr first, with "reserved" as the fallback, and the second row is never read.
const RecField kHostRows[] = {
    RF_NUM(host_rec, n_from, "n_from", 0, 0),
    RF_EMBED(host_rec, from, "from", 0, kFrom),
    RF_EMBED(host_rec, exact, "exact", 0, kExact),
    RF_NUM(host_rec, n_exact, "n_exact", RF_FIRST, 0),  // written after the list it counts
    RF_EMBED(host_rec, chain, "chain", 0, kChain),
    RF_ALT(RF_NUM(host_rec, flow, "flow_nr", RF_REQ, 0), "reserved"),
    RF_NUM(host_rec, flow, "reserved", RF_NO_READ, 0),
    RF_WHEN(host_rec, keylen, RF_BYTES(host_rec, key, "key", RF_REQ, kKey)),
    RF_NUM(host_rec, keylen, "keylen", RF_FIRST, 0),
    RF_NUM(host_rec, tail, "tail", RF_REQ, 0),
};
const RecTable kHostTable = REC_TABLE(host_rec, kHostRows);
const RecDocSpec kHostDoc{.collection = "hosts", .item = "host", .count_name = "n_host", .rows = &kHostTable};

// Codes run upwards from 100, so from[1] is expected to hold 101. The block comes from rec_calloc
// because the host record that receives it frees it on release.
leaf_rec* leaves(int n) {
  auto* a = static_cast<leaf_rec*>(rec_calloc(static_cast<size_t>(n), sizeof(leaf_rec)));
  for (int i = 0; i < n; i++) a[i].code = static_cast<vku16>(100 + i);
  return a;
}

// The first half is a full round trip that ends in packing the result again and comparing texts.
// That also covers the members without a check of their own.
TEST(RecRows, EmbeddedDocumentsOlderNamesAndConditions) {
  auto* in = static_cast<host_rec*>(rec_calloc(1, sizeof(host_rec)));
  in->n_from = 2;
  in->from = leaves(2);
  in->n_exact = 1;
  in->exact = leaves(1);
  in->chain = new_rec<leaf_rec>();
  in->chain->code = 1;
  in->chain->next = new_rec<leaf_rec>();
  in->chain->next->code = 2;
  in->flow = 77;
  in->keylen = 3;
  in->key = make_buf(3);
  in->tail = 9;
  std::string doc = pack_array(&kHostDoc, in, 1);
  expect_xmllint_ok(doc);
  // Both names of flow stand side by side with the same value, and the key follows them directly
  // although keylen, which it depends on, is written later.
  EXPECT_NE(doc.find("<flow_nr>77</flow_nr><reserved>77</reserved><key>"), std::string::npos) << doc;
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kHostDoc, doc, &out, &n), 0);
  auto* r = static_cast<host_rec*>(out);
  ASSERT_EQ(r->n_from, 2);
  EXPECT_EQ(r->from[1].code, 101);
  ASSERT_EQ(r->n_exact, 1);
  ASSERT_NE(r->chain, nullptr);
  ASSERT_NE(r->chain->next, nullptr);
  EXPECT_EQ(r->chain->next->code, 2);
  EXPECT_EQ(r->flow, 77);
  ASSERT_EQ(r->keylen, 3);
  EXPECT_EQ(std::memcmp(r->key, in->key, 3), 0);
  EXPECT_EQ(pack_array(&kHostDoc, r, n), doc);
  rec_release(&kHostDoc, out, n);
  rec_release(&kHostDoc, in, 1);

  // Adds the required <tail> after the case's own elements, so a result of -6 can only come from
  // what the case itself left out.
  auto host = [](const std::string& inner) {
    return "<data><hosts><n_host>1</n_host><host>" + inner + "<tail>1</tail></host></hosts></data>";
  };
  const std::string one_leaf =
      "<xml_version>1.0</xml_version><xml_data><data><leaves><n_leaf>1</n_leaf><leaf><code>5</code></leaf>"
      "</leaves></data></xml_data>";
  // The key decodes to three bytes (AQID is 1, 2, 3), so a keylen of 9 asks for more than is there
  // and fails with -2. Without a keylen the key's row does not apply, even though the row is
  // marked required and the element is present. A count of 4 over a one-leaf document becomes 1,
  // but a count without its document is an error.
  struct Case {
    std::string doc;
    int rc;
    vki32 flow, n_from;
  } cases[] = {
      {host("<reserved>12</reserved>"), 0, 12, 0},                     // written before flow_nr existed
      {host("<flow_nr>3</flow_nr><reserved>12</reserved>"), 0, 3, 0},  // the new name wins
      {host(""), -6, 0, 0},                                            // neither
      {host("<reserved>1</reserved><n_from>4</n_from><from>" + one_leaf + "</from>"), 0, 1, 1},  // the document's count
      {host("<reserved>1</reserved><n_from>2</n_from>"), -5, 0, 0},  // a count without its document
      {host("<reserved>1</reserved><n_exact>2</n_exact><exact>" + one_leaf + "</exact>"), -2, 0, 0},
      {host("<reserved>1</reserved><n_exact>0</n_exact>"), 0, 1, 0},
      {host("<reserved>1</reserved><key>AQID</key>"), 0, 1, 0},      // no length: the key is not read
      {host("<reserved>1</reserved><keylen>2</keylen>"), -6, 0, 0},  // a length makes the key required
      {host("<reserved>1</reserved><keylen>9</keylen><key>AQID</key>"), -2, 0, 0},
  };
  for (const Case& c : cases) {
    out = reinterpret_cast<void*>(1);
    n = 7;
    EXPECT_EQ(unpack(&kHostDoc, c.doc, &out, &n), c.rc) << c.doc;
    if (c.rc == 0) {
      ASSERT_EQ(n, 1);
      r = static_cast<host_rec*>(out);
      EXPECT_EQ(r->flow, c.flow) << c.doc;
      EXPECT_EQ(r->n_from, c.n_from) << c.doc;
      EXPECT_EQ(r->from == nullptr, c.n_from == 0) << c.doc;  // never a count with no list
      EXPECT_EQ(r->key, nullptr) << c.doc;
    } else {
      EXPECT_EQ(out, nullptr) << c.doc;
      EXPECT_EQ(n, 0) << c.doc;
    }
    rec_release(&kHostDoc, out, n);
  }
}

// A member count whose embedded list was written but whose record fails
// afterwards: the nested records built so far are released (a leak here
// shows under LeakSanitizer).
TEST(RecRows, FailureAfterAnEmbeddedListReleasesIt) {
  auto* in = static_cast<host_rec*>(rec_calloc(1, sizeof(host_rec)));
  in->n_from = 3;
  in->from = leaves(3);
  in->flow = 1;
  // tail was left at 0, so the packer writes <tail>0</tail>, and cutting that out below leaves a
  // document that is complete except for its last required row. By the time that row fails, the
  // three leaves have been read.
  std::string doc = pack_array(&kHostDoc, in, 1);
  rec_release(&kHostDoc, in, 1);
  size_t tail = doc.find("<tail>0</tail>");
  ASSERT_NE(tail, std::string::npos);
  doc.erase(tail, std::strlen("<tail>0</tail>"));
  void* out = reinterpret_cast<void*>(1);
  int n = 3;
  EXPECT_EQ(unpack(&kHostDoc, doc, &out, &n), -6);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
}

// ========================================================== document shapes

struct kv_rec {
  // `next` serves only the specs that set link_off; for the array specs it is an ordinary member
  // that no row touches.
  vku32 k;
  char v[8];
  kv_rec* next;
};
// Values that belong to the collection and not to any item. note is owned, so a head that was read
// needs its own release.
struct kv_head {
  vku32 last;
  vki32 ok;
  char* note;
};
constexpr RecField kKvRows[] = {RF_NUM(kv_rec, k, "k", RF_REQ, 0), RF_TEXT(kv_rec, v, "v", 0)};
constexpr RecTable kKvTable = REC_TABLE(kv_rec, kKvRows);
constexpr RecField kKvHeadRows[] = {
    RF_NUM(kv_head, last, "last_serial", 0, 0),
    RF_NUM(kv_head, ok, "cksum_ok", RF_REQ, 0),
    RF_STR(kv_head, note, "note", 0),
};
constexpr RecTable kKvHead = REC_TABLE(kv_head, kKvHeadRows);

// The first loop gives the same records and rows to three specs, so only the frame differs: with a
// count, without one, and without the collection element. Each shape is also read back with the
// spec that wrote it.
TEST(RecRows, DocumentShapes) {
  kv_rec in[2] = {{1, "a", nullptr}, {2, "b", nullptr}};
  struct Shape {
    RecDocSpec spec;
    const char* body;
  } shapes[] = {
      {{.collection = "kvs", .item = "kv", .count_name = "n_kv", .rows = &kKvTable},
       "<data><kvs><n_kv>2</n_kv><kv><k>1</k><v>a</v></kv><kv><k>2</k><v>b</v></kv></kvs></data>"},
      {{.collection = "kvs", .item = "kv", .rows = &kKvTable, .flags = RD_NO_COUNT},
       "<data><kvs><kv><k>1</k><v>a</v></kv><kv><k>2</k><v>b</v></kv></kvs></data>"},
      {{.item = "kv", .count_name = "n_kv", .rows = &kKvTable, .flags = RD_NO_COLLECTION},
       "<data><n_kv>2</n_kv><kv><k>1</k><v>a</v></kv><kv><k>2</k><v>b</v></kv></data>"},
  };
  for (const Shape& s : shapes) {
    std::string doc = pack_array(&s.spec, in, 2);
    EXPECT_EQ(body(doc), s.body);
    void* out = nullptr;
    int n = 0;
    ASSERT_EQ(unpack(&s.spec, doc, &out, &n), 0) << s.body;
    ASSERT_EQ(n, 2) << s.body;
    EXPECT_STREQ(static_cast<kv_rec*>(out)[1].v, "b");
    rec_release(&s.spec, out, n);
  }

  // Empty input still gives a document where the document says so.
  RecDocSpec skeleton{
      .collection = "kvs", .item = "kv", .count_name = "n_kv", .rows = &kKvTable, .flags = RD_EMPTY_DOC};
  // With RD_EMPTY_DOC a null array of length 0 still gives the collection and a count of 0,
  // instead of no text.
  EXPECT_EQ(body(pack_array<kv_rec>(&skeleton, nullptr, 0)), "<data><kvs><n_kv>0</n_kv></kvs></data>");
  RecDocSpec one{.collection = "kv", .rows = &kKvTable, .flags = RD_EMPTY_DOC};
  char* text = nullptr;
  int len = 0;
  // A null record packs as if it were a zeroed one, so k is 0 and v is empty.
  ASSERT_EQ(rec_pack_one(&one, &text, &len, nullptr), 0);
  EXPECT_EQ(body(take(text, len)), "<data><kv><k>0</k><v/></kv></data>");

  // One-record documents: zero-filled first, or left alone on empty input.
  kv_rec keep{5, "x", nullptr};
  RecDocSpec keep_spec{.collection = "kv", .rows = &kKvTable, .flags = RD_KEEP_ON_EMPTY};
  // The two specs treat empty input in opposite ways: RD_KEEP_ON_EMPTY leaves the caller's 5 in
  // place, while without it the record is zeroed and k becomes 0. The text "" with length 1 is
  // empty input as well, since its only byte is NUL.
  EXPECT_EQ(rec_unpack_one(&keep_spec, nullptr, 0, &keep), 0);
  EXPECT_EQ(keep.k, 5u);
  EXPECT_EQ(rec_unpack_one(&one, "", 1, &keep), 0);
  EXPECT_EQ(keep.k, 0u);
  EXPECT_EQ(rec_unpack_one(&one, "<data><kv><v>y</v></kv></data>", 30, &keep), -5);

  // A text whose first byte is NUL: empty input, or a text that fails to parse.
  RecDocSpec nul{.collection = "kvs", .item = "kv", .count_name = "n_kv", .rows = &kKvTable, .flags = RD_NUL_IS_TEXT};
  // "\0x" is two bytes, a NUL and an 'x'. The plain spec looks at the first byte and reports
  // success with no records; RD_NUL_IS_TEXT hands the same bytes to the parser, which fails with
  // -2. A null pointer remains empty input under both.
  void* out = nullptr;
  int n = 0;
  EXPECT_EQ(rec_unpack(&shapes[0].spec, "\0x", 2, &out, &n, nullptr), 0);
  EXPECT_EQ(rec_unpack(&nul, "\0x", 2, &out, &n, nullptr), -2);
  EXPECT_EQ(rec_unpack(&nul, nullptr, 0, &out, &n, nullptr), 0);

  // A count that may be missing, and one that may not.
  RecDocSpec optional{
      .collection = "kvs", .item = "kv", .count_name = "n_kv", .rows = &kKvTable, .flags = RD_COUNT_OPTIONAL};
  const char* no_count = "<data><kvs><kv><k>1</k></kv></kvs></data>";
  // A missing optional count means no records, even though one <kv> stands in the document; the
  // items are not counted instead. The length 41 is the size of that text.
  EXPECT_EQ(rec_unpack(&optional, no_count, 41, &out, &n, nullptr), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(rec_unpack(&shapes[0].spec, no_count, 41, &out, &n, nullptr), -5);
}

// The head's rows are written after the count and before the items. Its rows point into a separate
// struct, passed beside the records, so one document yields two results that are released
// independently.
TEST(RecRows, CollectionValuesAndTheirResetOnFailure) {
  RecDocSpec spec{.collection = "rules", .item = "kv", .count_name = "n_kv", .rows = &kKvTable, .head = &kKvHead};
  kv_rec in[1] = {{1, "a", nullptr}};
  kv_head h{4000000000u, 1, const_cast<char*>("n")};
  std::string doc = pack_array(&spec, in, 1, 0, &h);
  EXPECT_EQ(body(doc),
            "<data><rules><n_kv>1</n_kv><last_serial>4000000000</last_serial><cksum_ok>1</cksum_ok><note>n</note>"
            "<kv><k>1</k><v>a</v></kv></rules></data>");
  kv_head back{};
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&spec, doc, &out, &n, &back), 0);
  EXPECT_EQ(back.last, 4000000000u);
  EXPECT_STREQ(back.note, "n");
  rec_release(&spec, out, n);
  rec_release_fields(&kKvHead, &back);

  // The head is read, then an item fails: the caller holds a zero head.
  const char* bad =
      "<data><rules><n_kv>1</n_kv><last_serial>5</last_serial><cksum_ok>1</cksum_ok><note>n</note>"
      "<kv><v>a</v></kv></rules></data>";
  back = kv_head{};
  // -6 comes from the item's missing k, after last_serial and note had been read. The note must be
  // freed and the head zeroed again, because a caller that sees an error will not release it.
  EXPECT_EQ(rec_unpack(&spec, bad, static_cast<int>(std::strlen(bad)), &out, &n, &back), -6);
  EXPECT_EQ(back.last, 0u);
  EXPECT_EQ(back.note, nullptr);
  const char* no_ck = "<data><rules><n_kv>1</n_kv><kv><k>1</k></kv></rules></data>";
  EXPECT_EQ(rec_unpack(&spec, no_ck, static_cast<int>(std::strlen(no_ck)), &out, &n, &back), -5);
  // Passing no head switches the head's rows off altogether, including the required cksum_ok that
  // made the call above fail.
  EXPECT_EQ(rec_unpack(&spec, no_ck, static_cast<int>(std::strlen(no_ck)), &out, &n, nullptr), 0);  // not asked for
  rec_release(&spec, out, n);
}

// A linked list of records dropped by the document's rules: the list keeps
// the others in order.
TEST(RecRows, DroppedRecordsOfALinkedList) {
  // The dropped records 2, 4 and 6 stand at the head, in the middle and at the tail of the
  // document, so each kind of unlinking is met. n_kv has to say 5, the items present, while the
  // reader reports the 2 it kept.
  auto keep_odd = [](const void* r) { return static_cast<const kv_rec*>(r)->k % 2 == 1; };
  RecDocSpec spec{.collection = "kvs",
                  .item = "kv",
                  .count_name = "n_kv",
                  .count_first = false,
                  .rows = &kKvTable,
                  .link_off = offsetof(kv_rec, next),
                  .keep = keep_odd};
  const char* doc =
      "<data><kvs><kv><k>2</k></kv><kv><k>1</k></kv><kv><k>4</k></kv><kv><k>3</k></kv>"
      "<kv><k>6</k></kv><n_kv>5</n_kv></kvs></data>";
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(rec_unpack(&spec, doc, static_cast<int>(std::strlen(doc)), &out, &n, nullptr), 0);
  EXPECT_EQ(n, 2);
  auto* r = static_cast<kv_rec*>(out);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->k, 1u);
  ASSERT_NE(r->next, nullptr);
  EXPECT_EQ(r->next->k, 3u);
  EXPECT_EQ(r->next->next, nullptr);
  rec_release(&spec, out, n);
}

// ==================================================== custom rows and failures

struct cust_rec {
  // `n` has an ordinary row while `blob` can only be handled by the custom functions below.
  vku32 n;
  char* blob;  // "n" copies of 'x', written as a run-length pair
};
// Writes the length of the text as <run>, with a missing blob counted as 0. The result of
// insertChild is returned as it is, so a failed insert fails the pack.
int cust_write(const RecWriteCtx* ctx, const void* rec) {
  const auto* r = static_cast<const cust_rec*>(rec);
  return ctx->doc->insertChild(ctx->item_path, "run",
                               static_cast<vki64>(r->blob != nullptr ? std::strlen(r->blob) : 0));
}
// Builds the path from the item's own position, so each record reads its own <run>. The bound of
// 64 is checked before allocating, which keeps the size taken from the document small, and the
// extra zeroed byte ends the text. A run of 0 gives an allocated empty text.
int cust_read(const RecReadCtx* ctx, void* rec) {
  auto* r = static_cast<cust_rec*>(rec);
  vki64 run = 0;
  int rc = ctx->doc->getTAGValue((std::string(ctx->item_rel) + "/run").c_str(), &run);
  if (rc != 0) return rc;
  if (run < 0 || run > 64) return REC_PARSE_ERROR;
  r->blob = static_cast<char*>(rec_calloc(static_cast<size_t>(run) + 1, 1));
  if (r->blob == nullptr) return REC_OUT_OF_MEMORY;
  std::memset(r->blob, 'x', static_cast<size_t>(run));
  return 0;
}
// Setting the pointer to null makes a second release of the same record harmless.
void cust_release(void* rec) {
  auto* r = static_cast<cust_rec*>(rec);
  rec_free(r->blob);
  r->blob = nullptr;
}
constexpr RecCustomSpec kCust{cust_write, cust_read, cust_release};
// The custom row comes before the required n, so a missing n fails at a moment when the blob is
// already allocated and only the table's release function can free it.
constexpr RecField kCustRows[] = {RF_CUSTOM("run", 0, kCust), RF_NUM(cust_rec, n, "n", RF_REQ, 0)};
constexpr RecTable kCustTable = REC_TABLE(cust_rec, kCustRows);
const RecDocSpec kCustDoc{.collection = "custs", .item = "cust", .count_name = "n_cust", .rows = &kCustTable};

TEST(RecRows, CustomRowsAreReleasedThroughTheirTable) {
  // n is 3 but the blob has four characters, and <run> says 4: the two rows work independently and
  // neither checks the other. The blob is a literal, so this record must not be released.
  cust_rec in{3, const_cast<char*>("xxxx")};
  std::string doc = pack_array(&kCustDoc, &in, 1);
  EXPECT_EQ(body(doc), "<data><custs><n_cust>1</n_cust><cust><run>4</run><n>3</n></cust></custs></data>");
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kCustDoc, doc, &out, &n), 0);
  EXPECT_STREQ(static_cast<cust_rec*>(out)->blob, "xxxx");
  rec_release(&kCustDoc, out, n);
  // The custom part is read, then a required row fails.
  EXPECT_EQ(unpack(&kCustDoc, "<data><custs><n_cust>1</n_cust><cust><run>4</run></cust></custs></data>", &out, &n), -6);
}

// Every allocation of an unpack fails in turn, over documents that use each
// kind of row: the result is -4 with nothing handed over, never a leak or a
// double release, until the unpack succeeds.
unsigned long g_fail_at = 0;
// The hook is asked before an allocation with its running number, and returning false makes that
// one fail. All the others pass, so an error path that allocates again is not stopped a second
// time.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

// The texts are packed first and the input records released before any hook is set, so the failing
// allocations are those of the reader. cust, text, head and kv hold literals and stay on the
// stack, hence no release for them.
TEST(RecRows, AllocationFailureAtEveryStepOfEveryKind) {
  int nv = 0;
  var_rec* vars = make_vars(&nv);
  rep_rec* rep = make_rep();
  auto* host = static_cast<host_rec*>(rec_calloc(1, sizeof(host_rec)));
  host->n_from = 2;
  host->from = leaves(2);
  host->n_exact = 1;
  host->exact = leaves(1);
  host->chain = new_rec<leaf_rec>();
  host->keylen = 2;
  host->key = make_buf(2);
  cust_rec cust{1, const_cast<char*>("xx")};
  text_rec text{const_cast<char*>("a"), const_cast<char*>("b"), 1, 1};
  kv_head head{1, 1, const_cast<char*>("note")};
  kv_rec kv{1, "a", nullptr};
  RecDocSpec kv_spec{.collection = "kvs", .item = "kv", .count_name = "n_kv", .rows = &kKvTable, .head = &kKvHead};

  struct Doc {
    const RecDocSpec* spec;
    std::string text;
    bool one;
  } docs[] = {
      {&kVarDoc, pack_array(&kVarDoc, vars, nv, 1), false}, {&kRepDoc, pack_array(&kRepDoc, rep, 1), false},
      {&kHostDoc, pack_array(&kHostDoc, host, 1), false},   {&kCustDoc, pack_array(&kCustDoc, &cust, 1), false},
      {&kTextDoc, pack_one(&kTextDoc, &text), true},        {&kv_spec, pack_array(&kv_spec, &kv, 1, 0, &head), false},
  };
  rec_release(&kVarDoc, vars, nv);
  rec_release(&kRepDoc, rep, 1);
  rec_release(&kHostDoc, host, 1);

  for (const Doc& d : docs) {
    int failures = 0;
    // There is no upper bound: the loop raises the failing number until it lies beyond the last
    // allocation and the read succeeds. A document that needs five allocations fails five times
    // and passes on the sixth round.
    for (g_fail_at = 1;; g_fail_at++) {
      void* out = reinterpret_cast<void*>(1);
      int n = -1;
      text_rec one{};
      kv_head h{};
      // The hook is in place only for the call under test. It is removed before the checks and
      // releases, which must run with the normal allocator.
      rec_set_alloc_hook(fail_nth);
      int rc = d.one ? rec_unpack_one(d.spec, d.text.c_str(), static_cast<int>(d.text.size()), &one)
                     : rec_unpack(d.spec, d.text.c_str(), static_cast<int>(d.text.size()), &out, &n,
                                  d.spec->head != nullptr ? &h : nullptr);
      rec_set_alloc_hook(nullptr);
      if (rc == 0) {
        if (d.one) {
          rec_release_fields(d.spec->rows, &one);
        } else {
          // The head is released for each list document, also for those without one; there `h` is
          // still zero and nothing is freed.
          rec_release(d.spec, out, n);
          rec_release_fields(&kKvHead, &h);
        }
        break;
      }
      EXPECT_EQ(rc, -4) << d.text << " allocation " << g_fail_at;
      if (!d.one) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(h.note, nullptr);
      } else {
        EXPECT_EQ(one.must, nullptr);
      }
      failures++;
    }
    // Without this check a hook that was never called would let the loop end on its first round
    // and the test would pass without having failed an allocation.
    EXPECT_GT(failures, 0) << d.text;
  }
}

}  // namespace

namespace {

// Judged early, a dropped record has nothing more read: its other rows may
// be missing or broken, and nothing is allocated for it.
TEST(RecRows, EarlyDropsReadNothingMore) {
  struct early_rec {
    vku8 type;
    char* note;
    vku32 must;
  };
  // RF_FIRST on the type is what makes the early decision possible: `keep` runs when only that row
  // has been read and may look at no other member.
  static constexpr RecField rows[] = {
      RF_NUM(early_rec, type, "type", RF_REQ | RF_FIRST, 0),
      RF_STR(early_rec, note, "note", 0),
      RF_NUM(early_rec, must, "must", RF_REQ, 0),
  };
  static constexpr RecTable table = REC_TABLE(early_rec, rows);
  auto keep = [](const void* r) { return static_cast<const early_rec*>(r)->type != 16; };
  RecDocSpec early{
      .collection = "es", .item = "e", .count_name = "n_e", .rows = &table, .flags = RD_KEEP_EARLY, .keep = keep};
  // The same spec without RD_KEEP_EARLY, for comparison: the record is then read in full before
  // `keep` sees it.
  RecDocSpec late = early;
  late.flags = 0;
  // The middle record has type 16 and lacks the required <must>. Judged early, it is dropped
  // before that matters and two records remain; judged late, the missing element fails the whole
  // document with -6.
  const std::string doc =
      "<data><es><n_e>3</n_e><e><type>1</type><note>a</note><must>1</must></e><e><type>16</type><note>b</note></e>"
      "<e><type>2</type><must>2</must></e></es></data>";
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&early, doc, &out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(static_cast<early_rec*>(out)[1].type, 2);
  EXPECT_EQ(static_cast<early_rec*>(out)[1].note, nullptr);
  rec_release(&early, out, n);
  EXPECT_EQ(unpack(&late, doc, &out, &n), -6);
}

}  // namespace

namespace {

// A flag bit carried alone, and a record held by value taken from a nested
// document of a linked list: its first record, unlinked from the rest.
TEST(RecRows, FlagBitsAndRecordsHeldByValue) {
  struct holder {
    vku8 flags;
    leaf_rec first;
  };
  static constexpr RecEmbedSpec by_value = REC_EMBED_ONE_SPEC(kLeafList, 0);
  // Two rows share the member flags, each carrying one bit of it: the element <second> stands for
  // bit 2 and the attribute low for bit 1. The defaults are per bit as well.
  static const RecField rows[] = {
      RF_BIT(RF_NUM(holder, flags, "second", 0, 1), 2),
      RF_BIT(RF_NUM(holder, flags, "@low", 0, 0), 1),
      RF_EMBED_ONE(holder, first, "first", 0, by_value),
  };
  static const RecTable table = REC_TABLE(holder, rows);
  RecDocSpec spec{.collection = "h", .rows = &table};
  // 0xF3 has bits 1 and 2 set along with four higher ones. Both rows write 1, and since no row
  // carries the higher bits, reading gives 1 + 2 = 3.
  holder in{0xF3, {7, nullptr}};
  std::string doc = pack_one(&spec, &in);
  EXPECT_EQ(body(doc),
            "<data><h low=\"1\"><second>1</second><first><xml_version>1.0</xml_version><xml_data><data><leaves>"
            "<leaf><code>7</code></leaf><n_leaf>1</n_leaf></leaves></data></xml_data></first></h></data>");
  holder out{};
  ASSERT_EQ(rec_unpack_one(&spec, doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(out.flags, 3);  // only the two bits the rows carry
  EXPECT_EQ(out.first.code, 7);
  EXPECT_EQ(out.first.next, nullptr);

  // Two records in the nested document: the first is kept, the second freed.
  const char* two =
      "<data><h><first><xml_version>1.0</xml_version><xml_data><data><leaves><leaf><code>1</code></leaf>"
      "<leaf><code>2</code></leaf><n_leaf>2</n_leaf></leaves></data></xml_data></first></h></data>";
  // `out` is read into a second time without a release, which is possible because neither of its
  // members owns memory. The first record comes back with a null link, as the second one it
  // pointed to is gone.
  ASSERT_EQ(rec_unpack_one(&spec, two, static_cast<int>(std::strlen(two)), &out), 0);
  EXPECT_EQ(out.flags, 2);  // the missing `second` defaults to set, `low` to clear
  EXPECT_EQ(out.first.code, 1);
  EXPECT_EQ(out.first.next, nullptr);
  rec_release_fields(&table, &out);
}

}  // namespace

namespace {

// Counts trusted up to the items present, items and elements that fail
// dropped, and a document whose items are required.
struct lenient_leaf {
  // word_len has no element of its own: RF_LENGTH_IN fills it from the text that was read and
  // clears it when the text is released.
  lenient_leaf* next;
  char* word;
  vki32 word_len;
  vku8 flag;
};
struct lenient_rec {
  lenient_rec* next;
  vku16 id;
  lenient_leaf* leaves;
};
constexpr RecField kLenientLeafRows[] = {
    RF_LENGTH_IN(lenient_leaf, word_len, RF_STR(lenient_leaf, word, "word", RF_REQ)),
    RF_NUM(lenient_leaf, flag, "flag", RF_REQ, 0),
};
constexpr RecTable kLenientLeaf = REC_TABLE(lenient_leaf, kLenientLeafRows);
// up_to_present lowers a count that is too high to the leaves that are there, and drop_bad leaves
// out a leaf whose rows fail instead of failing the record.
constexpr RecRepeatSpec kLenientLeaves{.elem = &kLenientLeaf,
                                       .store = RS_LIST,
                                       .count_name = "n_leaf",
                                       .count_after = true,
                                       .next_off = offsetof(lenient_leaf, next),
                                       .up_to_present = true,
                                       .drop_bad = true};
constexpr RecField kLenientRows[] = {
    RF_NUM(lenient_rec, id, "id", RF_REQ, 0),
    RF_REPEAT(lenient_rec, leaves, "leaf", 0, kLenientLeaves),
};
constexpr RecTable kLenientTable = REC_TABLE(lenient_rec, kLenientRows);
// The same leniency one level up, for the items of the document, expressed as flags because here
// it is the document's own count and items.
constexpr RecDocSpec kLenientDoc{.collection = "ls",
                                 .item = "l",
                                 .count_name = "n_l",
                                 .count_first = false,
                                 .rows = &kLenientTable,
                                 .link_off = offsetof(lenient_rec, next),
                                 .flags = RD_COUNT_PRESENT | RD_DROP_BAD};

// Turns the nested lists into one string so that a case can state its whole result. A record with
// id 1 and a leaf "ab" gives "1:ab/2,;" and a null list gives the empty string, which is also what
// a failed read shows.
std::string lenient_shape(const void* out) {
  std::string s;
  for (auto* r = static_cast<const lenient_rec*>(out); r != nullptr; r = r->next) {
    s += std::to_string(r->id) + ":";
    for (const lenient_leaf* l = r->leaves; l != nullptr; l = l->next)
      s += std::string(l->word != nullptr ? l->word : "") + "/" + std::to_string(l->word_len) + ",";
    s += ";";
  }
  return s;
}

TEST(RecRows, CountsUpToThePresentAndBadItemsDropped) {
  auto doc = [](const std::string& items, const std::string& count) {
    return "<data><ls>" + items + count + "</ls></data>";
  };
  // A null argument leaves the element out, while "" writes it empty. The difference matters here:
  // an empty required <word> is accepted, a missing one is not.
  auto leaf = [](const char* w, const char* flag) {
    return std::string("<leaf>") + (w != nullptr ? "<word>" + std::string(w) + "</word>" : "") +
           (flag != nullptr ? "<flag>" + std::string(flag) + "</flag>" : "") + "</leaf>";
  };
  // In the first case four leaves stand under a count of 9. "x" lacks its flag and the last leaf
  // its word, so both are dropped; the empty word stays, as "/0". The <l/> without an id is
  // dropped too. The count of 2000000000 must not lead to an allocation of that size, and the
  // three items present set the limit. A count below the items, as in the second case, does cut
  // them.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {doc("<l><id>1</id>" + leaf("ab", "1") + leaf("x", nullptr) + leaf("", "1") + leaf(nullptr, "1") +
               "<n_leaf>9</n_leaf></l><l/><l><id>3</id></l>",
           "<n_l>2000000000</n_l>"),
       0, "1:ab/2,/0,;3:;"},
      {doc("<l><id>1</id></l><l><id>2</id></l>", "<n_l>1</n_l>"), 0, "1:;"},
      {doc("", "<n_l>5</n_l>"), 0, ""},
      {doc("", ""), 0, ""},  // no items: the missing count does not matter
      {doc("<l><id>1</id></l>", ""), -5, ""},
      {doc("<l><id>1</id></l>", "<n_l>-2</n_l>"), -2, ""},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    int n = 0;
    EXPECT_EQ(unpack(&kLenientDoc, c.doc, &out, &n), c.rc) << c.doc;
    EXPECT_EQ(lenient_shape(out), c.shape) << c.doc;
    rec_release(&kLenientDoc, out, n);
  }
  // The length member is cleared with its text.
  lenient_leaf l{nullptr, rec_strdup("abc"), 3, 0};
  // The text comes from rec_strdup because the release frees it. A length left at 3 beside a null
  // pointer would mislead whoever reads the record next.
  rec_release_fields(&kLenientLeaf, &l);
  EXPECT_EQ(l.word, nullptr);
  EXPECT_EQ(l.word_len, 0);

  // Running out of memory is not a bad item: the document fails whole.
  const std::string two =
      doc("<l><id>1</id>" + leaf("ab", "1") + "<n_leaf>1</n_leaf></l><l><id>2</id></l>", "<n_l>2</n_l>");
  int failures = 0;
  // drop_bad and RD_DROP_BAD must not hide an allocation failure. If they did, a round would
  // return 0 with a shorter list, and the shape check on success would catch it.
  for (g_fail_at = 1;; g_fail_at++) {
    void* out = reinterpret_cast<void*>(1);
    int n = -1;
    rec_set_alloc_hook(fail_nth);
    int rc = unpack(&kLenientDoc, two, &out, &n);
    rec_set_alloc_hook(nullptr);
    if (rc == 0) {
      EXPECT_EQ(lenient_shape(out), "1:ab/2,;2:;");
      rec_release(&kLenientDoc, out, n);
      break;
    }
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(out, nullptr);
    failures++;
  }
  EXPECT_EQ(failures, 4);  // the two items, the leaf and its text

  // A document whose items are required fails without any.
  RecDocSpec required{.collection = "ls",
                      .item = "l",
                      .rows = &kLenientTable,
                      .link_off = offsetof(lenient_rec, next),
                      .flags = RD_NO_COUNT | RD_ITEMS_REQUIRED};
  void* out = nullptr;
  int n = 0;
  // An empty collection fails with -5 although the spec has no count: RD_ITEMS_REQUIRED looks at
  // the items alone.
  EXPECT_EQ(unpack(&required, "<data><ls/></data>", &out, &n), -5);
  EXPECT_EQ(unpack(&required, "<data><ls><l><id>4</id></l></ls></data>", &out, &n), 0);
  EXPECT_EQ(lenient_shape(out), "4:;");
  rec_release(&required, out, n);
}

// A UUID in its text form and a set of numbered bits as one element each.
struct uuid_rec {
  // The two views cover the same 16 bytes: 4 + 2 + 2 + 8. The text form is written from the number
  // fields, so it does not depend on the byte order of the machine in memory.
  union {
    vku8 data[16];
    struct {
      vku32 low;
      vku16 mid;
      vku16 high;
      vku8 rest[8];
    } f;
  } id;
  // Sits directly behind the 16 bytes, so a UUID that was stored too long would change it.
  vku8 after;
  cat256_t set;
};
// Each set bit becomes one <bit> element that holds its number in <n>, and <n_bits> follows them
// with how many there are.
constexpr RecBitSetSpec kSetBits{.value_name = "n", .count_name = "n_bits"};
constexpr RecField kUuidRows[] = {
    RF_UUID(uuid_rec, id, "id", RF_REQ),
    RF_NUM(uuid_rec, after, "after", 0, 0),
    RF_BITSET(uuid_rec, set, "bit", 0, kSetBits),
};
constexpr RecTable kUuidTable = REC_TABLE(uuid_rec, kUuidRows);
constexpr RecDocSpec kUuidDoc{.collection = "us", .item = "u", .count_name = "n_u", .rows = &kUuidTable};

TEST(RecRows, UuidTextAndBitSets) {
  uuid_rec in;
  std::memset(&in, 0, sizeof in);  // padding too: the record is compared whole
  in.id.f.low = 0x01234567;
  in.id.f.mid = 0x89ab;
  in.id.f.high = 0xcdef;
  const vku8 rest[8] = {0xf0, 0x0f, 0, 1, 2, 3, 0xfe, 0xff};
  std::memcpy(in.id.f.rest, rest, 8);
  in.after = 9;
  // Numbers start at 1 and run through 32-bit words: bit 0 of word 0 is 1, bit 31 of word 0 is 32,
  // and bit 31 of word 7 is 7 x 32 + 31 + 1 = 256, the last one.
  in.set.bits[0] = 0x80000001u;
  in.set.bits[7] = 0x80000000u;
  std::string doc = pack_array(&kUuidDoc, &in, 1);
  expect_xmllint_ok(doc);
  EXPECT_NE(doc.find("<id>01234567-89ab-cdef-f00f-00010203feff</id>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<bit><n>1</n></bit><bit><n>32</n></bit><bit><n>256</n></bit><n_bits>3</n_bits>"),
            std::string::npos)
      << doc;
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kUuidDoc, doc, &out, &n), 0);
  ASSERT_EQ(n, 1);
  // The comparison covers the padding as well. It can hold only because the reader's memory starts
  // out zeroed, as `in` did through the memset.
  EXPECT_EQ(std::memcmp(out, &in, sizeof in), 0);
  EXPECT_EQ(pack_array(&kUuidDoc, static_cast<uuid_rec*>(out), 1), doc);
  rec_release(&kUuidDoc, out, n);

  auto one = [](const std::string& id) {
    return "<data><us><n_u>1</n_u><u><id>" + id + "</id><after>7</after></u></us></data>";
  };
  // The first id is one pair short and the second has no dashes; both get the UUID's own result,
  // as does an empty text. Leading zeros may be left out in the first three groups, so "1-2-3-..."
  // is accepted, and upper-case digits are read too.
  struct Case {
    std::string id;
    int rc;
  } cases[] = {
      {"01234567-89ab-cdef-f00f-00010203fe", kRecBadUuid},  // ten numbers
      {"0123456789abcdef", kRecBadUuid},
      {"", kRecBadUuid},
      {"1-2-3-0405-060708090a0b", 0},  // each number up to its width
      {"01234567-89AB-CDEF-F00F-00010203FEFF", 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(unpack(&kUuidDoc, one(c.id), &out, &n), c.rc) << c.id;
    if (c.rc == 0) {
      EXPECT_EQ(static_cast<uuid_rec*>(out)->after, 7) << c.id;
    }
    rec_release(&kUuidDoc, out, n);
  }
  // A missing element is not a bad UUID: it gives -6 like any other required row in an item.
  EXPECT_EQ(unpack(&kUuidDoc, "<data><us><n_u>1</n_u><u/></us></data>", &out, &n), -6);
}

}  // namespace

namespace {

// ---- one record held by value, embedded as its own document

struct agent_rec {
  // Owns no memory, so holding it by value inside holder_rec needs no release of its own.
  char name[8];
  vku8 kind;
};
struct holder_rec {
  vku16 id;
  agent_rec agent;
};
constexpr RecField kAgentRows[] = {
    RF_TEXT(agent_rec, name, "name", RF_REQ),
    RF_NUM(agent_rec, kind, "kind", RF_REQ, 0),
};
constexpr RecTable kAgentTable = REC_TABLE(agent_rec, kAgentRows);
// Ignores the flag argument, so an agent without a name is left out of the document under any
// flag.
bool named_agent(const void* r, int) { return static_cast<const agent_rec*>(r)->name[0] != '\0'; }
// The collection form, with a count and a filter. kAgentOneDoc below describes the same record as
// a one-record document, without either.
const RecDocSpec kAgentsDoc{.collection = "agents",
                            .item = "agent",
                            .count_name = "n_agent",
                            .rows = &kAgentTable,
                            .write_filter = named_agent};
const RecDocSpec kAgentOneDoc{.collection = "agent", .rows = &kAgentTable};

// The embed spec needs the address of its document at compile time, so the document is a template
// argument and each instance gets its own set of static tables. The argument must be an object
// with static storage, as both specs above are.
template <const RecDocSpec* D>
struct holder_doc {
  static constexpr RecEmbedSpec embed = REC_EMBED_ONE_SPEC(*D, 0);
  static constexpr RecField rows[] = {
      RF_NUM(holder_rec, id, "id", RF_REQ, 0),
      RF_EMBED_ONE(holder_rec, agent, "agent", 0, embed),
  };
  static constexpr RecTable table = REC_TABLE(holder_rec, rows);
  static inline const RecDocSpec doc{.collection = "hs", .item = "h", .count_name = "n_h", .rows = &table};
};

// By value in either form of embedded document: the member comes back as it
// was; a collection that its filter leaves empty reads back as a zero
// member; only the first of several embedded records is kept (LSan sees the
// others released).
TEST(RecRows, OneRecordEmbeddedByValue) {
  for (const RecDocSpec* spec : {&holder_doc<&kAgentsDoc>::doc, &holder_doc<&kAgentOneDoc>::doc}) {
    // The second agent has no name. In the collection form the filter removes it and an empty
    // collection is embedded; in the one-record form it is written with an empty name. Both read
    // back as a zero agent.
    holder_rec in[2] = {{7, {"av", 3}}, {8, {"", 0}}};
    std::string doc = pack_array(spec, in, 2);
    expect_xmllint_ok(doc);
    void* out = nullptr;
    int n = 0;
    ASSERT_EQ(unpack(spec, doc, &out, &n), 0) << doc;
    ASSERT_EQ(n, 2);
    auto* h = static_cast<holder_rec*>(out);
    EXPECT_STREQ(h[0].agent.name, "av");
    EXPECT_EQ(h[0].agent.kind, 3);
    EXPECT_EQ(h[1].agent.kind, 0);
    EXPECT_EQ(pack_array(spec, h, n), doc);
    rec_release(spec, out, n);
  }
  const RecDocSpec* spec = &holder_doc<&kAgentsDoc>::doc;
  const std::string two =
      "<data><hs><n_h>1</n_h><h><id>1</id><agent><xml_version>1.0</xml_version><xml_data><data><agents>"
      "<n_agent>2</n_agent><agent><name>a</name><kind>1</kind></agent><agent><name>b</name><kind>2</kind></agent>"
      "</agents></data></xml_data></agent></h></hs></data>";
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(spec, two, &out, &n), 0);
  EXPECT_STREQ(static_cast<holder_rec*>(out)->agent.name, "a");
  rec_release(spec, out, n);
  std::string broken = two;
  // Cuts the 14 characters of the first <kind> element, so the first embedded agent lacks a
  // required row. The failure inside the nested document comes out as the outer read's result, -6.
  broken.replace(broken.find("<kind>1</kind>"), 14, "");
  EXPECT_EQ(unpack(spec, broken, &out, &n), -6);
  EXPECT_EQ(out, nullptr);
}

// ---- a fixed array written slot by slot, in use or not

TEST(RecRows, FixedArrayWritesEverySlot) {
  struct slot {
    vku8 on;
    vku16 port;
  };
  struct slots_rec {
    slot s[4];
  };
  // port is required, and that is why unused slots matter: with all_slots they are written with
  // their zeros, so the elements keep their positions and slot 2 is read back into slot 2.
  static constexpr RecField elem_rows[] = {RF_NUM(slot, on, "on", 0, 0), RF_NUM(slot, port, "port", RF_REQ, 0)};
  static constexpr RecTable elem = REC_TABLE(slot, elem_rows);
  static constexpr RecRepeatSpec every{.elem = &elem, .store = RS_FIXED, .max = 4, .all_slots = true};
  static constexpr RecField rows[] = {RF_REPEAT(slots_rec, s, "ss/s", 0, every)};
  static constexpr RecTable table = REC_TABLE(slots_rec, rows);
  const RecDocSpec one{.collection = "x", .rows = &table};
  slots_rec in{};
  in.s[2] = {1, 25};
  std::string doc = pack_one(&one, &in);
  EXPECT_NE(doc.find("<ss><s><on>0</on><port>0</port></s><s><on>0</on><port>0</port></s><s><on>1</on><port>25</port>"),
            std::string::npos)
      << doc;
  slots_rec out{};
  ASSERT_EQ(rec_unpack_one(&one, doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(out.s[2].on, 1);
  EXPECT_EQ(out.s[2].port, 25);
  EXPECT_EQ(out.s[3].port, 0);
  // Fewer elements leave the rest zero; more are ignored.
  std::string six = "<data><x><ss>";
  // Ports 1 to 6 for four slots: s[3] must hold 4, and the fifth and sixth elements are ignored
  // without an error.
  for (int i = 1; i <= 6; i++) six += "<s><port>" + std::to_string(i) + "</port></s>";
  six += "</ss></x></data>";
  ASSERT_EQ(rec_unpack_one(&one, six.c_str(), static_cast<int>(six.size()), &out), 0);
  EXPECT_EQ(out.s[3].port, 4);
  const std::string two = "<data><x><ss><s><port>9</port></s><s><port>8</port></s></ss></x></data>";
  // Reads into the record that still holds ports 1 to 4 from the call before. s[2].port must be 0
  // afterwards, so the slots without an element are cleared and not just skipped.
  ASSERT_EQ(rec_unpack_one(&one, two.c_str(), static_cast<int>(two.size()), &out), 0);
  EXPECT_EQ(out.s[1].port, 8);
  EXPECT_EQ(out.s[2].port, 0);
}

// ---- linked lists packed up to the caller's count

struct cnode {
  vku16 v;
  cnode* next;
};
constexpr RecField kCnodeRows[] = {RF_NUM(cnode, v, "v", RF_REQ, 0)};
constexpr RecTable kCnodeTable = REC_TABLE(cnode, kCnodeRows);

TEST(RecRows, ListPackedUpToItsCount) {
  // A linked list normally ends where its links end. RD_LIST_COUNTED makes the caller's count a
  // second limit, and the smaller of the two decides.
  const RecDocSpec counted{.item = "n",
                           .count_name = "n_n",
                           .rows = &kCnodeTable,
                           .link_off = REC_OFF(cnode, next),
                           .flags = RD_NO_COLLECTION | RD_LIST_COUNTED};
  // Declared from the tail to the head, since each node needs the address of the next.
  cnode c3{3, nullptr}, c2{2, &c3}, c1{1, &c2};
  // A count of 5 over three nodes writes 3 in the document, not 5. A count of 0 gives no text at
  // all, which is why the comparison below does not pass an empty text to body().
  struct Case {
    int count;
    const char* body;
  } cases[] = {
      {5, "<data><n_n>3</n_n><n><v>1</v></n><n><v>2</v></n><n><v>3</v></n></data>"},
      {2, "<data><n_n>2</n_n><n><v>1</v></n><n><v>2</v></n></data>"},
      {0, ""},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    int len = 0;
    ASSERT_EQ(rec_pack(&counted, &text, &len, &c1, c.count, nullptr), 0);
    std::string doc = take(text, len);
    EXPECT_EQ(doc.empty() ? doc : body(doc), c.body) << c.count;
  }
}

// ---- the reader's own line when a text does not parse

std::string g_parse_message;
TEST(RecRows, ParseFailureIsReported) {
  // The callback is a plain function pointer, so the lambda can capture nothing and stores the
  // message in a global. The message has to be copied, since it is the parser's text and not the
  // test's.
  RecDocSpec spec{.collection = "c", .rows = &kCnodeTable, .parse_failed = [](const char* m) { g_parse_message = m; }};
  cnode out{};
  const std::string bad = "<data><c><v>1</c></data>";
  EXPECT_EQ(rec_unpack_one(&spec, bad.c_str(), static_cast<int>(bad.size()), &out), -2);
  EXPECT_FALSE(g_parse_message.empty());
  g_parse_message.clear();
  // The same spec becomes a list document by gaining an item and a count, and the bad text is read
  // again: the other entry point must report through the same callback. The message is cleared
  // first so that an old one cannot pass for a new one.
  spec.item = "n";
  spec.count_name = "n_n";
  void* list = nullptr;
  int n = 0;
  EXPECT_EQ(unpack(&spec, bad, &list, &n), -2);
  EXPECT_FALSE(g_parse_message.empty());
}

// ---- an owned record announced by a presence element; ranges; truth values

struct opt_part {
  // The score has a range and a default, and the required `must` makes an incomplete part fail.
  double score;
  char must[8];
};
struct with_opt {
  opt_part* part;
  bool on;
  vki32 pct;
};
constexpr RecField kOptPartRows[] = {
    RF_RANGE(RF_NUM(opt_part, score, "score", 0, 0), 0, 100),
    RF_TEXT(opt_part, must, "must", RF_REQ),
};
constexpr RecTable kOptPart = REC_TABLE(opt_part, kOptPartRows);
// <n_part> says whether the owned record exists, so the writer gives 0 or 1 and the reader looks
// at it before it looks at <part>.
constexpr RecField kWithOptRows[] = {
    RF_PRESENCE(RF_SUBREC(with_opt, part, "part", 0, kOptPart), "n_part"),
    RF_NUM(with_opt, on, "on", 0, 0),
    RF_RANGE(RF_NUM(with_opt, pct, "pct", 0, 50), 0, 100),
};
constexpr RecTable kWithOpt = REC_TABLE(with_opt, kWithOptRows);
const RecDocSpec kWithOptDoc{.collection = "w", .rows = &kWithOpt};

int unpack_w(const std::string& doc, with_opt* out) {
  return rec_unpack_one(&kWithOptDoc, doc.c_str(), static_cast<int>(doc.size()), out);
}

TEST(RecRows, PresenceRangeAndTruth) {
  // Both values lie outside 0 to 100 and are written as their defaults: score 150 as 0 and pct 101
  // as 50. The range is applied on writing as well as on reading.
  opt_part part{150, "m"};
  with_opt in{&part, true, 101};
  std::string doc = pack_one(&kWithOptDoc, &in);
  EXPECT_EQ(body(doc),
            "<data><w><n_part>1</n_part><part><score>0.00000000</score><must>m</must></part><on>1</on><pct>50</pct>"
            "</w></data>");
  with_opt none{nullptr, false, 7};
  EXPECT_EQ(body(pack_one(&kWithOptDoc, &none)), "<data><w><n_part>0</n_part><on>0</on><pct>7</pct></w></data>");

  // Both ends of the range belong to it, so pct 100 stays while -3 becomes 50. on = 256 must read
  // as true: taken as a byte it would be 0. When <n_part> is 0 or missing, a <part> without its
  // required element does no harm, because it is not read; with a presence above 0 the same gap
  // gives -5.
  struct Case {
    const char* doc;
    int rc;
    bool part;
    double score;
    bool on;
    vki32 pct;
  } cases[] = {
      {"<data><w><n_part>1</n_part><part><score>-1</score><must>x</must></part><on>5</on><pct>100</pct></w></data>", 0,
       true, 0, true, 100},
      {"<data><w><n_part>2</n_part><part><score>99.5</score><must>x</must></part><on>256</on><pct>-3</pct></w></data>",
       0, true, 99.5, true, 50},
      {"<data><w><n_part>0</n_part><part><score>1</score></part><on>0</on></w></data>", 0, false, 0, false, 50},
      {"<data><w><part><score>1</score></part></w></data>", 0, false, 0, false, 50},
      {"<data><w><n_part>1</n_part><part><score>1</score></part></w></data>", -5, false, 0, false, 0},
      {"<data><w><n_part>1</n_part></w></data>", -5, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    with_opt out{};
    EXPECT_EQ(unpack_w(c.doc, &out), c.rc) << c.doc;
    // On the failing cases the part has to be null again, even where its score had been read
    // before the missing `must` was found.
    EXPECT_EQ(out.part != nullptr, c.part) << c.doc;
    if (out.part != nullptr) {
      EXPECT_EQ(out.part->score, c.score) << c.doc;
    }
    EXPECT_EQ(out.on, c.on) << c.doc;
    EXPECT_EQ(out.pct, c.pct) << c.doc;
    rec_release_fields(&kWithOpt, &out);
  }
}

// Indented documents: one element per line, the same rows read back.
TEST(RecRows, IndentedDocumentOneElementPerLine) {
  struct ind_rec {
    vki32 a;
    char t[8];
  };
  static constexpr RecField rows[] = {RF_NUM(ind_rec, a, "a", RF_REQ, 0), RF_TEXT(ind_rec, t, "t", RF_REQ)};
  static constexpr RecTable table = REC_TABLE(ind_rec, rows);
  // RD_INDENTED only adds line breaks and spaces between elements. The texts themselves must stay
  // as they are, since added blanks would be read back as part of them.
  RecDocSpec spec{.collection = "c", .item = "i", .count_name = "n_i", .rows = &table, .flags = RD_INDENTED};
  ind_rec recs[2] = {{1, "x"}, {-2, "y&"}};
  std::string doc = pack_array(&spec, recs, 2);
  EXPECT_EQ(body(doc),
            "<data>\n  <c>\n    <n_i>2</n_i>\n    <i>\n      <a>1</a>\n      <t>x</t>\n    </i>\n    <i>\n"
            "      <a>-2</a>\n      <t>y&amp;</t>\n    </i>\n  </c>\n</data>");
  expect_xmllint_ok(doc);
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&spec, doc, &out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(static_cast<ind_rec*>(out)[1].t, "y&");
  rec_release(&spec, out, n);
  // Without an item the same spec describes one record. Its count name is then not used, so no
  // <n_i> is written.
  spec.item = nullptr;
  EXPECT_EQ(body(pack_one(&spec, &recs[0])), "<data>\n  <c>\n    <a>1</a>\n    <t>x</t>\n  </c>\n</data>");
}

// A lenient count never fails the document and never promises more records
// than stand in it.
TEST(RecRows, LenientCountTakesWhatIsThere) {
  struct len_rec {
    vku32 v;
  };
  static constexpr RecField rows[] = {RF_NUM(len_rec, v, "v", 0, 7)};
  static constexpr RecTable table = REC_TABLE(len_rec, rows);
  RecDocSpec spec{.collection = "c", .item = "i", .count_name = "n_i", .rows = &table, .flags = RD_COUNT_LENIENT};
  // A count of 3 over two items gives 2, and a count of 1 over two gives 1. Anything that is not a
  // usable number, and a missing count, gives no records even where items stand. `last` is 7 in
  // the first case because the second item is empty and takes the row's default.
  struct Case {
    const char* doc;
    int n;
    vku32 last;
  } cases[] = {
      {"<data><c><n_i>3</n_i><i><v>1</v></i><i/></c></data>", 2, 7},
      {"<data><c><n_i>1</n_i><i><v>1</v></i><i><v>2</v></i></c></data>", 1, 1},
      {"<data><c><i><v>1</v></i></c></data>", 0, 0},
      {"<data><c><n_i>x</n_i><i><v>1</v></i></c></data>", 0, 0},
      {"<data><c><n_i>-1</n_i><i><v>1</v></i></c></data>", 0, 0},
      {"<data><c><n_i>99999999999</n_i></c></data>", 0, 0},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    int n = -1;
    ASSERT_EQ(unpack(&spec, c.doc, &out, &n), 0) << c.doc;
    ASSERT_EQ(n, c.n) << c.doc;
    if (n > 0) {
      EXPECT_EQ(static_cast<len_rec*>(out)[n - 1].v, c.last) << c.doc;
    }
    rec_release(&spec, out, n);
  }
}

// A missing element takes the default; one present but unreadable fails
// (RF_BAD_FAILS) or keeps the member's value (RF_BAD_LEAVES).
TEST(RecRows, MissingAndBadElementsApart) {
  struct bad_rec {
    char t[8];
    vki32 keep;
    vku8 block[4];
  };
  // RF_BAD_LEAVES and the default do not mix: 9 and 0xFF are used only when the element is
  // missing. An element that is present but broken leaves what the record held.
  static constexpr RecField rows[] = {
      RF_TEXT(bad_rec, t, "t", RF_BAD_FAILS),
      RF_NUM(bad_rec, keep, "keep", RF_BAD_LEAVES, 9),
      RF_BLOCK(bad_rec, block, "block", RF_BAD_LEAVES, 0xFF),
  };
  static constexpr RecTable table = REC_TABLE(bad_rec, rows);
  RecDocSpec spec{.collection = "c", .rows = &table};
  // The records start out zeroed, so "left as it was" shows as 0 in the second case. &#x100; is a
  // valid character but lies outside Latin-1, and the text row that must not be bad fails with
  // -10.
  struct Case {
    const char* doc;
    int rc;
    vki32 keep;
    vku8 block0;
  } cases[] = {
      {"<data><c/></data>", 0, 9, 0xFF},
      {"<data><c><keep>x</keep><block>*</block></c></data>", 0, 0, 0},
      {"<data><c><t>&#x100;</t></c></data>", -10, 0, 0},
  };
  for (const Case& c : cases) {
    bad_rec r{};
    ASSERT_EQ(rec_unpack_one(&spec, c.doc, static_cast<int>(std::strlen(c.doc)), &r), c.rc) << c.doc;
    EXPECT_EQ(r.keep, c.keep) << c.doc;
    EXPECT_EQ(r.block[0], c.block0) << c.doc;
  }
}

// A list read to its head comes out reversed, drops elements its `keep`
// refuses, and reports a short document with the code the table names; a
// count above `max` fails when the table says so.
TEST(RecRows, RepeatPrependShortCodeAndMax) {
  struct node {
    vku32 v;
    node* next;
  };
  struct holder {
    vku32 n;
    node* head;
  };
  static constexpr RecField node_rows[] = {RF_NUM(node, v, "v", 0, 0)};
  static constexpr RecTable node_table = REC_TABLE(node, node_rows);
  // `max` limits the elements, `short_rc` replaces the usual result for too few of them, and
  // over_max_fails turns a count above 3 into an error instead of a cut. `keep` is a lambda
  // without captures, so it can stand in a constexpr spec as a function pointer.
  static constexpr RecRepeatSpec nodes{.elem = &node_table,
                                       .store = RS_LIST,
                                       .max = 3,
                                       .count_name = "n",
                                       .count_off = REC_OFF(holder, n),
                                       .count_kind = REC_KIND(holder, n),
                                       .next_off = REC_OFF(node, next),
                                       .keep = [](const void* e) { return static_cast<const node*>(e)->v != 0; },
                                       .prepend = true,
                                       .short_rc = -1,
                                       .over_max_fails = true};
  static constexpr RecField rows[] = {RF_REPEAT(holder, head, "e", 0, nodes)};
  static constexpr RecTable table = REC_TABLE(holder, rows);
  RecDocSpec spec{.collection = "c", .rows = &table};
  auto read = [&](const char* doc, holder* h) {
    return rec_unpack_one(&spec, doc, static_cast<int>(std::strlen(doc)), h);
  };
  holder h{};
  // The document holds 1, 0, 2. The 0 is refused, and since each element goes in front of the
  // last, the list reads 2, 1. The member n is lowered to the two that were kept.
  ASSERT_EQ(read("<data><c><n>3</n><e><v>1</v></e><e><v>0</v></e><e><v>2</v></e></c></data>", &h), 0);
  ASSERT_EQ(h.n, 2u);
  EXPECT_EQ(h.head->v, 2u);
  EXPECT_EQ(h.head->next->v, 1u);
  EXPECT_EQ(h.head->next->next, nullptr);
  // Written from the head, then read to the head: the original order again.
  std::string doc = pack_one(&spec, &h);
  rec_release_fields(&table, &h);
  ASSERT_EQ(read(doc.c_str(), &h), 0);
  EXPECT_EQ(h.head->v, 1u);
  rec_release_fields(&table, &h);
  // One element under a count of 2 gives the table's own -1, and four elements give -2 because the
  // count exceeds 3. In both cases the list must be empty afterwards, including the node already
  // read for the first.
  EXPECT_EQ(read("<data><c><n>2</n><e><v>1</v></e></c></data>", &h), -1);
  EXPECT_EQ(h.head, nullptr);
  EXPECT_EQ(read("<data><c><n>4</n><e/><e/><e/><e/></c></data>", &h), -2);
  EXPECT_EQ(h.head, nullptr);
}

}  // namespace

namespace {

// Name lists as one element per name (with an older name written beside and
// read in its place), lists read in reverse, collection values read at count
// 0, and records whose documents give their own results.
TEST(RecRows, ItemNameListsReversedListsAndOwnResults) {
  struct named {
    named* next;
    char* names;
    vku8 len;
    vku8 bytes[4];
  };
  struct serial_head {
    vki32 last;
  };
  // The names go out one element each, with room for 4 bytes, so "abcdef" is cut to "abc".
  // RL_ALT_TWIN repeats each of them under the older name, and both forms get a count after the
  // names: n_names and n_old.
  static constexpr RecListSpec names_spec{"n_names", RL_ITEMS | RL_SIZE_AFTER | RL_ALT_TWIN, "name", 4, "n_old"};
  static constexpr RecBytesSpec bytes_spec = REC_BYTES_SPEC(named, len, "len");
  // len is written by its own row but not read by it; the bytes row sets it on reading, from the
  // data it has actually stored.
  static constexpr RecField rows[] = {
      RF_ALT(RF_ENTLIST(named, names, "nm", 0, names_spec), "old"),
      RF_NUM(named, len, "len", RF_NO_READ, 0),
      RF_BYTES_FIXED(named, bytes, "bytes", RF_REQ, bytes_spec),
  };
  static constexpr RecTable table = REC_TABLE(named, rows);
  static constexpr RecField head_rows[] = {RF_NUM(serial_head, last, "last", 0, 0)};
  static constexpr RecTable head_table = REC_TABLE(serial_head, head_rows);
  const RecDocSpec spec{.collection = "ns",
                        .item = "n",
                        .count_name = "n_n",
                        .count_first = false,
                        .rows = &table,
                        .link_off = offsetof(named, next),
                        .head = &head_table,
                        .flags = RD_HEAD_ALWAYS | RD_PREPEND | RD_EMPTY_DOC};
  auto* a = static_cast<named*>(rec_calloc(1, sizeof(named)));
  a->names = make_list({"abcdef", "x"});
  a->len = 9;  // more than the array: only its 4 bytes go out
  std::memcpy(a->bytes, "wxyz", 4);
  a->next = static_cast<named*>(rec_calloc(1, sizeof(named)));
  serial_head h{5};
  // The count passed is 0 and still two records are written: this is a linked list without
  // RD_LIST_COUNTED, so its links alone decide. rec_release follows the links in the same way.
  std::string doc = pack_array(&spec, a, 0, 0, &h);
  rec_release(&spec, a, 0);
  expect_xmllint_ok(doc);
  EXPECT_NE(doc.find("<nm><name>abc</name></nm><old><name>abc</name></old><nm><name>x</name></nm><old><name>x</name>"
                     "</old><n_names>2</n_names><n_old>2</n_old><len>9</len><bytes>d3h5eg==</bytes>"),
            std::string::npos)
      << doc;
  void* out = nullptr;
  int n = 0;
  serial_head back{};
  ASSERT_EQ(unpack(&spec, doc, &out, &n, &back), 0);
  auto* first = static_cast<named*>(out);
  // RD_PREPEND reverses the records, so the zeroed second one comes first. Its names pointer was
  // null when written, yet reading gives an allocated list that holds only the ending NUL.
  EXPECT_EQ(first->names[0], '\0');  // the second record first, its list empty but present
  ASSERT_NE(first->next, nullptr);
  EXPECT_STREQ(first->next->names, "abc");
  // The list is names packed one after the other, each with its NUL: "abc" takes 4 bytes, so "x"
  // starts at offset 4.
  EXPECT_STREQ(first->next->names + 4, "x");
  // 9 was written, but the array holds 4 bytes and 4 were read. The member ends up describing the
  // data, not the number in the document.
  EXPECT_EQ(first->next->len, 4);
  rec_release(&spec, out, n);

  const std::string older =
      "<data><ns><last>8</last><n><old><name>q</name></old><n_old>1</n_old><len>0</len></n>"
      "<n_n>1</n_n></ns></data>";
  // Only the older <old> elements and their count are present, and they are read in place of the
  // missing new ones. With a length of 0 the required bytes may be missing.
  ASSERT_EQ(unpack(&spec, older, &out, &n, &back), 0);
  EXPECT_STREQ(static_cast<named*>(out)->names, "q");
  rec_release(&spec, out, n);
  // Cleared first, so that the 8 can only come from this call. RD_HEAD_ALWAYS is what reads the
  // head when the count is 0.
  back.last = 0;
  ASSERT_EQ(unpack(&spec, "<data><ns><last>8</last><n_n>0</n_n></ns></data>", &out, &n, &back), 0);
  EXPECT_EQ(back.last, 8);
  // "YQ==" decodes to a single byte while the length says 3, and a required row fails on that with
  // -2.
  EXPECT_EQ(unpack(&spec, "<data><ns><n><len>3</len><bytes>YQ==</bytes></n><n_n>1</n_n></ns></data>", &out, &n), -2);

  RecDocSpec own = spec;
  // Replaces the flags of the copied spec instead of adding to them. Empty input then fails, a
  // negative count reads as no records, and a count that is not a number gives count_rc, here -1.
  own.flags = RD_NO_EMPTY_INPUT | RD_NEG_COUNT_EMPTY;
  own.count_rc = -1;
  EXPECT_EQ(unpack(&own, "", &out, &n), -2);
  EXPECT_EQ(unpack(&own, "<data><ns><n_n>-3</n_n></ns></data>", &out, &n), 0);
  EXPECT_EQ(unpack(&own, "<data><ns><n_n>z</n_n></ns></data>", &out, &n), -1);
}

// One record held in place, embedded as a document of its own; a one-record
// document whose `keep` refuses the record reads as zero; a missing record
// packs as the bare collection; empty texts left out.
TEST(RecRows, RecordEmbeddedInPlaceKeepAndBareDocuments) {
  struct inner {
    char name[8];
    vki32 v;
  };
  struct outer {
    vki16 on;
    inner in;
    char note[8];
  };
  static constexpr RecField inner_rows[] = {RF_TEXT(inner, name, "name", RF_REQ), RF_NUM(inner, v, "v", 0, 0)};
  static constexpr RecTable inner_table = REC_TABLE(inner, inner_rows);
  static const RecDocSpec inner_doc{.collection = "ins", .item = "in", .count_name = "n_in", .rows = &inner_table};
  static constexpr RecEmbedSpec embed = REC_EMBED_ONE_SPEC(inner_doc, 0);
  // RF_OMIT_EMPTY leaves <note> out when the text is empty, whereas the required name inside the
  // embedded record would be written even then.
  static constexpr RecField rows[] = {
      RF_NUM(outer, on, "on", 0, 0),
      RF_EMBED_ONE(outer, in, "in", 0, embed),
      RF_TEXT(outer, note, "note", RF_OMIT_EMPTY),
  };
  static constexpr RecTable table = REC_TABLE(outer, rows);
  const RecDocSpec spec{
      .collection = "o", .rows = &table, .flags = RD_EMPTY_DOC | RD_EMPTY_BARE, .keep = [](const void* r) {
        // The decision uses a member of the embedded record, so `keep` has to run after all rows
        // of the outer one have been read.
        return static_cast<const outer*>(r)->in.name[0] != '\0';
      }};
  outer o{1, {"agent", 3}, ""};
  std::string doc = pack_one(&spec, &o);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc),
            "<data><o><on>1</on><in><xml_version>1.0</xml_version><xml_data><data><ins><n_in>1</n_in><in><name>agent"
            "</name><v>3</v></in></ins></data></xml_data></in></o></data>");
  outer back{};
  ASSERT_EQ(rec_unpack_one(&spec, doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_STREQ(back.in.name, "agent");
  EXPECT_EQ(back.in.v, 3);
  // Without <in> the inner record stays zero, its name is empty and `keep` refuses the whole. `on`
  // and `note`, which stand in the document, must be cleared with it, along with the values left
  // from the read before.
  const std::string none = "<data><o><on>1</on><note>n</note></o></data>";
  ASSERT_EQ(rec_unpack_one(&spec, none.c_str(), static_cast<int>(none.size()), &back), 0);
  EXPECT_EQ(back.on, 0);  // refused whole
  EXPECT_STREQ(back.note, "");
  // RD_EMPTY_BARE changes what RD_EMPTY_DOC gives for a missing record: only the collection
  // element, without rows.
  EXPECT_EQ(body(pack_one<outer>(&spec, nullptr)), "<data><o/></data>");
  void* fresh = reinterpret_cast<void*>(1);
  EXPECT_EQ(rec_unpack_one_new(&spec, nullptr, 0, &fresh), 0);
  EXPECT_EQ(fresh, nullptr);
  ASSERT_EQ(rec_unpack_one_new(&spec, doc.c_str(), static_cast<int>(doc.size()), &fresh), 0);
  EXPECT_EQ(static_cast<outer*>(fresh)->in.v, 3);
  // A record from rec_unpack_one_new is the caller's in two parts: the buffers its members own and
  // then the record itself, released in that order.
  rec_release_fields(&table, fresh);
  rec_free(fresh);
}

// A document trusted only up to its items can also read a negative count as
// no records instead of failing.
TEST(RecRows, NegativeCountUpToThePresentReadsAsNone) {
  // Works on a copy, so kLenientDoc keeps failing with -2 on a negative count for the test above.
  RecDocSpec spec = kLenientDoc;
  spec.flags |= RD_NEG_COUNT_EMPTY;
  const std::string items = "<data><ls><l><id>1</id></l><l><id>2</id></l>";
  // Two items stand in front of each count. 9 is lowered to those two, -2 now reads as none, and
  // the other errors keep their results: text that is no number gives -2 and a missing count -5.
  for (const auto& [count, rc, shape] : std::vector<std::tuple<std::string, int, std::string>>{
           {"<n_l>-2</n_l>", 0, ""}, {"<n_l>9</n_l>", 0, "1:;2:;"}, {"<n_l>x</n_l>", -2, ""}, {"", -5, ""}}) {
    const std::string doc = items + count + "</ls></data>";
    void* out = reinterpret_cast<void*>(1);
    int n = -1;
    EXPECT_EQ(unpack(&spec, doc, &out, &n), rc) << doc;
    EXPECT_EQ(lenient_shape(out), shape) << doc;
    rec_release(&spec, out, n);
  }
}

// Groups of several levels with an attribute on the group's element, a
// list whose count is an attribute of its wrapper, rows that apply only when
// a switch is on, and a reader that keeps what the caller gave for the rows
// it does not read (and for the whole record when it fails).
struct sched_var {
  // Carries one owned name; the nodes themselves are allocated by the repeat.
  char* name;
  sched_var* next;
};
struct sched_rec {
  sched_var* vars;
  vku8 on;
  vki16 period;
  vki8 days[3];
};
constexpr RecField kSchedVarRows[] = {RF_STR(sched_var, name, "name", RF_REQ)};
constexpr RecTable kSchedVar = REC_TABLE(sched_var, kSchedVarRows);
// count_attr puts the count on the wrapper, as <vars n="2">. negative_as_zero reads n="-1" as an
// empty list, and bad_rc replaces the result of whatever fails inside an element with -13.
constexpr RecRepeatSpec kSchedVars{.elem = &kSchedVar,
                                   .store = RS_LIST,
                                   .next_off = offsetof(sched_var, next),
                                   .negative_as_zero = true,
                                   .count_attr = "n",
                                   .bad_rc = -13};
struct sched_day {
  vki8 v;
};
constexpr RecField kSchedDayRows[] = {RF_NUM(sched_day, v, "", RF_REQ, 0)};
constexpr RecTable kSchedDay = REC_TABLE(sched_day, kSchedDayRows);
// min and max are both 3, so exactly three <day> elements are needed; two fail with -8. all_slots
// writes a day of 0 like any other.
constexpr RecRepeatSpec kSchedDays{.elem = &kSchedDay, .store = RS_FIXED, .max = 3, .all_slots = true, .min = 3};
constexpr RecEnumName kOnOff[] = {{0, "false"}, {1, "true"}};
constexpr RecEnumSpec kOnOffSpec = REC_ENUM_SPEC(kOnOff);
// The paths share their first levels, so auto, period and days all land in one <base><upd>. The
// switch must come before the RF_WHEN rows that test it. RF_TRUTH writes any value that is not 0
// as "true".
constexpr RecField kSchedRows[] = {
    RF_REPEAT(sched_rec, vars, "vars/var", RF_REQ, kSchedVars),
    RF_TRUTH(RF_ENUM(sched_rec, on, "base/upd/@auto", RF_REQ, 0, kOnOffSpec)),
    RF_WHEN(sched_rec, on, RF_NUM(sched_rec, period, "base/upd/period", RF_REQ, 0)),
    RF_WHEN(sched_rec, on, RF_REPEAT(sched_rec, days, "base/upd/days/day", RF_REQ, kSchedDays)),
};
constexpr RecTable kSchedTable = REC_TABLE(sched_rec, kSchedRows);
// RD_KEEP_GIVEN changes what a caller may rely on: the record is not zeroed first, rows that do
// not apply leave their members alone, and a failure restores the whole record.
constexpr RecDocSpec kSchedDoc{.rows = &kSchedTable, .flags = RD_NO_COLLECTION | RD_KEEP_GIVEN};

TEST(RecRows, GroupLevelsCountAttributeAndRowsKeptAsGiven) {
  sched_var b{rec_strdup("b"), nullptr};
  sched_var a{rec_strdup("a"), &b};
  // on is 2, which has no name in kOnOff, and is written as "true". The nodes are on the stack, so
  // only the two duplicated names are freed below.
  sched_rec on{&a, 2, 7, {1, 2, 3}};
  std::string doc = pack_one(&kSchedDoc, &on);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc),
            "<data><vars n=\"2\"><var><name>a</name></var><var><name>b</name></var></vars><base><upd auto=\"true\">"
            "<period>7</period><days><day>1</day><day>2</day><day>3</day></days></upd></base></data>");
  rec_free(a.name);
  rec_free(b.name);
  sched_rec off{nullptr, 0, 7, {1, 2, 3}};
  EXPECT_EQ(body(pack_one(&kSchedDoc, &off)), "<data><vars n=\"0\"/><base><upd auto=\"false\"/></base></data>");

  const std::string vars = "<vars n=\"1\"><var><name>x</name></var></vars>";
  const std::string sched = "<period>4</period><days><day>5</day><day>6</day><day>-7</day></days>";
  // With the switch off the period and days in the document are ignored, and the caller's 9 and 1,
  // 1, 1 stay. "TRUE" matches no name and falls back to 0, so the required rows under the switch
  // are not asked for. The failing cases differ in their results: a missing attribute gives -7, a
  // missing wrapper -5, too few elements -8, and a var without a name -13.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;  // names, then on/period/days; the caller gave 9 and 1, 1, 1
  } cases[] = {
      {"<data>" + vars + "<base><upd auto=\"true\">" + sched + "</upd></base></data>", 0, "x,1/4/5,6,-7"},
      {"<data>" + vars + "<base><upd auto=\"false\">" + sched + "</upd></base></data>", 0, "x,0/9/1,1,1"},
      {"<data>" + vars + "<base><upd auto=\"TRUE\"/></base></data>", 0, "x,0/9/1,1,1"},
      {"<data><vars n=\"-1\"><var/></vars><base><upd auto=\"false\"/></base></data>", 0, "0/9/1,1,1"},
      // A failed read leaves the record as the caller gave it.
      {"<data><vars><var><name>x</name></var></vars><base><upd auto=\"true\"/></base></data>", -7, "0/9/1,1,1"},
      {"<data><base><upd auto=\"true\"/></base></data>", -5, "0/9/1,1,1"},
      {"<data><vars n=\"2\"><var><name>x</name></var></vars><base><upd auto=\"true\"/></base></data>", -8, "0/9/1,1,1"},
      {"<data><vars n=\"2\"><var><name>x</name></var><var/></vars><base/></data>", -13, "0/9/1,1,1"},
      {"<data><vars n=\"1x\"/><base/></data>", -2, "0/9/1,1,1"},
      {"<data>" + vars + "<base><upd/></base></data>", -7, "0/9/1,1,1"},
      {"<data>" + vars +
           "<base><upd auto=\"true\"><period>4</period><days><day>5</day><day>6</day></days></upd>"
           "</base></data>",
       -8, "0/9/1,1,1"},
  };
  for (const Case& c : cases) {
    // The starting values differ from anything in the documents, so a member that was wrongly
    // overwritten or zeroed shows in the shape.
    sched_rec r{nullptr, 0, 9, {1, 1, 1}};
    EXPECT_EQ(rec_unpack_one(&kSchedDoc, c.doc.c_str(), static_cast<int>(c.doc.size()), &r), c.rc) << c.doc;
    std::string shape;
    for (const sched_var* v = r.vars; v != nullptr; v = v->next) shape += std::string(v->name) + ",";
    shape += std::to_string(r.on) + "/" + std::to_string(r.period) + "/";
    for (int i = 0; i < 3; i++) shape += std::to_string(r.days[i]) + (i < 2 ? "," : "");
    EXPECT_EQ(shape, c.shape) << c.doc;
    rec_release_fields(&kSchedTable, &r);
  }
}

// A list that must hold at least one element: fewer fail the reader and are
// refused by the writer with the same code; a negative record count fails
// as the allocation it asks for.
struct member_node {
  vki32 w;
  member_node* next;
};
struct group_rec {
  char name[8];
  member_node* first;
};
constexpr RecField kMemberRows[] = {RF_NUM(member_node, w, "w", RF_REQ, 0)};
constexpr RecTable kMemberTable = REC_TABLE(member_node, kMemberRows);
// min = 1 together with short_rc = -6 gives one result for every way of having no member: an empty
// wrapper, no wrapper, and on the writing side an empty list.
constexpr RecRepeatSpec kMembers{
    .elem = &kMemberTable, .store = RS_LIST, .next_off = offsetof(member_node, next), .short_rc = -6, .min = 1};
constexpr RecField kGroupRows[] = {RF_TEXT(group_rec, name, "name", RF_REQ),
                                   RF_REPEAT(group_rec, first, "ms/m", RF_REQ, kMembers)};
constexpr RecTable kGroupTable = REC_TABLE(group_rec, kGroupRows);
constexpr RecDocSpec kGroupDoc{
    .collection = "gs", .item = "g", .count_name = "n_g", .rows = &kGroupTable, .flags = RD_NEG_COUNT_OOM};

TEST(RecRows, ListsWithAMinimumAndNegativeCountsAsAllocations) {
  member_node m{3, nullptr};
  group_rec gs[2] = {{"a", &m}, {"b", nullptr}};
  char* text = nullptr;
  int len = 0;
  // The first group is fine and the second has no members, so the pack fails after part of the
  // document was built. No text may be handed back; packing only the first group then succeeds.
  EXPECT_EQ(rec_pack(&kGroupDoc, &text, &len, gs, 2, nullptr), -6);
  EXPECT_EQ(text, nullptr);
  std::string doc = pack_array(&kGroupDoc, gs, 1);
  EXPECT_EQ(body(doc), "<data><gs><n_g>1</n_g><g><name>a</name><ms><m><w>3</w></m></ms></g></gs></data>");
  // A count of -1 is reported like a failed allocation, -4, even though one complete group stands
  // in the document. The huge positive count gives -8, since no items stand behind it, and not a
  // memory error.
  for (const auto& [d, rc] : std::vector<std::pair<std::string, int>>{
           {doc, 0},
           {"<data><gs><n_g>1</n_g><g><name>a</name><ms/></g></gs></data>", -6},
           {"<data><gs><n_g>1</n_g><g><name>a</name></g></gs></data>", -6},
           {"<data><gs><n_g>-1</n_g><g><name>a</name><ms><m><w>3</w></m></ms></g></gs></data>", -4},
           {"<data><gs><n_g>2000000000</n_g></gs></data>", -8}}) {
    void* out = reinterpret_cast<void*>(1);
    int n = -1;
    EXPECT_EQ(unpack(&kGroupDoc, d, &out, &n), rc) << d;
    EXPECT_EQ(n, rc == 0 ? 1 : 0);
    rec_release(&kGroupDoc, out, n);
  }
  RecDocSpec own = kGroupDoc;
  // alloc_rc replaces -4 with a result of the document's own, and that reaches the negative count
  // as well.
  own.alloc_rc = -12;
  void* out = nullptr;
  int n = 0;
  EXPECT_EQ(unpack(&own, "<data><gs><n_g>-3</n_g></gs></data>", &out, &n), -12);
}

// IPv6 addresses as text; texts already in UTF-8 written unconverted, and
// texts whose UTF-8 bytes reached the document raw read back to Latin-1.
TEST(RecRows, Ipv6AndUtf8Texts) {
  struct rec {
    // Two fixed texts, an owned one and a 16-byte address. raw has room for three characters and
    // the NUL.
    vku8 addr[16];
    char name[8];
    char* note;
    char raw[4];
  };
  // The two flags are different things. RF_UTF8 says that the member's bytes are UTF-8 when they
  // are written; RF_UTF8_PAIRS concerns reading and joins byte pairs that came through as separate
  // characters.
  static constexpr RecField rows[] = {
      RF_IPV6(rec, addr, "addr", 0),
      RF_TEXT(rec, name, "name", RF_UTF8),
      RF_STR(rec, note, "note", RF_UTF8),
      RF_TEXT(rec, raw, "raw", RF_UTF8_PAIRS),
  };
  static constexpr RecTable table = REC_TABLE(rec, rows);
  const RecDocSpec spec{.collection = "r", .rows = &table};
  // Holds a control byte that XML cannot carry, a '<' and a two-byte e-acute. They are written as
  // a space, as &lt; and as &#xE9;, and reading gives Latin-1, so the note comes back one byte
  // shorter than it went in.
  char note[] = "a\x01<\xc3\xa9";
  rec in{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, "\xc3\xa7&", note, "ab"};
  std::string doc = pack_one(&spec, &in);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc),
            "<data><r><addr>2001:db8::10</addr><name>&#xE7;&amp;</name><note>a &lt;&#xE9;</note>"
            "<raw>ab</raw></r></data>");
  rec out{};
  ASSERT_EQ(rec_unpack_one(&spec, doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(std::memcmp(out.addr, in.addr, 16), 0);
  EXPECT_STREQ(out.name, "\xe7&");
  EXPECT_STREQ(out.note, "a <\xe9");
  rec_release_fields(&table, &out);
  // Not UTF-8: refused rather than written as characters it does not hold.
  for (const char* bad : {"\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xef\xbf\xbe"}) {
    rec r{};
    std::strcpy(r.name, bad);
    char* text = nullptr;
    int len = 0;
    EXPECT_EQ(rec_pack_one(&spec, &text, &len, &r), -3) << bad;
    EXPECT_EQ(text, nullptr);
  }
  // Raw UTF-8 pairs decode before the text is cut to the member.
  for (const auto& [addr, raw, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "\xc3\xa9\xc3\xa9\xc3\xa9x", "\xe9\xe9\xe9"}, {"1.2.3.4", "\xc3", "\xc3"}, {"::1", "", ""}}) {
    std::string d = "<data><r><addr>" + addr + "</addr><raw>" + raw + "</raw></r></data>";
    rec r{};
    ASSERT_EQ(rec_unpack_one(&spec, d.c_str(), static_cast<int>(d.size()), &r), 0) << d;
    EXPECT_EQ(std::string(r.raw), want) << d;
    EXPECT_EQ(r.addr[15], addr == "::1" ? 1 : 0) << d;
  }
  // The same bad address in a required row fails with -2. The table is built by hand from a local
  // array, so the array must outlive both the table and the spec.
  RecField req[] = {RF_IPV6(rec, addr, "addr", RF_REQ)};
  const RecTable req_table{req, 1, sizeof(rec)};
  const RecDocSpec req_spec{.collection = "r", .rows = &req_table};
  rec r{};
  EXPECT_EQ(rec_unpack_one(&req_spec, "<data><r><addr>x</addr></r></data>", 34, &r), -2);
}

// Tables sized by two members without a length element, lists whose count
// stands in their wrapper, a failing row that keeps what was read before it,
// and buffers and name lists left out when there is nothing to write.
TEST(RecRows, TablesWrappedCountsPartialRecordsAndOmittedBuffers) {
  struct slot {
    vki32 v;
  };
  struct rec {
    // rows_n and cols_n together give the size of `table` and of the part of `fixed` that is used.
    // fixed has room for 6 bytes, which a 2 x 3 table fills exactly.
    vki32 rows_n;
    vki32 cols_n;
    vku8* table;
    vku8 fixed[6];
    slot* items;
    vki32 n_items;
    vku32 blen;
    vku8* buf;
    char* ents;
    vki32 last;
  };
  static constexpr RecField slot_rows[] = {RF_NUM(slot, v, "", RF_REQ, 0)};
  static constexpr RecTable slot_table = REC_TABLE(slot, slot_rows);
  // count_in_wrapper puts <n> inside <list>, in front of the items, instead of beside the wrapper.
  // empty_fails makes a count of 0 an error.
  static constexpr RecRepeatSpec items{.elem = &slot_table,
                                       .count_name = "n",
                                       .count_off = offsetof(rec, n_items),
                                       .count_kind = RK_I32,
                                       .count_in_wrapper = true,
                                       .empty_fails = true};
  // The size is the product of two members that have rows of their own, so no length element
  // belongs to the data. The two number rows must stand before the tables that use them.
  static constexpr RecBytesSpec table_spec = REC_BYTES_TABLE_SPEC(rec, rows_n, cols_n);
  static constexpr RecBytesSpec buf_spec = REC_BYTES_SPEC(rec, blen, "len");
  static constexpr RecListSpec ents_spec{nullptr, 0};
  static constexpr RecField rows[] = {
      RF_NUM(rec, rows_n, "rows", 0, 0),
      RF_NUM(rec, cols_n, "cols", 0, 0),
      RF_BYTES(rec, table, "table", RF_REQ, table_spec),
      RF_BYTES_FIXED(rec, fixed, "fixed", 0, table_spec),
      RF_REPEAT(rec, items, "list/item", RF_REQ, items),
      RF_NUM(rec, blen, "b/len", 0, 0),
      RF_BYTES(rec, buf, "b/data", RF_OMIT_EMPTY | RF_BAD_NONE, buf_spec),
      RF_ENTLIST(rec, ents, "ents", RF_OMIT_EMPTY, ents_spec),
      RF_NUM(rec, last, "last", RF_REQ, 0),
  };
  static constexpr RecTable table = REC_TABLE(rec, rows);
  // RD_KEEP_PARTIAL reverses the usual rule for failures: the plain members read before the
  // failing row keep their values instead of being zeroed.
  const RecDocSpec spec{.collection = "r", .rows = &table, .flags = RD_KEEP_PARTIAL};
  vku8 cells[6] = {1, 2, 3, 4, 5, 6};
  slot two[2] = {{7}, {8}};
  // With blen 0 and a null buffer, RF_OMIT_EMPTY leaves out <data>, while the separate row for the
  // length still writes <len>0</len>. The null name list disappears completely.
  rec in{2, 3, cells, {9, 9, 9, 9, 9, 9}, two, 2, 0, nullptr, nullptr, 5};
  std::string doc = pack_one(&spec, &in);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc),
            "<data><r><rows>2</rows><cols>3</cols><table>AQIDBAUG</table><fixed>CQkJCQkJ</fixed>"
            "<list><n>2</n><item>7</item><item>8</item></list><b><len>0</len></b><last>5</last></r></data>");
  rec out{};
  ASSERT_EQ(rec_unpack_one(&spec, doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(std::memcmp(out.table, cells, 6), 0);
  EXPECT_EQ(out.fixed[5], 9);
  ASSERT_EQ(out.n_items, 2);
  EXPECT_EQ(out.items[1].v, 8);
  EXPECT_EQ(out.buf, nullptr);
  EXPECT_EQ(out.ents, nullptr);
  rec_release_fields(&table, &out);
  // The release clears a length only where the buffer's row owns it. These two are ordinary
  // numbers with their own rows and stay.
  EXPECT_EQ(out.rows_n, 2);  // the table's sizes belong to their own rows

  const std::string head = "<data><r><rows>1</rows><cols>2</cols><table>Bw==</table>";
  const std::string list = "<list><n>1</n><item>4</item></list>";
  // The table is 1 x 2 here. "Bw==" holds one byte, so the second cell must be 0. Where the fixed
  // table does not decode, rows_n drops to 0 so that no one walks cells that were not read. A list
  // of 0 gives -2 and the missing last row -5, both with rows_n and cols_n still in place.
  struct Case {
    std::string doc;
    int rc;
    vki32 rows_n;  // 0 once the fixed table could not be read
    vku32 blen;
  } cases[] = {
      // a short table: the rest zero; a buffer whose data falls short: none
      {head + "<fixed>AQI=</fixed>" + list + "<b><len>3</len><data>YQ==</data></b><last>1</last></r></data>", 0, 1, 0},
      {head + "<fixed>!</fixed>" + list + "<b><len>1</len><data>YQ==</data></b><last>1</last></r></data>", 0, 0, 1},
      {head + "<fixed>AQI=</fixed><list><n>0</n></list><last>1</last></r></data>", -2, 1, 0},
      {head + "<fixed>AQI=</fixed>" + list + "</r></data>", -5, 1, 0},  // what was read before stays
  };
  for (const Case& c : cases) {
    rec r{};
    EXPECT_EQ(rec_unpack_one(&spec, c.doc.c_str(), static_cast<int>(c.doc.size()), &r), c.rc) << c.doc;
    EXPECT_EQ(r.rows_n, c.rows_n) << c.doc;
    EXPECT_EQ(r.cols_n, 2) << c.doc;
    EXPECT_EQ(r.fixed[0] + r.fixed[1], c.rows_n != 0 ? 3 : 0) << c.doc;
    EXPECT_EQ(r.blen, c.blen) << c.doc;
    // Keeping partial values does not extend to owned memory: after a failure the table has been
    // released and its pointer is null.
    EXPECT_EQ(r.table != nullptr, c.rc == 0) << c.doc;
    if (r.table != nullptr) {
      EXPECT_EQ(r.table[1], 0) << c.doc;
    }
    EXPECT_EQ(r.buf != nullptr, c.blen != 0) << c.doc;
    if (r.buf != nullptr) {
      EXPECT_EQ(r.buf[1], 0);  // a spare terminating zero
    }
    rec_release_fields(&table, &r);
  }
}

}  // namespace

// An owned block behind a pointer, with and without its NULL flag element,
// and a consumer's private part that only the release sees.
namespace {

struct grid_rec {
  // priv and dtor belong to the code that uses the record. They do not appear in the document, and
  // the reader leaves them null.
  void* priv;
  void (*dtor)(void*);
  vku8* grid;
  vku8* plain;
  vki32 id;
};
// The block size is fixed in the spec, so no length is stored. grid has a flag element that tells
// a null block from one of zeros; plain has none and is a required row.
constexpr RecBlockPtrSpec kGrid = REC_BLOCK_PTR_SPEC(4, "grid_null");
constexpr RecBlockPtrSpec kPlain = REC_BLOCK_PTR_SPEC(3, nullptr);
constexpr RecField kGridRows[] = {
    RF_PRIV(grid_rec, priv, dtor),
    RF_BLOCK_PTR(grid_rec, grid, "grid", 0, kGrid),
    RF_BLOCK_PTR(grid_rec, plain, "plain", RF_REQ, kPlain),
    RF_NUM(grid_rec, id, "id", RF_REQ, 0),
};
constexpr RecTable kGridTable = REC_TABLE(grid_rec, kGridRows);
const RecDocSpec kGridDoc{.collection = "grids", .item = "g", .count_name = "n_g", .rows = &kGridTable};

// Prints the four and three bytes of the two blocks with dots, or "null", so that a case can tell
// a missing block from a zeroed one.
std::string grid_shape(const grid_rec& g) {
  auto bytes = [](const vku8* b, int n) {
    if (b == nullptr) return std::string("null");
    std::string s;
    for (int i = 0; i < n; i++) s += std::to_string(b[i]) + ".";
    return s;
  };
  return bytes(g.grid, 4) + "|" + bytes(g.plain, 3);
}

}  // namespace

TEST(RecRows, OwnedBlocksBehindPointersAndPrivateParts) {
  vku8 grid[4] = {1, 2, 3, 4};
  vku8 plain[3] = {9, 8, 7};
  // The blocks are local arrays, and both records even share `plain`. That is fine for packing,
  // but these records must not be released through the table.
  grid_rec in[2] = {{nullptr, nullptr, grid, plain, 1}, {nullptr, nullptr, nullptr, plain, 2}};
  std::string doc = pack_array(&kGridDoc, in, 2);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc),
            "<data><grids><n_g>2</n_g><g><grid_null>0</grid_null><grid>AQIDBA==</grid><plain>CQgH</plain><id>1</id>"
            "</g><g><grid_null>1</grid_null><grid/><plain>CQgH</plain><id>2</id></g></grids></data>");
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kGridDoc, doc, &out, &n), 0);
  auto* back = static_cast<grid_rec*>(out);
  EXPECT_EQ(grid_shape(back[0]), "1.2.3.4.|9.8.7.");
  EXPECT_EQ(grid_shape(back[1]), "null|9.8.7.");
  EXPECT_EQ(pack_array(&kGridDoc, back, n), doc);
  rec_release(&kGridDoc, out, n);

  // A flag that is missing reads the block; data that does not decode is no
  // block, or fails the document when required; short data is zero-filled
  // and long data cut to the block.
  const std::string head = "<data><grids><n_g>1</n_g><g><id>5</id>";
  // The flag only counts when it reads as 1: an unreadable "x" is treated like a missing one and
  // the block is read. A required block distinguishes three cases: an empty element gives zeros,
  // data that does not decode fails with -2, and a missing element fails with -6.
  for (const auto& [item, rc, shape] : std::vector<std::tuple<std::string, int, std::string>>{
           {"<grid>AQ==</grid><plain>AQIDBAUG</plain>", 0, "1.0.0.0.|1.2.3."},
           {"<grid_null>x</grid_null><grid>AQIDBAUG</grid><plain/>", 0, "1.2.3.4.|0.0.0."},
           {"<grid_null>1</grid_null><grid>AQIDBA==</grid><plain>AQ==</plain>", 0, "null|1.0.0."},
           {"<grid>!!</grid><plain>AQ==</plain>", 0, "null|1.0.0."},
           {"<grid>AQ==</grid><plain>!!</plain>", -2, ""},
           {"<grid>AQ==</grid>", -6, ""},
       }) {
    out = reinterpret_cast<void*>(1);
    n = -1;
    EXPECT_EQ(unpack(&kGridDoc, head + item + "</g></grids></data>", &out, &n), rc) << item;
    if (rc == 0 && n == 1) {
      EXPECT_EQ(grid_shape(*static_cast<grid_rec*>(out)), shape) << item;
    }
    if (rc != 0) {
      EXPECT_EQ(out, nullptr) << item;
    }
    rec_release(&kGridDoc, out, n);
  }

  // The release calls the destructor once, with the private pointer.
  static int calls = 0;
  static void* seen = nullptr;
  auto* g = static_cast<grid_rec*>(rec_calloc(1, sizeof(grid_rec)));
  g->grid = static_cast<vku8*>(rec_calloc(4, 1));
  // The private pointer is the address of the counter, which gives the destructor a value that can
  // be recognised afterwards.
  g->priv = &calls;
  g->dtor = [](void* p) {
    calls++;
    seen = p;
  };
  rec_release_fields(&kGridTable, g);
  // The second release must find nothing to do, because the first one cleared priv. The call to
  // rec_release that follows frees the record itself and must not call the destructor again
  // either.
  rec_release_fields(&kGridTable, g);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, &calls);
  EXPECT_EQ(g->priv, nullptr);
  EXPECT_EQ(g->grid, nullptr);
  rec_release(&kGridDoc, g, 1);
  EXPECT_EQ(calls, 1);
}

// A list whose size says none reads as an empty list; an array counted but
// missing fails the pack with the row's own code; a count that does not
// read gives no records.
namespace {

// The three flags cover three different gaps: no size element, data that does not decode, and a
// size of nothing. Each of them ends in an empty list instead of null or an error.
constexpr RecListSpec kTypesList{"size", RL_SIZE_OPTIONAL | RL_BAD_DATA_EMPTY | RL_NONE_AS_EMPTY};

}  // namespace

TEST(RecRows, EmptyListForNoSizeCountedArrayMissingAndUnreadableCounts) {
  struct item {
    vku32 v;
  };
  static constexpr RecField item_rows[] = {RF_NUM(item, v, "", RF_REQ, 0)};
  static constexpr RecTable item_table = REC_TABLE(item, item_rows);
  struct holder {
    char* types;
    vku16 n_items;
    item* items;
  };
  // null_rc is the result when the count promises items and the array pointer is null, which the
  // writer would otherwise have to follow.
  static constexpr RecRepeatSpec items{.elem = &item_table,
                                       .store = RS_ARRAY,
                                       .count_off = REC_OFF(holder, n_items),
                                       .count_kind = REC_KIND(holder, n_items),
                                       .null_rc = REC_NULL_POINTER};
  static constexpr RecField rows[] = {
      RF_ENTLIST(holder, types, "mime/types", 0, kTypesList),
      RF_NUM(holder, n_items, "n_items", RF_REQ, 0),
      RF_REPEAT(holder, items, "items/item", 0, items),
  };
  static constexpr RecTable table = REC_TABLE(holder, rows);
  RecDocSpec spec{.collection = "hs",
                  .item = "h",
                  .count_name = "n_h",
                  .count_first = false,
                  .rows = &table,
                  .flags = RD_BAD_COUNT_EMPTY};

  item two[2] = {{7}, {8}};
  // The first holder has no list and two items, the second a list and no items, so one document
  // shows both rows with and without content. Only the list from make_list needs freeing, below.
  holder in[2] = {{nullptr, 2, two}, {nullptr, 0, nullptr}};
  in[1].types = make_list({"a"});
  std::string doc = pack_array(&spec, in, 2);
  // A null list is written as <size>0</size> without data. The list "a" is three bytes, the name,
  // its NUL and the ending NUL, which is "YQAA" in Base64.
  EXPECT_EQ(body(doc),
            "<data><hs><h><mime><size>0</size></mime><n_items>2</n_items><items><item>7</item><item>8</item></items>"
            "</h><h><mime><size>3</size><types>YQAA</types></mime><n_items>0</n_items></h><n_h>2</n_h></hs></data>");
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&spec, doc, &out, &n), 0);
  auto* back = static_cast<holder*>(out);
  ASSERT_NE(back[0].types, nullptr);  // size 0: an empty list, not NULL
  EXPECT_EQ(back[0].types[0], '\0');
  EXPECT_EQ(back[0].types[1], '\0');
  EXPECT_STREQ(back[1].types, "a");
  EXPECT_EQ(back[0].items[1].v, 8u);
  rec_release(&spec, out, n);
  rec_free(in[1].types);

  // Missing size, bad or negative size: an empty list too.
  for (const char* mime : {"", "<mime><size>-4</size></mime>", "<mime><size>z</size><types>YQA=</types></mime>",
                           "<mime><size>3</size><types>!</types></mime>"}) {
    std::string one = std::string("<data><hs><h>") + mime + "<n_items>0</n_items></h><n_h>1</n_h></hs></data>";
    ASSERT_EQ(unpack(&spec, one, &out, &n), 0) << mime;
    ASSERT_EQ(n, 1);
    back = static_cast<holder*>(out);
    ASSERT_NE(back->types, nullptr) << mime;
    EXPECT_EQ(ent_list_size(back->types), 1) << mime;
    rec_release(&spec, out, n);
  }

  // Items counted without an array: the row's code, and no text.
  holder bad{nullptr, 1, nullptr};
  // Both results start with values that are neither null nor 0, so the checks show that the
  // failing pack cleared them.
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(rec_pack(&spec, &text, &len, &bad, 1, nullptr), REC_NULL_POINTER);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);

  // Counts: unreadable or missing give none; one above the items fails.
  const std::string items_doc = "<data><hs><h><n_items>0</n_items></h>";
  // RD_BAD_COUNT_EMPTY covers a count that cannot be read or is missing. A readable count of 2
  // over one item is still an error, -8.
  for (const auto& [count, rc, want] : std::vector<std::tuple<std::string, int, int>>{
           {"<n_h>x</n_h>", 0, 0}, {"", 0, 0}, {"<n_h>2</n_h>", -8, 0}, {"<n_h>1</n_h>", 0, 1}}) {
    out = reinterpret_cast<void*>(1);
    n = -1;
    EXPECT_EQ(unpack(&spec, items_doc + count + "</hs></data>", &out, &n), rc) << count;
    EXPECT_EQ(n, want) << count;
    EXPECT_EQ(out == nullptr, want == 0) << count;
    rec_release(&spec, out, n);
  }
}

// An array whose count member is narrower than int: more records than it
// can say are refused with nothing handed back.
TEST(RecRows, NarrowCountRefusesMoreRecordsThanItHolds) {
  struct one {
    vku8 v;
  };
  static constexpr RecField rows[] = {RF_NUM(one, v, "v", 0, 0)};
  static constexpr RecTable table = REC_TABLE(one, rows);
  static const RecDocSpec spec{.collection = "os", .item = "o", .count_name = "n_o", .rows = &table};
  // Writes as many items as the count says and numbers them from 0, so a refusal at 256 is due to
  // the 8-bit count alone.
  auto doc_of = [](int n) {
    std::string d = "<data><os><n_o>" + std::to_string(n) + "</n_o>";
    for (int i = 0; i < n; i++) d += "<o><v>" + std::to_string(i) + "</v></o>";
    return d + "</os></data>";
  };
  // 255 is the largest number the count can hold. 256 would wrap round to 0, leaving a caller with
  // an array it believes to be empty; instead the read fails and the count is 0 with a null
  // pointer.
  for (const auto& [n, rc, want] : std::vector<std::tuple<int, int, int>>{{255, 0, 255}, {256, -2, 0}, {0, 0, 0}}) {
    const std::string d = doc_of(n);
    one* out = reinterpret_cast<one*>(1);
    vku8 count = 7;
    EXPECT_EQ(rec_unpack_array(&spec, d.c_str(), static_cast<int>(d.size()), &out, &count), rc) << n;
    EXPECT_EQ(count, want) << n;
    EXPECT_EQ(out == nullptr, want == 0) << n;
    if (want > 0) {
      EXPECT_EQ(out[want - 1].v, static_cast<vku8>(want - 1));
    }
    rec_release(&spec, out, count);
  }
  vku8 count = 0;
  // Without a place to put the records the call is refused with -3.
  EXPECT_EQ(rec_unpack_array<one>(&spec, "<data/>", 7, nullptr, &count), -3);
}
// Documents whose items are text elements and whose arrays end with a mark
// record; counts lowered to a bound before the items are checked; a buffer
// that writes its own length and reads with zero bytes beyond it; a new zero
// record for empty input.
struct mark_tag {
  // One signed number per record. A record with all bytes 0xFF therefore holds -1, which is how
  // the end mark looks below.
  vki32 tag;
};
constexpr RecField kMarkTagRows[] = {RF_NUM(mark_tag, tag, "", RF_REQ, 0)};
constexpr RecTable kMarkTagTable = REC_TABLE(mark_tag, kMarkTagRows);
// end_mark gives the byte that fills the record after the last one. The document has no count, so
// the array's length follows from the mark when writing and from the items when reading.
constexpr RecDocSpec kMarkTagDoc{
    .collection = "tags", .item = "t", .rows = &kMarkTagTable, .flags = RD_NO_COUNT | RD_EMPTY_DOC, .end_mark = 0xFF};
constexpr RecDocSpec kBoundCountDoc{
    .collection = "tags", .item = "t", .count_name = "n", .rows = &kMarkTagTable, .max_count = 2};

struct own_buf {
  // n counts ids and len counts the bytes of buf; the two are independent although both are
  // lengths.
  vki32 n;
  vku8* buf;
  vki32 len;
  vki16 ids[3];
};
// own_len makes the bytes row write <len> itself, so kOwnBufRows has no row for it. extra_zero
// allocates one zero byte more than len says, and negative_fails turns a length below 0 into an
// error instead of no buffer.
constexpr RecBytesSpec kOwnLen{.len_name = "len",
                               .len_off = offsetof(own_buf, len),
                               .len_kind = RK_I32,
                               .own_len = true,
                               .extra_zero = 1,
                               .negative_fails = true};
struct bound_id {
  vki16 id;
};
constexpr RecField kBoundIdRows[] = {RF_NUM(bound_id, id, "", RF_REQ, 0)};
constexpr RecTable kBoundIdTable = REC_TABLE(bound_id, kBoundIdRows);
// max_first applies the limit of 3 before the elements are checked against the count, so a count
// of 5 over three elements reads as 3 and does not fail for being short.
constexpr RecRepeatSpec kBoundIds{.elem = &kBoundIdTable,
                                  .store = RS_FIXED,
                                  .max = 3,
                                  .count_name = "n",
                                  .count_off = offsetof(own_buf, n),
                                  .count_kind = RK_I32,
                                  .negative_as_zero = true,
                                  .max_first = true};
constexpr RecField kOwnBufRows[] = {RF_REPEAT(own_buf, ids, "id", RF_REQ, kBoundIds),
                                    RF_BYTES(own_buf, buf, "buf", 0, kOwnLen)};
constexpr RecTable kOwnBufTable = REC_TABLE(own_buf, kOwnBufRows);
constexpr RecDocSpec kOwnBufDoc{.collection = "b", .rows = &kOwnBufTable, .flags = RD_EMPTY_NEW};

TEST(RecRows, TextItemsEndMarksBoundsOwnLengthsAndNewEmptyRecords) {
  const mark_tag tags[] = {{3}, {-7}, {-1}, {9}};
  // The count of -1 tells the packer to go by the mark. The third record is the mark, so the 9
  // behind it is not written.
  std::string doc = pack_array(&kMarkTagDoc, tags, -1);
  EXPECT_EQ(body(doc), "<data><tags><t>3</t><t>-7</t></tags></data>");
  expect_xmllint_ok(doc);
  // Starting at the mark itself gives an array without records, and RD_EMPTY_DOC still writes the
  // bare collection.
  EXPECT_EQ(body(pack_array(&kMarkTagDoc, tags + 2, -1)), "<data><tags/></data>");
  void* out = nullptr;
  int n = 0;
  ASSERT_EQ(unpack(&kMarkTagDoc, doc, &out, &n), 0);
  ASSERT_EQ(n, 2);
  const auto* got = static_cast<const mark_tag*>(out);
  EXPECT_EQ(got[0].tag, 3);
  EXPECT_EQ(got[1].tag, -7);
  // Index 2 lies behind the two records read and is still within the allocation, which has one
  // record more than `n` says. Code that walks the array until the mark depends on that.
  EXPECT_EQ(got[2].tag, -1) << "the mark follows the records read";
  rec_release(&kMarkTagDoc, out, n);
  EXPECT_EQ(unpack(&kMarkTagDoc, "<data><tags/></data>", &out, &n), 0);
  EXPECT_EQ(out, nullptr);

  // A count above the bound reads the bound, and only that many items need
  // to stand.
  for (const auto& [d, rc, want] :
       std::vector<std::tuple<std::string, int, int>>{{"<data><tags><n>70</n><t>1</t><t>2</t></tags></data>", 0, 2},
                                                      {"<data><tags><n>70</n><t>1</t></tags></data>", -8, 0},
                                                      {"<data><tags><n>1</n><t>1</t><t>2</t></tags></data>", 0, 1}}) {
    EXPECT_EQ(unpack(&kBoundCountDoc, d, &out, &n), rc) << d;
    EXPECT_EQ(n, want) << d;
    rec_release(&kBoundCountDoc, out, n);
  }

  vku8 bytes[] = {'a', 0, 'b', 0};
  own_buf r{5, bytes, 4, {1, 2, 3}};
  doc = pack_one(&kOwnBufDoc, &r);
  EXPECT_EQ(body(doc), "<data><b><n>3</n><id>1</id><id>2</id><id>3</id><len>4</len><buf>YQBiAA==</buf></b></data>");
  // Three ways of having nothing to write: a length without a buffer, a buffer of length 0 and a
  // negative length. None of them writes <len> or <buf>, and n = -2 is written as 0.
  for (own_buf none : {own_buf{0, nullptr, 4, {}}, own_buf{0, bytes, 0, {}}, own_buf{-2, bytes, -1, {}}})
    EXPECT_EQ(body(pack_one(&kOwnBufDoc, &none)), "<data><b><n>0</n></b></data>");
  own_buf back{};
  ASSERT_EQ(rec_unpack_one(&kOwnBufDoc, doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  ASSERT_EQ(back.len, 4);
  EXPECT_EQ(std::memcmp(back.buf, "a\0b\0\0", 5), 0) << "one zero byte beyond the length";
  rec_release_fields(&kOwnBufTable, &back);
  // A length below 0 and a length beyond the data both fail with -2, but a length that is no
  // number reads as no buffer. A buffer must not remain in any of the cases.
  struct Case {
    const char* doc;
    int rc;
    vki32 n;
  } cases[] = {
      {"<data><b><n>5</n><id>1</id><id>2</id><id>3</id></b></data>", 0, 3},
      {"<data><b><n>-4</n></b></data>", 0, 0},
      {"<data><b><n>2</n><id>1</id></b></data>", -8, 0},
      {"<data><b><n>0</n><len>-1</len><buf></buf></b></data>", -2, 0},
      {"<data><b><n>0</n><len>3</len><buf>YQ==</buf></b></data>", -2, 0},
      {"<data><b><n>0</n><len>x</len></b></data>", 0, 0},
  };
  for (const Case& c : cases) {
    own_buf b{};
    EXPECT_EQ(rec_unpack_one(&kOwnBufDoc, c.doc, static_cast<int>(std::strlen(c.doc)), &b), c.rc) << c.doc;
    EXPECT_EQ(b.n, c.n) << c.doc;
    EXPECT_EQ(b.buf, nullptr) << c.doc;
    rec_release_fields(&kOwnBufTable, &b);
  }

  void* fresh = nullptr;
  // RD_EMPTY_NEW makes empty input give an allocated zero record, which the caller has to free.
  // The spec without the flag reports success with a null pointer, so callers must know which kind
  // they use.
  ASSERT_EQ(rec_unpack_one_new(&kOwnBufDoc, "", 0, &fresh), 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(static_cast<own_buf*>(fresh)->n, 0);
  rec_free(fresh);
  ASSERT_EQ(rec_unpack_one_new(&kMarkTagDoc, "", 0, &fresh), 0);
  EXPECT_EQ(fresh, nullptr) << "without the flag, empty input gives no record";
}

// ================================================= texts always handed on

struct note_rec {
  // Both are owned texts under RF_ABSENT_EMPTY, one optional and one required.
  char* note;
  char* must;
};
constexpr RecField kNoteRows[] = {
    RF_ABSENT_EMPTY(RF_STR(note_rec, note, "note", 0)),
    RF_ABSENT_EMPTY(RF_STR(note_rec, must, "must", RF_REQ)),
};
constexpr RecTable kNoteTable = REC_TABLE(note_rec, kNoteRows);
constexpr RecDocSpec kNoteDoc{.collection = "n", .rows = &kNoteTable};

TEST(RecRows, AbsentOwnedTextReadsAsAllocatedEmptyText) {
  // "null" for none, else the text in brackets.
  auto shape = [](const char* s) { return s == nullptr ? std::string("null") : "[" + std::string(s) + "]"; };
  // The two kinds of "no text" come out the other way round than one might expect: a missing
  // element gives an allocated empty string, an empty element gives null. The flag does not soften
  // RF_REQ, so a missing `must` still fails with -5 and takes the note with it.
  struct Case {
    const char* doc;
    int rc;
    const char* note;
  } cases[] = {
      {"<data><n><must>m</must></n></data>", 0, "[]"},
      {"<data><n><note/><must>m</must></n></data>", 0, "null"},
      {"<data><n><note>x</note><must>m</must></n></data>", 0, "[x]"},
      {"<data><n><note>x</note></n></data>", -5, "null"},
  };
  for (const Case& c : cases) {
    note_rec r{};
    EXPECT_EQ(rec_unpack_one(&kNoteDoc, c.doc, static_cast<int>(std::strlen(c.doc)), &r), c.rc) << c.doc;
    EXPECT_EQ(shape(r.note), c.note) << c.doc;
    rec_release_fields(&kNoteTable, &r);
  }
  // Either form is written as an empty element, which reads back as none.
  char empty[] = "";
  note_rec given{empty, nullptr};
  EXPECT_EQ(body(pack_one(&kNoteDoc, &given)), "<data><n><note/><must/></n></data>");
}
// ============================= sections by value, tails, clearing switches

namespace {

struct sect_part {
  // Held by value in sect_rec, twice, so its rows use offsets from the start of the section and
  // the outer table adds the section's own place.
  char* list;  // owned: the section's release must free it
  vki32 level;
};
constexpr RecListSpec kSectList{"size", RL_SIZE_OPTIONAL};
constexpr RecField kSectPartRows[] = {
    RF_ENTLIST(sect_part, list, "list", 0, kSectList),
    RF_NUM(sect_part, level, "level", 0, 7),
};
constexpr RecTable kSectPart = REC_TABLE(sect_part, kSectPartRows);

struct named_item {
  char name[8];
};
constexpr RecField kNamedItemRows[] = {RF_TEXT(named_item, name, "name", RF_REQ)};
constexpr RecTable kNamedItem = REC_TABLE(named_item, kNamedItemRows);
// Refuses names that begin with 'x'. It is part of the older document's spec, so it also decides
// which record an old_ref text is taken from.
bool named_keep(const void* rec) { return static_cast<const named_item*>(rec)->name[0] != 'x'; }
constexpr RecDocSpec kNamedDoc{
    .collection = "names", .item = "n", .count_name = "n_n", .rows = &kNamedItem, .keep = named_keep};

struct sect_rec {
  // `tail` is a flexible array: its tail_len bytes lie behind the fixed part in the same
  // allocation. A record with a tail must therefore be allocated at its full size and cannot be
  // copied by plain assignment.
  vki8 on;
  vki8 other;
  char host[6];
  vku16 port;
  char ref[5];
  char* note;
  sect_part a;
  sect_part b;
  vku32 tail_len;
  vku8 tail[];
};
// Each list names the members that are cleared when its element is missing: without a host `on`
// goes to 0, and without a port both `on` and the host do.
constexpr RecMemberRef kHostClears[] = {REC_MEMBER(sect_rec, on)};
constexpr RecMemberRef kPortClears[] = {REC_MEMBER(sect_rec, on), REC_MEMBER(sect_rec, host)};
constexpr RecBytesSpec kSectTail{nullptr, REC_OFF(sect_rec, tail_len), REC_KIND(sect_rec, tail_len)};
// RF_ALT_DOC gives ref a second source, the name in the first record of an embedded document under
// old_ref. RF_STR_ALWAYS allocates the note even when it is empty. The tail's row comes after that
// of its length.
constexpr RecField kSectRows[] = {
    RF_NUM(sect_rec, on, "on", 0, 0),
    RF_NUM(sect_rec, other, "other", 0, 0),
    RF_CLEARS(RF_TEXT(sect_rec, host, "host", 0), kHostClears),
    RF_CLEARS(RF_NUM(sect_rec, port, "port", 0, 0), kPortClears),
    RF_ALT_DOC(RF_TEXT(sect_rec, ref, "ref", 0), "old_ref", kNamedDoc, named_item, name),
    RF_STR(sect_rec, note, "note", RF_STR_ALWAYS),
    RF_INLINE(sect_rec, a, "a", 0, kSectPart),
    RF_INLINE(sect_rec, b, "b", 0, kSectPart),
    RF_NUM(sect_rec, tail_len, "tail_len", 0, 0),
    RF_TAIL(sect_rec, tail, "tail", 0, kSectTail),
};
constexpr RecTable kSectTable = REC_TABLE(sect_rec, kSectRows);
constexpr RecDocSpec kSectDoc{.collection = "s", .rows = &kSectTable};

// A record of the fixed part and `n` tail bytes.
sect_rec* new_sect(const char* tail) {
  // sizeof(sect_rec) does not include the flexible array, so the tail's bytes are added. They are
  // copied without a NUL, and tail_len is the only thing that says where they end.
  size_t n = std::strlen(tail);
  auto* r = static_cast<sect_rec*>(rec_calloc(1, sizeof(sect_rec) + n));
  r->tail_len = static_cast<vku32>(n);
  std::memcpy(r->tail, tail, n);
  return r;
}

// Goes through rec_unpack_one_new because only a reader that allocates the record itself can make
// room for the tail.
sect_rec* read_sect(const std::string& doc, int* rc) {
  void* out = nullptr;
  *rc = rec_unpack_one_new(&kSectDoc, doc.c_str(), static_cast<int>(doc.size()), &out);
  return static_cast<sect_rec*>(out);
}

// The fields first, since the sections' lists are reached through the record, and then the record
// with its tail in one piece.
void free_sect(sect_rec* r) {
  rec_release_fields(&kSectTable, r);
  rec_free(r);
}

}  // namespace

// Section b is left empty, and its rows are written all the same: a size of 0 and level 0. Its
// level therefore reads back as 0, not as the default 7 of a missing section.
TEST(RecRows, SectionsByValueAndTheRecordTail) {
  sect_rec* r = new_sect("LOGO");
  r->on = 1;
  std::strcpy(r->host, "h");
  r->port = 80;
  r->a.list = make_list({"x"});
  r->a.level = 3;
  std::string doc = pack_one(&kSectDoc, r);
  free_sect(r);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc),
            "<data><s><on>1</on><other>0</other><host>h</host><port>80</port><ref/><note/>"
            "<a><size>3</size><list>eAAA</list><level>3</level></a><b><size>0</size><level>0</level></b>"
            "<tail_len>4</tail_len><tail>TE9HTw==</tail></s></data>");

  int rc = 0;
  sect_rec* back = read_sect(doc, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(back->tail_len, 4u);
  EXPECT_EQ(std::memcmp(back->tail, "LOGO", 4), 0) << "the tail is in the record's own allocation";
  EXPECT_EQ(std::memcmp(back->a.list, "x\0", 3), 0);
  ASSERT_NE(back->note, nullptr) << "an always-allocated text";
  EXPECT_STREQ(back->note, "");
  EXPECT_EQ(pack_one(&kSectDoc, back), doc);
  free_sect(back);

  // A section that is absent reads its rows' defaults; a tail whose data is
  // missing, short or not Base64 (or whose length is huge) is no tail, and
  // rec_unpack_one, which cannot enlarge the caller's record, reads none.
  for (const char* tail : {"", "<tail>TE9H</tail>", "<tail>@@</tail>"}) {
    std::string d = std::string("<data><s><tail_len>2147483648</tail_len>") + tail + "</s></data>";
    sect_rec* t = read_sect(d, &rc);
    ASSERT_EQ(rc, 0) << d;
    EXPECT_EQ(t->tail_len, 0u) << d;
    EXPECT_EQ(t->a.level, 7) << "defaults of a missing section";
    EXPECT_EQ(t->a.list, nullptr);
    free_sect(t);
  }
  // The caller's record has no room behind its fixed part. The rest is read as usual, and tail_len
  // must be 0, or the caller would read past the end of its variable.
  sect_rec fixed{};
  ASSERT_EQ(rec_unpack_one(&kSectDoc, doc.c_str(), static_cast<int>(doc.size()), &fixed), 0);
  EXPECT_EQ(fixed.tail_len, 0u);
  rec_release_fields(&kSectTable, &fixed);

  // Every allocation failing in turn (the tail's last) leaves nothing
  // behind and hands back no record.
  static unsigned long fail_at = 0;
  // The limit of 20 only stops the loop if the read never succeeds. The hook has to be a plain
  // function, so the number lives in a static variable that the lambda can use without a capture.
  for (fail_at = 1; fail_at < 20; fail_at++) {
    rec_set_alloc_hook([](unsigned long call) { return call != fail_at; });
    sect_rec* s = read_sect(doc, &rc);
    rec_set_alloc_hook(nullptr);
    if (rc == 0) {
      free_sect(s);
      break;
    }
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(s, nullptr);
  }
  // At least three allocations must have failed before the read got through.
  EXPECT_GT(fail_at, 3u);
}

TEST(RecRows, ASwitchIsClearedWhenTheElementItNeedsIsMissing) {
  // The rows decide, not the order of the document: in the fifth case <on> comes last and is still
  // kept. An unreadable port counts as missing and clears both members, while an empty <host>
  // counts as present and clears nothing.
  struct Case {
    const char* inner;
    vki8 on;
    const char* host;
  } cases[] = {
      {"<on>1</on><host>h</host><port>1</port>", 1, "h"},
      {"<on>1</on><port>1</port>", 0, ""},
      {"<on>1</on><host>h</host>", 0, ""},                  // the port clears both
      {"<on>1</on><host>h</host><port>abc</port>", 0, ""},  // unreadable counts as missing
      {"<port>1</port><host>h</host><on>1</on>", 1, "h"},   // document order does not matter
      {"<on>1</on><host></host><port>1</port>", 1, ""},     // present but empty is present
  };
  for (const Case& c : cases) {
    std::string d = std::string("<data><s>") + c.inner + "</s></data>";
    int rc = 0;
    sect_rec* r = read_sect(d, &rc);
    ASSERT_EQ(rc, 0) << d;
    EXPECT_EQ(r->on, c.on) << d;
    EXPECT_STREQ(r->host, c.host) << d;
    free_sect(r);
  }
}

TEST(RecRows, ATextsOlderFormIsTheFirstRecordOfAnEmbeddedDocument) {
  auto older = [](const std::string& names, const std::string& before = "") {
    return "<data><s>" + before + "<old_ref><xml_version>1.0</xml_version><xml_data><data><names>" + names +
           "</names></data></xml_data></old_ref></s></data>";
  };
  // ref has room for four characters, so "first-too-long" becomes "firs". "xdropped" is refused by
  // named_keep and the next record supplies the text. A count of 3 over one record makes the older
  // document fail, which gives an empty text but does not fail the outer read.
  struct Case {
    std::string doc;
    const char* ref;
  } cases[] = {
      {older("<n_n>2</n_n><n><name>first-too-long</name></n><n><name>b</name></n>"), "firs"},
      {older("<n_n>2</n_n><n><name>xdropped</name></n><n><name>b</name></n>"), "b"},  // the first one kept
      {older("<n_n>0</n_n>"), ""},
      {older("<n_n>3</n_n><n><name>a</name></n>"), ""},  // an older document that fails is no text
      {older("<n_n>1</n_n><n><name>a</name></n>", "<ref>new</ref>"), "new"},
  };
  for (const Case& c : cases) {
    int rc = 0;
    sect_rec* r = read_sect(c.doc, &rc);
    ASSERT_EQ(rc, 0) << c.doc;
    EXPECT_STREQ(r->ref, c.ref) << c.doc;
    // The value read from the older form is written under the current name only, so reading and
    // packing a record brings its document up to date.
    EXPECT_EQ(pack_one(&kSectDoc, r).find("old_ref"), std::string::npos) << "the older form is never written";
    free_sect(r);
  }
}

namespace {

struct slot_rec {
  // n counts slots, not bytes: the block behind `slots` is n x 4 bytes long.
  vki32 n;
  char* slots;  // n slots of 4 bytes
  char* items;  // written as "item" elements inside an always-written "items"
  vki32 n_items;
};
// `unit` turns the count of slots into bytes, and unit_ends_nul puts a NUL in the last byte of
// each slot after reading, so each can be used as a text.
constexpr RecBytesSpec kSlots{
    .len_name = "n", .len_off = REC_OFF(slot_rec, n), .len_kind = RK_I32, .unit = 4, .unit_ends_nul = true};
struct slot_item {
  vki8 v;
};
constexpr RecField kSlotItemRows[] = {RF_NUM(slot_item, v, "", 0, 0)};
constexpr RecTable kSlotItem = REC_TABLE(slot_item, kSlotItemRows);
constexpr RecRepeatSpec kSlotItems{.elem = &kSlotItem,
                                   .store = RS_ARRAY,
                                   .count_name = "n_items",
                                   .count_off = REC_OFF(slot_rec, n_items),
                                   .wrapper_always = true};
// The n row only writes. On reading the bytes row sets n, which lets it put 0 there when the block
// cannot be used.
constexpr RecField kSlotRows[] = {
    RF_NUM(slot_rec, n, "n", RF_NO_READ, 0),
    RF_BYTES(slot_rec, slots, "slots", RF_BAD_NONE, kSlots),
    RF_REPEAT(slot_rec, items, "items/item", 0, kSlotItems),
};
constexpr RecTable kSlotTable = REC_TABLE(slot_rec, kSlotRows);
constexpr RecDocSpec kSlotDoc{.collection = "b", .rows = &kSlotTable};

struct sizing {
  // Members of three widths and an owned text. The owned one has the last row, so a failure in
  // front of it leaves it untouched.
  vki32 a;
  vki16 b;
  vki8 c;
  char* owned;
};
constexpr RecField kSizingRows[] = {
    RF_NUM(sizing, a, "a", RF_REQ, 0),
    RF_NUM(sizing, b, "b", RF_REQ, 0),
    RF_NUM(sizing, c, "c", RF_REQ, 0),
    RF_STR(sizing, owned, "owned", 0),
};
constexpr RecTable kSizingTable = REC_TABLE(sizing, kSizingRows);
// RD_STOP_IN_PLACE stores the values row by row and stops at the first failure, neither zeroing
// the record nor restoring it.
constexpr RecDocSpec kSizingDoc{.collection = "z", .rows = &kSizingTable, .flags = RD_STOP_IN_PLACE};

}  // namespace

TEST(RecRows, BlocksOfTextSlotsAndAWrapperWrittenAroundNothing) {
  // The first slot is filled to its last byte, "abcd" without a NUL, and is written as it is.
  // Reading ends it by force, so it comes back as "abc"; the second slot, "e", already had its
  // NUL.
  char block[8] = {'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  slot_rec r{2, block, nullptr, 0};
  std::string doc = pack_one(&kSlotDoc, &r);
  expect_xmllint_ok(doc);
  EXPECT_EQ(body(doc), "<data><b><n>2</n><slots>YWJjZGUAAAA=</slots><n_items>0</n_items><items/></b></data>");
  slot_rec back{};
  ASSERT_EQ(rec_unpack_one(&kSlotDoc, doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  ASSERT_EQ(back.n, 2);
  EXPECT_EQ(std::memcmp(back.slots, "abc\0e\0\0\0", 8), 0) << "each slot ends in a NUL";
  rec_release_fields(&kSlotTable, &back);

  // A count beyond the data (or negative, or huge) leaves no block and count 0.
  for (const char* d : {"<data><b><n>3</n><slots>YWJjZGUAAAA=</slots></b></data>",
                        "<data><b><n>-1</n><slots>YWJjZGUAAAA=</slots></b></data>",
                        "<data><b><n>2147483647</n><slots>YWJj</slots></b></data>"}) {
    slot_rec s{};
    ASSERT_EQ(rec_unpack_one(&kSlotDoc, d, static_cast<int>(std::strlen(d)), &s), 0) << d;
    EXPECT_EQ(s.n, 0) << d;
    EXPECT_EQ(s.slots, nullptr) << d;
    rec_release_fields(&kSlotTable, &s);
  }
}

TEST(RecRows, AReadThatStopsInPlaceKeepsTheCallersValuesFromTheFailingRow) {
  // Rows are taken in table order. When b is missing or unreadable, c keeps the caller's -9
  // although the document has a readable <c>; when a is missing, nothing is changed at all.
  struct Case {
    const char* inner;
    int rc;
    sizing want;
  } cases[] = {
      {"<a>1</a><b>2</b><c>3</c><owned>t</owned>", 0, {1, 2, 3, nullptr}},
      {"<a>1</a><c>3</c>", -5, {1, -9, -9, nullptr}},
      {"<a>1</a><b>x</b><c>3</c><owned>t</owned>", -2, {1, -9, -9, nullptr}},
      {"<b>2</b>", -5, {-9, -9, -9, nullptr}},
  };
  for (const Case& c : cases) {
    std::string d = std::string("<data><z>") + c.inner + "</z></data>";
    sizing z{-9, -9, -9, nullptr};
    EXPECT_EQ(rec_unpack_one(&kSizingDoc, d.c_str(), static_cast<int>(d.size()), &z), c.rc) << d;
    EXPECT_EQ(z.a, c.want.a) << d;
    EXPECT_EQ(z.b, c.want.b) << d;
    EXPECT_EQ(z.c, c.want.c) << d;
    if (c.rc == 0) {
      EXPECT_STREQ(z.owned, "t");
    } else {
      EXPECT_EQ(z.owned, nullptr) << d;
    }
    rec_release_fields(&kSizingTable, &z);
  }
}

namespace {

struct none_list {
  char* names;
};
// Compared with kTypesList above, bad data gives no list here instead of an empty one.
constexpr RecListSpec kNoneList{"names_len", RL_SIZE_OPTIONAL | RL_BAD_DATA_NONE};
constexpr RecField kNoneListRows[] = {RF_ENTLIST(none_list, names, "names", RF_OMIT_EMPTY, kNoneList)};
constexpr RecTable kNoneListTable = REC_TABLE(none_list, kNoneListRows);
constexpr RecDocSpec kNoneListDoc{.collection = "l", .rows = &kNoneListTable};

}  // namespace

TEST(RecRows, ANameListWhoseDataCannotBeReadIsNoList) {
  // The list needs both its size and its data: either one alone leaves the pointer null, with
  // result 0.
  struct Case {
    const char* inner;
    bool list;
  } cases[] = {
      {"<names_len>2</names_len><names>YQA=</names>", true},
      {"<names_len>2</names_len><names>@@@</names>", false},
      {"<names_len>2</names_len>", false},
      {"<names>YQA=</names>", false},
  };
  for (const Case& c : cases) {
    std::string d = std::string("<data><l>") + c.inner + "</l></data>";
    none_list l{};
    ASSERT_EQ(rec_unpack_one(&kNoneListDoc, d.c_str(), static_cast<int>(d.size()), &l), 0) << d;
    EXPECT_EQ(l.names != nullptr, c.list) << d;
    rec_release_fields(&kNoneListTable, &l);
  }
  // RF_OMIT_EMPTY covers the size element as well, so nothing is left behind that would promise a
  // list.
  none_list absent{};
  EXPECT_EQ(body(pack_one(&kNoneListDoc, &absent)), "<data><l/></data>") << "no list writes neither element";
}
// ========= embedded lists carrying their collection values, an older form
// read by its own reader, a presence element after the document, owned parts
// made even when missing, and list counts above the list refused

namespace {

struct emb_item {
  // The array form of the embedded records. emb_node below has the same value and a link, and
  // stands for the older, linked form.
  vki32 v;
};
constexpr RecField kEmbItemRows[] = {RF_NUM(emb_item, v, "v", RF_REQ, 0)};
constexpr RecTable kEmbItemTable = REC_TABLE(emb_item, kEmbItemRows);
constexpr RecDocSpec kEmbItemDoc{.collection = "items", .item = "i", .count_name = "n", .rows = &kEmbItemTable};

struct emb_node {
  vki32 v;
  emb_node* next;
};
constexpr RecField kEmbNodeRows[] = {RF_NUM(emb_node, v, "v", RF_REQ, 0)};
constexpr RecTable kEmbNodeTable = REC_TABLE(emb_node, kEmbNodeRows);
constexpr RecDocSpec kEmbNodeDoc{.collection = "nodes",
                                 .item = "node",
                                 .count_name = "n",
                                 .count_first = false,
                                 .rows = &kEmbNodeTable,
                                 .link_off = offsetof(emb_node, next)};

struct emb_part {
  vki32 w;
};
// The default 5 shows up when the part is created without an element to read it from.
constexpr RecField kEmbPartRows[] = {RF_NUM(emb_part, w, "w", 0, 5)};
constexpr RecTable kEmbPartTable = REC_TABLE(emb_part, kEmbPartRows);

struct emb_outer {
  // n_items and last belong to the embedded items document: its count is stored in the one and its
  // collection value in the other, although both are members of the outer record.
  emb_item* items;
  vki32 n_items;
  vku32 last;
  emb_node* nodes;
  emb_part* part;
  emb_node* listed;
  vku16 n_listed;
};

// The older form holds nodes; each becomes an item of ten times its value.
int emb_older(const char* text, int len, void** list, int* count) {
  // Reads the older document with its own spec and converts it, multiplying by 10 so that the test
  // can tell which reader was used: a node of 2 becomes an item of 20. An empty or failed read
  // leaves the caller's results alone. The nodes are released here, and the new array passes to
  // the caller and is freed with the outer record, so it must come from the engine's allocator.
  void* nodes = nullptr;
  int n = 0;
  int rc = rec_unpack(&kEmbNodeDoc, text, len, &nodes, &n, nullptr);
  if (rc != 0 || n == 0) return rc;
  auto* items = static_cast<emb_item*>(rec_calloc(static_cast<size_t>(n), sizeof(emb_item)));
  int i = 0;
  for (auto* x = static_cast<emb_node*>(nodes); x != nullptr; x = x->next) items[i++].v = x->v * 10;
  rec_release(&kEmbNodeDoc, nodes, 0);
  *list = items;
  *count = n;
  return 0;
}

// These rows are offsets into emb_outer, not into a head struct of their own. RF_CONST writes
// <ok>1</ok> and belongs to no member.
constexpr RecField kEmbHeadRows[] = {RF_NUM(emb_outer, last, "last", 0, 0), RF_CONST("ok", 1)};
constexpr RecTable kEmbHeadTable = REC_TABLE(emb_outer, kEmbHeadRows);
// alt_unpack is used for the element under the older name, whose content is not in the form that
// `doc` describes. null_rc is the result when n_items promises records and the array is null.
constexpr RecEmbedSpec kEmbItems{.doc = &kEmbItemDoc,
                                 .count_off = offsetof(emb_outer, n_items),
                                 .count_kind = RK_I32,
                                 .policy = RE_COUNT_FROM_DOC,
                                 .pack_flag = 0,
                                 .null_rc = -11,
                                 .head_rows = &kEmbHeadTable,
                                 .alt_unpack = emb_older};
constexpr RecEmbedSpec kEmbNodes = REC_EMBED_LIST_SPEC(kEmbNodeDoc, 0);
constexpr RecRepeatSpec kEmbListed{.elem = &kEmbNodeTable,
                                   .store = RS_LIST,
                                   .count_off = offsetof(emb_outer, n_listed),
                                   .count_kind = RK_U16,
                                   .next_off = offsetof(emb_node, next),
                                   .null_rc = -11};
// The presence element stands behind the document it announces, yet it still decides whether that
// document is read. n_listed is marked RF_FIRST because the repeat takes its count from it.
constexpr RecField kEmbOuterRows[] = {
    RF_ALT(RF_EMBED(emb_outer, items, "items", 0, kEmbItems), "old"),
    RF_PRESENCE_AFTER(RF_EMBED(emb_outer, nodes, "nodes", 0, kEmbNodes), "has_nodes"),
    RF_SUBREC(emb_outer, part, "part", RF_NEW_WHEN_MISSING, kEmbPartTable),
    RF_NUM(emb_outer, n_listed, "n_listed", RF_FIRST, 0),
    RF_REPEAT(emb_outer, listed, "listed/node", 0, kEmbListed),
};
constexpr RecTable kEmbOuterTable = REC_TABLE(emb_outer, kEmbOuterRows);
constexpr RecDocSpec kEmbOuterDoc{.collection = "o", .rows = &kEmbOuterTable};

// The frame the engine puts round an embedded document: a version element and then the document
// itself in <xml_data>.
std::string emb_embedded(const char* name, const char* inner) {
  return std::string("<") + name + "><xml_version>1.0</xml_version><xml_data>" + inner + "</xml_data></" + name + ">";
}

}  // namespace

TEST(RecRows, EmbeddedCollectionValuesOlderFormsPresenceAfterPartsAlwaysMadeAndListCounts) {
  emb_item items[] = {{1}, {2}};
  emb_node n2{6, nullptr}, n1{5, &n2};
  emb_node solo{3, nullptr};
  emb_part part{4};
  // Everything lies on the stack and is only read by the packer. `back`, by contrast, owns its
  // buffers and is released through the table.
  emb_outer o{items, 2, 7, &solo, &part, &n1, 2};
  std::string doc = pack_one(&kEmbOuterDoc, &o);
  EXPECT_EQ(body(doc),
            "<data><o>" +
                emb_embedded("items",
                             "<data><items><n>2</n><last>7</last><ok>1</ok><i><v>1</v></i><i><v>2</v>"
                             "</i></items></data>") +
                emb_embedded("nodes", "<data><nodes><node><v>3</v></node><n>1</n></nodes></data>") +
                "<has_nodes>1</has_nodes><part><w>4</w></part><n_listed>2</n_listed><listed><node><v>5</v></node>"
                "<node><v>6</v></node></listed></o></data>");
  expect_xmllint_ok(doc);
  emb_outer back{};
  ASSERT_EQ(rec_unpack_one(&kEmbOuterDoc, doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  ASSERT_EQ(back.n_items, 2);
  EXPECT_EQ(back.items[1].v, 2);
  EXPECT_EQ(back.last, 7u) << "the embedded document's collection value";
  ASSERT_NE(back.nodes, nullptr);
  EXPECT_EQ(back.nodes->v, 3);
  EXPECT_EQ(back.part->w, 4);
  ASSERT_EQ(back.n_listed, 2);
  EXPECT_EQ(back.listed->next->v, 6);
  rec_release_fields(&kEmbOuterTable, &back);

  // A count above what its array or list holds is refused, not written.
  for (emb_outer bad :
       {emb_outer{nullptr, 1, 0, nullptr, nullptr, nullptr, 0}, emb_outer{nullptr, 0, 0, nullptr, nullptr, &n1, 3}}) {
    char* text = nullptr;
    int len = 0;
    EXPECT_EQ(rec_pack_one(&kEmbOuterDoc, &text, &len, &bad), -11);
    EXPECT_EQ(text, nullptr);
  }

  const std::string old_nodes =
      emb_embedded("old", "<data><nodes><node><v>1</v></node><node><v>2</v></node><n>2</n></nodes></data>");
  // Values of 20 come through the older reader and 9 from the current form. An <items> that holds
  // plain text counts as not there, so the older element is still tried. A presence of 1 without
  // its document fails with -5.
  struct Case {
    std::string doc;
    int rc;
    int n_items;
    vki32 second;  // the second item's value
    bool nodes;
    vki32 w;
  } cases[] = {
      // The older name, in its own form.
      {"<data><o>" + old_nodes + "</o></data>", 0, 2, 20, false, 5},
      // The current name wins over the older one.
      {"<data><o>" + emb_embedded("items", "<data><items><n>2</n><i><v>8</v></i><i><v>9</v></i></items></data>") +
           old_nodes + "</o></data>",
       0, 2, 9, false, 5},
      // An element that holds no document falls back to the older name.
      {"<data><o><items>x</items>" + old_nodes + "</o></data>", 0, 2, 20, false, 5},
      // The presence element decides whether the document is read.
      {"<data><o>" + emb_embedded("nodes", "<data><nodes><node><v>3</v></node><n>1</n></nodes></data>") +
           "<has_nodes>0</has_nodes></o></data>",
       0, 0, 0, false, 5},
      {"<data><o>" + emb_embedded("nodes", "<data><nodes><node><v>3</v></node><n>1</n></nodes></data>") +
           "<has_nodes>1</has_nodes><part/></o></data>",
       0, 0, 0, true, 5},
      {"<data><o><has_nodes>1</has_nodes></o></data>", -5, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    emb_outer r{};
    EXPECT_EQ(rec_unpack_one(&kEmbOuterDoc, c.doc.c_str(), static_cast<int>(c.doc.size()), &r), c.rc) << c.doc;
    EXPECT_EQ(r.n_items, c.n_items) << c.doc;
    if (c.n_items > 1) {
      EXPECT_EQ(r.items[1].v, c.second) << c.doc;
    }
    EXPECT_EQ(r.nodes != nullptr, c.nodes) << c.doc;
    if (c.rc == 0) {
      // RF_NEW_WHEN_MISSING allocates the part and fills in its defaults, so after a successful
      // read the pointer can be used without a check.
      ASSERT_NE(r.part, nullptr) << "made even when missing: " << c.doc;
      EXPECT_EQ(r.part->w, c.w) << c.doc;
    }
    rec_release_fields(&kEmbOuterTable, &r);
  }
}

// A fixed array whose count member the document does not carry: the reader
// counts the elements present into it, and more than the array holds fail
// before any element is read.
struct cp_elem {
  char name[8];
};
struct cp_rec {
  // The array is part of the record and n says how many of its two slots are in use. No element
  // carries n.
  cp_elem users[2];
  int n;
};
constexpr RecField kCpElemRows[] = {RF_TEXT(cp_elem, name, "name", RF_REQ)};
constexpr RecTable kCpElemTable = REC_TABLE(cp_elem, kCpElemRows);
// count_present sets n from the elements found. Together with over_max_fails the number is
// compared with 2 first, so a third element fails the read and is not cut off.
constexpr RecRepeatSpec kCpRepeat{.elem = &kCpElemTable,
                                  .store = RS_FIXED,
                                  .max = 2,
                                  .count_off = REC_OFF(cp_rec, n),
                                  .over_max_fails = true,
                                  .count_present = true};
constexpr RecField kCpRows[] = {RF_REPEAT(cp_rec, users, "user", 0, kCpRepeat)};
constexpr RecTable kCpTable = REC_TABLE(cp_rec, kCpRows);
constexpr RecDocSpec kCpDoc{.collection = "c", .rows = &kCpTable};

TEST(RecRows, RepeatCountsElementsPresentIntoAnUncarriedMember) {
  // The second user has an empty name and is still written, because n decides how many slots go
  // out and their content does not.
  cp_rec rec{{{"a"}, {""}}, 2};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack_one(&kCpDoc, &text, &len, &rec), 0);
  std::string doc = take(text, len);
  EXPECT_EQ(body(doc), "<data><c><user><name>a</name></user><user><name/></user></c></data>");
  expect_xmllint_ok(doc);

  struct Case {
    std::string doc;
    int rc;
    int n;
  } cases[] = {
      {doc, 0, 2},  // an empty name still counts
      {"<data><c/></data>", 0, 0},
      {"<data><c><user><name>x</name></user></c></data>", 0, 1},
      {"<data><c><user><name>x</name></user><user><name>y</name></user><user><name>z</name></user></c></data>", -2, 0},
  };
  for (const Case& c : cases) {
    // Starts with names and a count that are in no document. After the failing case they must be
    // gone, which shows that the record was cleared and that no user was stored.
    cp_rec r{{{"q"}, {"q"}}, 9};
    EXPECT_EQ(rec_unpack_one(&kCpDoc, c.doc.c_str(), static_cast<int>(c.doc.size()), &r), c.rc) << c.doc;
    EXPECT_EQ(r.n, c.n) << c.doc;
    if (c.rc == -2) {
      EXPECT_EQ(r.users[0].name[0], '\0') << "nothing read: " << c.doc;
    }
  }
}

// A strict list size: a negative one, or one beyond the decoded data, fails
// the read with -2; a size within the data reads its bytes, still ended by
// an empty name.
struct ss_rec {
  char* names;
};
// No size name is given, so the list uses the standard pair of elements, <length> and <data>,
// inside <names>.
constexpr RecListSpec kSsList{nullptr, RL_STRICT_SIZE};
constexpr RecField kSsRows[] = {RF_ENTLIST(ss_rec, names, "names", 0, kSsList)};
constexpr RecTable kSsTable = REC_TABLE(ss_rec, kSsRows);
constexpr RecDocSpec kSsDoc{.collection = "c", .rows = &kSsTable};

// Walks the list name by name, stepping over each text and its NUL, and stops at the empty name.
// It relies on that ending, so a list that was cut without one would run on past its buffer.
std::string ss_names(const char* list) {
  if (list == nullptr) return "null";
  std::string s = "[";
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) s += std::string(p) + ",";
  return s + "]";
}

TEST(RecRows, StrictListSizeRefusesSizesTheDataDoesNotHold) {
  // "YQBiAAA=" is "a\0b\0\0".
  struct Case {
    const char* names;
    int rc;
    const char* list;  // names read, "null" for none
  } cases[] = {
      {"<length>5</length><data>YQBiAAA=</data>", 0, "[a,b,]"},
      {"<length>2</length><data>YQBiAAA=</data>", 0, "[a,]"},  // cut within the data: still ends
      {"<length>6</length><data>YQBiAAA=</data>", -2, "null"},
      {"<length>-1</length><data>YQBiAAA=</data>", -2, "null"},
      {"<length>0</length>", 0, "null"},
      {"<length>3</length>", -5, "null"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("<data><c><names>") + c.names + "</names></c></data>";
    ss_rec r{};
    EXPECT_EQ(rec_unpack_one(&kSsDoc, doc.c_str(), static_cast<int>(doc.size()), &r), c.rc) << doc;
    EXPECT_EQ(ss_names(r.names), c.list) << doc;
    rec_release_fields(&kSsTable, &r);
  }
}

// A required nested count with a result of its own: missing, unreadable or
// above the elements present, the read fails with that one result.
struct nc_elem {
  char name[8];
  nc_elem* next;
};
struct nc_rec {
  nc_elem* first;
};
constexpr RecField kNcElemRows[] = {RF_TEXT(nc_elem, name, "", RF_REQ)};
constexpr RecTable kNcElemTable = REC_TABLE(nc_elem, kNcElemRows);
// count_rc covers a count that is missing or unreadable, and short_rc one that is above the
// elements present. Both are set to 1, so a caller sees a single result for all three.
constexpr RecRepeatSpec kNcRepeat{.elem = &kNcElemTable,
                                  .store = RS_LIST,
                                  .count_name = "n",
                                  .next_off = REC_OFF(nc_elem, next),
                                  .short_rc = 1,
                                  .count_rc = 1};
constexpr RecField kNcRows[] = {RF_REPEAT(nc_rec, first, "w/e", RF_REQ, kNcRepeat)};
constexpr RecTable kNcTable = REC_TABLE(nc_rec, kNcRows);
constexpr RecDocSpec kNcDoc{.collection = "c", .rows = &kNcTable};

TEST(RecRows, RequiredRepeatCountHasItsOwnResult) {
  // The count stands beside the wrapper <w>, not in it. In the last case one node has been read
  // when the shortage shows, and it must not remain in the record.
  struct Case {
    const char* body;
    int rc;
  } cases[] = {
      {"<n>1</n><w><e>a</e></w>", 0},
      {"<w><e>a</e></w>", 1},
      {"<n>x</n><w><e>a</e></w>", 1},
      {"<n>2</n><w><e>a</e></w>", 1},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("<data><c>") + c.body + "</c></data>";
    nc_rec r{};
    EXPECT_EQ(rec_unpack_one(&kNcDoc, doc.c_str(), static_cast<int>(doc.size()), &r), c.rc) << doc;
    EXPECT_EQ(r.first != nullptr, c.rc == 0) << doc;
    rec_release_fields(&kNcTable, &r);
  }
}

// MAC texts: written lower case, read in either case, and anything but six
// hexadecimal pairs fails a required row and reads as zero bytes otherwise.
// A list inside a record held by value, inside an item, reads back from
// under that record's element.
TEST(RecRows, MacTextsAndListsInsideInlineRecords) {
  struct node {
    vku8 mac[6];
    node* next;
    node* prev;
  };
  struct inner {
    node* first;
    node* last;
    vku32 n;
  };
  struct item {
    vku8 opt[6];
    inner in;
  };
  static constexpr RecField node_rows[] = {RF_MAC(node, mac, "", RF_REQ)};
  static constexpr RecTable node_table = REC_TABLE(node, node_rows);
  // `last` and the count lie in the inner record, so their offsets are relative to that one, while
  // next and prev are relative to the node. The outer item adds the place of `in`.
  static constexpr RecRepeatSpec nodes = {.elem = &node_table,
                                          .store = RS_LIST,
                                          .count_name = "n",
                                          .count_off = REC_OFF(inner, n),
                                          .count_kind = REC_KIND(inner, n),
                                          .next_off = REC_OFF(node, next),
                                          .prev_off = REC_OFF(node, prev),
                                          .last_off = REC_OFF(inner, last),
                                          .wrapper_always = true};
  static constexpr RecField inner_rows[] = {RF_REPEAT(inner, first, "list/mac", RF_REQ, nodes)};
  static constexpr RecTable inner_table = REC_TABLE(inner, inner_rows);
  static constexpr RecField item_rows[] = {
      RF_MAC(item, opt, "opt", 0),
      RF_INLINE(item, in, "in", RF_REQ, inner_table),
  };
  static constexpr RecTable item_table = REC_TABLE(item, item_rows);
  const RecDocSpec spec{.collection = "items", .item = "item", .count_name = "n_items", .rows = &item_table};

  // Writes the count separately from the addresses, so a case can make the two disagree. The inner
  // record's elements stand under <in>, and the reader has to look for the list there and not
  // directly under <item>.
  auto doc_of = [](const char* opt, const char* macs, int n) {
    return std::string("<data><items><n_items>1</n_items><item><opt>") + opt + "</opt><in><n>" + std::to_string(n) +
           "</n><list>" + macs + "</list></in></item></items></data>";
  };
  // Mixed case on input. The packed text further down must be lower case throughout, both for the
  // optional member and for the list.
  const std::string good = doc_of("0A:1b:2C:3d:4E:5f", "<mac>FE:DC:BA:98:76:54</mac><mac>00:00:00:00:00:01</mac>", 2);
  void* recs = nullptr;
  int count = 0;
  ASSERT_EQ(rec_unpack(&spec, good.c_str(), static_cast<int>(good.size()), &recs, &count, nullptr), 0);
  ASSERT_EQ(count, 1);
  auto* it = static_cast<item*>(recs);
  ASSERT_EQ(it->in.n, 2u);
  EXPECT_EQ(it->in.last->prev, it->in.first);
  EXPECT_EQ(it->in.first->mac[0], 0xFE);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(rec_pack(&spec, &text, &len, recs, count, nullptr), 0);
  std::string packed(text, static_cast<size_t>(len));
  RecDoc::_xmlFree(text);
  expect_xmllint_ok(packed);
  EXPECT_NE(packed.find("<opt>0a:1b:2c:3d:4e:5f</opt>"), std::string::npos) << packed;
  EXPECT_NE(packed.find("<list><mac>fe:dc:ba:98:76:54</mac><mac>00:00:00:00:00:01</mac></list>"), std::string::npos)
      << packed;
  rec_release(&spec, recs, count);

  struct Case {
    std::string doc;
    int rc;
    vku8 opt0;
  };
  // For the optional address five or seven pairs give six zero bytes and no error. In the list,
  // where the address is required, a single digit in the last place, dashes instead of colons and
  // the letter g each fail with -2. Two addresses promised and one present gives -8.
  const Case cases[] = {
      {doc_of("0a:1b:2c:3d:4e", "<mac>00:00:00:00:00:01</mac>", 1), 0, 0},
      {doc_of("0a:1b:2c:3d:4e:5f:60", "", 0), 0, 0},
      {doc_of("", "<mac>00:00:00:00:00:1</mac>", 1), -2, 0},
      {doc_of("", "<mac>00-00-00-00-00-01</mac>", 1), -2, 0},
      {doc_of("", "<mac>00:00:00:00:00:0g</mac>", 1), -2, 0},
      {doc_of("", "<mac>00:00:00:00:00:01</mac>", 2), -8, 0},
  };
  for (const Case& c : cases) {
    recs = nullptr;
    count = 0;
    EXPECT_EQ(rec_unpack(&spec, c.doc.c_str(), static_cast<int>(c.doc.size()), &recs, &count, nullptr), c.rc) << c.doc;
    if (c.rc == 0 && recs != nullptr) {
      EXPECT_EQ(static_cast<item*>(recs)->opt[0], c.opt0) << c.doc;
    }
    if (c.rc != 0) {
      EXPECT_EQ(recs, nullptr) << c.doc;
    }
    rec_release(&spec, recs, count);
  }
}
