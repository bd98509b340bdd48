// The event texts document: the served tables round-trip, UTF-8 names stand
// in the document as the table holds them and unpack to Latin-1, and the
// reader's refusals return nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/system/fwlogquery.h"
#include "sysdoc_support.h"

namespace {

// Owns the strings and hands the packer arrays of raw pointers into them. Because short strings
// may keep their characters inside the string object, adding or moving a string after
// construction, or copying the whole struct, would leave msg_ptrs and mod_ptrs pointing at the
// wrong memory.
struct Tables {
  std::vector<std::string> msgs, mods;
  std::vector<vku8> table;
  std::vector<const char*> msg_ptrs, mod_ptrs;
  Tables(int n_msgs, int n_mods) {
    // Every fiftieth text, 0, 50 and so on up to 350, carries characters that XML must escape, so
    // escaping is tried in a few texts among many plain ones.
    for (int i = 0; i < n_msgs; i++) msgs.push_back("event " + std::to_string(i) + (i % 50 == 0 ? " & <x>" : ""));
    for (int i = 0; i < n_mods; i++) mods.push_back("module " + std::to_string(i));
    if (n_mods > 1) mods[1] = "Configura\xc3\xa7\xc3\xa3o";  // UTF-8, as the daemon holds it
    // One byte for each pair of message and module, 1 at every third index and 0 elsewhere, so a
    // shifted or shortened table does not compare equal.
    for (int i = 0; i < n_msgs * n_mods; i++) table.push_back(static_cast<vku8>(i % 3 == 0));
    // The pointers are taken only now, when both vectors have their final size and mods[1] has its
    // final text.
    for (auto& s : msgs) msg_ptrs.push_back(s.c_str());
    for (auto& s : mods) mod_ptrs.push_back(s.c_str());
  }
  // Returns the packer's code instead of checking it, so the calling test decides what to expect.
  int pack(std::string* doc) const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_log_strings(&text, &len, msg_ptrs.data(), static_cast<int>(msgs.size()), mod_ptrs.data(),
                                  static_cast<int>(mods.size()), table.data());
    *doc = take_text(text, len);
    return rc;
  }
};

// Outputs start as values the reader would not give back: address 1 for pointers and -1 for
// counts. An output the reader leaves untouched therefore shows up in empty(). The destructor
// frees all the pointers, so it depends on the reader having replaced them on failure too.
struct Unpacked {
  char** msgs = reinterpret_cast<char**>(1);
  char** mods = reinterpret_cast<char**>(1);
  int n_msgs = -1, n_mods = -1;
  vku8* table = reinterpret_cast<vku8*>(1);
  int rc;
  explicit Unpacked(const std::string& doc) {
    rc = desempacota_log_strings(doc.c_str(), doc_len(doc), &msgs, &n_msgs, &mods, &n_mods, &table);
  }
  bool empty() const { return msgs == nullptr && mods == nullptr && table == nullptr && n_msgs == 0 && n_mods == 0; }
  // Each text is its own allocation, as are the two pointer arrays and the table. A null text or
  // array needs no check, because free accepts null.
  ~Unpacked() {
    for (int i = 0; i < n_msgs; i++) std::free(msgs[i]);
    for (int i = 0; i < n_mods; i++) std::free(mods[i]);
    std::free(msgs);
    std::free(mods);
    std::free(table);
  }
};

TEST(LogStringsDoc, ServedTablesRoundTrip) {
  // 391 messages by 51 modules make a table of 19941 bytes.
  Tables t(391, 51);
  std::string doc;
  ASSERT_EQ(t.pack(&doc), 0);
  expect_sound_doc(doc);
  std::string name;
  // XPath counts from 1, so mod_msg[2] is mods[1], the one name with bytes outside ASCII.
  ASSERT_EQ(run_tool({"xmllint", "--xpath", "string(/data/mod_msgs/mod_msg[2])", "-"}, &name, &doc), 0);
  // Drops the line end the tool may print after the value, which is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  EXPECT_EQ(name, t.mods[1]);  // the same bytes as the table's
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  // The counts are asserted before anything is indexed, since the lines below read msgs[50],
  // mods[1] and the whole table.
  ASSERT_EQ(u.n_msgs, 391);
  ASSERT_EQ(u.n_mods, 51);
  EXPECT_STREQ(u.mods[1], "Configura\xe7\xe3o");  // one Latin-1 byte per letter
  EXPECT_STREQ(u.msgs[50], "event 50 & <x>");
  EXPECT_EQ(std::memcmp(u.table, t.table.data(), t.table.size()), 0);
}

TEST(LogStringsDoc, PackerRefusals) {
  Tables t(3, 2);
  // Starting from a non-null pointer shows that a refusal writes null itself.
  char* text = reinterpret_cast<char*>(1);
  int len = 4;
  // In UTF-8 the byte E9 opens a sequence that needs two more bytes, and here the string ends
  // instead.
  const char* bad_utf8[] = {"caf\xe9", "ok"};
  // Each case spoils one argument and keeps the rest valid, so the -3 can be traced to that
  // argument.
  struct Case {
    const char* const* msgs;
    int n_msgs;
    const char* const* mods;
    int n_mods;
    const vku8* table;
  } cases[] = {
      {t.msg_ptrs.data(), 3, t.mod_ptrs.data(), 0, t.table.data()},
      {t.msg_ptrs.data(), -1, t.mod_ptrs.data(), 2, t.table.data()},
      {nullptr, 3, t.mod_ptrs.data(), 2, t.table.data()},
      {t.msg_ptrs.data(), 3, t.mod_ptrs.data(), 2, nullptr},
      {t.msg_ptrs.data(), 3, bad_utf8, 2, t.table.data()},  // Latin-1 where UTF-8 is due
  };
  for (const Case& c : cases) {
    EXPECT_EQ(empacota_log_strings(&text, &len, c.msgs, c.n_msgs, c.mods, c.n_mods, c.table), -3);
    EXPECT_EQ(text, nullptr);
  }
  // A missing text is written empty.
  const char* with_null[] = {"a", nullptr, "c"};
  ASSERT_EQ(empacota_log_strings(&text, &len, with_null, 3, t.mod_ptrs.data(), 2, t.table.data()), 0);
  std::string doc = take_text(text, len);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  // The null text comes back as null, not as an empty string, and it keeps its place: "c" is still
  // at index 2.
  EXPECT_EQ(u.msgs[1], nullptr);
  EXPECT_STREQ(u.msgs[2], "c");
}

TEST(LogStringsDoc, ReaderCases) {
  // A sound module list of one entry, shared by the cases whose fault lies in the messages or in
  // the table.
  const std::string mods = "<mod_msgs><mod_msgs_num>1</mod_msgs_num><mod_msg>m</mod_msg></mod_msgs>";
  // A count of zero or below and text that does not parse give -2. A missing module count, a
  // missing table and fewer texts than counted give -5.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
  } cases[] = {
      {"no texts",
       "<data><log_msgs><log_msgs_num>0</log_msgs_num></log_msgs>" + mods + "<mod_msg_array></mod_msg_array></data>",
       -2},
      {"negative count", "<data><log_msgs><log_msgs_num>-2</log_msgs_num></log_msgs>" + mods + "</data>", -2},
      {"fewer texts than counted",
       "<data><log_msgs><log_msgs_num>3</log_msgs_num><log_msg>a</log_msg><log_msg>b"
       "</log_msg></log_msgs>" +
           mods + "<mod_msg_array>AAAA</mod_msg_array></data>",
       -5},
      {"module count missing",
       "<data><log_msgs><log_msgs_num>1</log_msgs_num><log_msg>a</log_msg></log_msgs><mod_msgs><mod_msg>m</mod_msg>"
       "</mod_msgs><mod_msg_array>AA==</mod_msg_array></data>",
       -5},
      {"table missing",
       "<data><log_msgs><log_msgs_num>1</log_msgs_num><log_msg>a</log_msg></log_msgs>" + mods + "</data>", -5},
      {"not a document", "<data><log_msgs>", -2},
  };
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.what;
    EXPECT_TRUE(u.empty()) << c.what;
  }
  // A short table leaves the rest zero.
  Unpacked u(
      "<data><log_msgs><log_msgs_num>2</log_msgs_num><log_msg>a</log_msg><log_msg>b</log_msg></log_msgs><mod_msgs>"
      "<mod_msgs_num>2</mod_msgs_num><mod_msg>m</mod_msg><mod_msg>n</mod_msg></mod_msgs>"
      "<mod_msg_array>BwcH</mod_msg_array></data>");
  // Two messages by two modules need four bytes and the document brings three, so only the last
  // cell is filled in by the reader.
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(std::vector<vku8>(u.table, u.table + 4), (std::vector<vku8>{7, 7, 7, 0}));
  for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
    char** m = nullptr;
    int n = -1;
    vku8* tab = nullptr;
    // One pair of variables can serve for both messages and modules here, because both lists come
    // back null with a count of 0.
    EXPECT_EQ(desempacota_log_strings(empty, 0, &m, &n, &m, &n, &tab), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(n, 0);
  }
  int n = 0;
  char** m = nullptr;
  // The output pointers are checked even though the document itself parses.
  EXPECT_EQ(desempacota_log_strings("<data/>", 7, &m, &n, &m, &n, nullptr), -3);
}

}  // namespace
