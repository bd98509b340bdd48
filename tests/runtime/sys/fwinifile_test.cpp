/*
 * Checks the INI code as one round trip: reading a file into a list of sections and pairs, looking
 * values up, changing them and writing the list back. Reading keeps the file's order and its
 * duplicates, while setting puts entries at the front, and the writer follows the list. dump
 * flattens a list into one string, so a single comparison covers content and order. Python's
 * configparser reads and writes the same files as an independent check, and TestRoot keeps them
 * all in a scratch tree.
 */
#include "runtime/sys/fwinifile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testroot.h"

namespace {

// Owns a list for the length of a test.
struct IniList {
  // Null is a valid empty list: the setters build on it, and the writer turns it into an empty
  // file.
  fwini_tag* head = nullptr;
  ~IniList() { fwini_destroy_tags(&head); }
};

// The list as text: "[tag]name=value;" per pair, in list order.
std::string dump(const fwini_tag* list) {
  std::string out;
  for (const fwini_tag* t = list; t != nullptr; t = t->p_next) {
    out += "[" + std::string(t->name) + "]";
    for (const fwini_value* v = t->p_vals; v != nullptr; v = v->p_next)
      out += std::string(v->name) + "=" + v->value + ";";
  }
  return out;
}

// The same form from Python's configparser, as the other program that reads
// and writes these files.
const std::string kPyDump = R"(
import configparser, sys
cp = configparser.ConfigParser(interpolation=None)
cp.optionxform = str
with open(sys.argv[1], encoding='latin-1') as f:
    cp.read_file(f)
sys.stdout.write(''.join('[' + s + ']' + ''.join(k + '=' + v + ';' for k, v in cp.items(s, raw=True))
                         for s in cp.sections()))
)";

// Covers an empty value, a section name with a space, and "=" and "#" inside values. Without
// optionxform set to str, configparser would turn "Cipher" into lower case.
const std::string kPyWrite = R"(
import configparser, sys
cp = configparser.ConfigParser(interpolation=None)
cp.optionxform = str
cp['server'] = {'port': '1194', 'proto': 'udp', 'Cipher': 'AES-256-GCM', 'push': 'route 10.0.0.0 255.0.0.0'}
cp['empty value'] = {'x': ''}
cp['paths'] = {'dir': '/etc/openvpn', 'eq': 'a=b', 'hash': 'v # not a comment', 'list': '1, 2,3'}
with open(sys.argv[1], 'w') as f:
    cp.write(f)
)";

// The script goes in on standard input, which is what "-" means to Python, and path becomes
// sys.argv[1]. A script that fails is a test failure here, whatever the caller compares.
std::string python(const std::string& script, const std::string& path) {
  std::string out;
  EXPECT_EQ(run_tool({"/usr/bin/python3", "-", path}, &out, &script), 0);
  return out;
}

class IniFile : public ::testing::Test {
 protected:
  std::string path(const std::string& rel = "/etc/test.ini") const { return root / rel; }
  // The reader overwrites the head without freeing what it held, so each call needs a fresh
  // IniList.
  int read(const std::string& content, IniList* list) const {
    root.write("/etc/test.ini", content);
    return fwini_read_file(path().c_str(), &list->head);
  }
  // Neither fwini_write_file nor Python's open creates a missing directory.
  void SetUp() override { ::mkdir((root / "/etc").c_str(), 0755); }
  TestRoot root;
};

}  // namespace

// A positive result is the number of the line that stopped the reading, with comments and blank
// lines counted. What was read before that line stays in the list, so dump is compared for the
// failing cases too.
TEST_F(IniFile, ReadFollowsTheLineRules) {
  struct Case {
    const char* what;
    std::string content;
    int rc;
    std::string list;
  };
  // A bracket pair before the first "=" makes the line a section, so "k[x]=v" opens section x,
  // while brackets after it belong to the value. Blanks around names and values are cut, but those
  // inside section brackets are kept. A "#" starts a comment only at the front of a line. The
  // zero-byte content is given its length of 10, since a plain literal would end at that byte.
  const Case cases[] = {
      {"comments only", "# one\n\n   # two\n\t\n", FWINI_ERR_NO_SECTION, ""},
      {"empty file", "", FWINI_ERR_NO_SECTION, ""},
      {"value holds =", "[a]\nx = 1 = 2\n", 0, "[a]x=1 = 2;"},
      {"pair before section", "x = 1\n[a]\n", 1, ""},
      {"third line bad", "[a]\n[b]\nneither\n[c]\n", 3, "[a][b]"},
      {"unclosed section", "[a]\nk=v\n\n[b\n", 4, "[a]k=v;"},
      {"blanks and CRLF", "  [ sp ace ] tail\r\n\t k \t=  \t v w \t\r\n", 0, "[ sp ace ]k=v w;"},
      {"text around brackets", "pre[a]post\n", 0, "[a]"},
      {"bracket before =", "[a]\nk[x]=v\n", 0, "[a][x]"},
      {"empty name and value", "[a]\n= v\nk =\t \n", 0, "[a]=v;k=;"},
      {"# and quotes kept", "[a]\n# c\nk=v # x\nq = \"quoted\" [z]\n", 0, "[a]k=v # x;q=\"quoted\" [z];"},
      {"no final line end", "[a]\nk=v", 0, "[a]k=v;"},
      {"duplicates stay", "[a]\nk=1\nk=2\n[a]\nk=3\n", 0, "[a]k=1;k=2;[a]k=3;"},
      {"zero byte", std::string("[a]\nk=v\0w\n", 10), 2, "[a]"},
  };
  for (const auto& c : cases) {
    IniList list;
    EXPECT_EQ(read(c.content, &list), c.rc) << c.what;
    EXPECT_EQ(dump(list.head), c.list) << c.what;
  }
}

TEST_F(IniFile, LineLengthLimitAndMissingFile) {
  // 81919 characters with the line end is the longest line taken.
  const std::string head = "[a]\nk=";
  // The "k=" takes two characters and the line end one, so this value fills the line to the limit.
  const std::string fits = head + std::string(kFwiniMaxLine - 3, 'v') + "\n";
  IniList ok;
  EXPECT_EQ(read(fits, &ok), 0);
  ASSERT_NE(fwini_get_val(ok.head, "a", "k"), nullptr);
  EXPECT_EQ(std::string(fwini_get_val(ok.head, "a", "k")).size(), static_cast<size_t>(kFwiniMaxLine - 3));

  IniList too_long;
  EXPECT_EQ(read(head + std::string(kFwiniMaxLine - 2, 'v') + "\n[b]\n", &too_long), 2);
  EXPECT_EQ(dump(too_long.head), "[a]");

  IniList none;
  none.head = reinterpret_cast<fwini_tag*>(&none);  // an out slot is cleared even when nothing is read
  EXPECT_EQ(fwini_read_file(path("/etc/absent.ini").c_str(), &none.head), FWINI_ERR_OPEN);
  EXPECT_EQ(none.head, nullptr);
  EXPECT_EQ(fwini_read_file(root.path().c_str(), &none.head), FWINI_ERR_IO);  // a directory opens but cannot be read
}

TEST_F(IniFile, TypedGetters) {
  IniList list;
  ASSERT_EQ(read("[n]\nempty =\nmixed = 12abc\nneg =  -7\nplus=+3\nword = abc\nbig = 99999999999\n"
                 "min = -2147483648\nhuge = 99999999999999999999\narr = 3, 4,5\ngaps = 1,,2, x ,-4,\n",
                 &list),
            0);
  struct Case {
    const char* name;
    int rc;
    int value;
  };
  // A result of 1 leaves the caller's value alone, so 42 survives as a default. Leading digits are
  // enough, which makes "12abc" 12, but a number outside the int range is refused, not cut down.
  const Case ints[] = {{"empty", 1, 42}, {"mixed", 0, 12}, {"neg", 0, -7},        {"plus", 0, 3},
                       {"word", 1, 42},  {"big", 1, 42},   {"min", 0, INT32_MIN}, {"absent", 1, 42}};
  for (const auto& c : ints) {
    int v = 42;
    EXPECT_EQ(fwini_get_val_int(list.head, "n", c.name, &v), c.rc) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  vki64 l = 5;
  EXPECT_EQ(fwini_get_val_long(list.head, "n", "big", &l), 0);
  EXPECT_EQ(l, 99999999999LL);
  // The value is too large even for 64 bits, so l keeps the number from the call before.
  EXPECT_EQ(fwini_get_val_long(list.head, "n", "huge", &l), 1);
  EXPECT_EQ(l, 99999999999LL);
  EXPECT_EQ(fwini_get_val(list.head, "N", "neg"), nullptr);  // case counts
  // A name longer than any line is simply not found.
  EXPECT_EQ(fwini_get_val(list.head, "n", std::string(kFwiniMaxLine + 1, 'x').c_str()), nullptr);

  for (int round = 0; round < 2; ++round) {  // the stored value is not consumed
    int* arr = nullptr;
    int count = 0;
    ASSERT_EQ(fwini_get_val_int_array(list.head, "n", "arr", &arr, &count), 0);
    EXPECT_EQ(std::vector<int>(arr, arr + count), (std::vector<int>{3, 4, 5}));
    // The array belongs to the caller and is released with std::free.
    std::free(arr);
  }
  EXPECT_STREQ(fwini_get_val(list.head, "n", "arr"), "3, 4,5");
  int* arr = nullptr;
  int count = 0;
  ASSERT_EQ(fwini_get_val_int_array(list.head, "n", "gaps", &arr, &count), 0);
  // Empty items are dropped, including the one after the last comma, while an item that is not a
  // number counts as 0.
  EXPECT_EQ(std::vector<int>(arr, arr + count), (std::vector<int>{1, 2, 0, -4}));
  std::free(arr);
  // arr still holds the address just freed, so a failing call has to clear both the pointer and
  // the count.
  EXPECT_EQ(fwini_get_val_int_array(list.head, "n", "empty", &arr, &count), 1);
  EXPECT_EQ(fwini_get_val_int_array(list.head, "n", "absent", &arr, &count), 1);
  EXPECT_EQ(arr, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(IniFile, SettingOrderAndWrittenForm) {
  IniList list;
  // Each new pair goes to the front of its section and each new section to the front of the list.
  // The file therefore shows b before a, and y before x.
  ASSERT_EQ(fwini_set_val(&list.head, "a", "x", "1"), 0);
  ASSERT_EQ(fwini_set_val_int(&list.head, "a", "y", -2), 0);
  ASSERT_EQ(fwini_set_val_long(&list.head, "b", "z", 1LL << 40), 0);
  ASSERT_EQ(fwini_write_file(path().c_str(), list.head), 0);
  EXPECT_EQ(root.read("/etc/test.ini"), "[b]\nz = 1099511627776\n\n[a]\ny = -2\nx = 1\n\n");

  // A changed pair moves to the front of its section; changing the only pair
  // of a section moves the section to the front of the list.
  ASSERT_EQ(fwini_set_val(&list.head, "a", "x", "one"), 0);
  EXPECT_EQ(dump(list.head), "[b]z=1099511627776;[a]x=one;y=-2;");
  const int nums[] = {1, -2, 3};
  ASSERT_EQ(fwini_set_val_int_array(&list.head, "c", "arr", nums, 3), 0);
  // An array without elements is stored as an empty value, not left out.
  ASSERT_EQ(fwini_set_val_int_array(&list.head, "c", "none", nullptr, 0), 0);
  EXPECT_EQ(dump(list.head), "[c]none=;arr=1, -2, 3;[b]z=1099511627776;[a]x=one;y=-2;");
  // Setting removes the old pair first; that empties section b, which goes too, and a new b is
  // then made at the front.
  ASSERT_EQ(fwini_set_val(&list.head, "b", "z", "zz"), 0);
  EXPECT_EQ(dump(list.head), "[b]z=zz;[c]none=;arr=1, -2, 3;[a]x=one;y=-2;");

  // Deleting returns 1 when there was nothing to delete, and leaves the list as it was.
  EXPECT_EQ(fwini_del_val(&list.head, "a", "missing"), 1);
  EXPECT_EQ(fwini_del_val(&list.head, "a", "x"), 0);
  EXPECT_EQ(fwini_del_val(&list.head, "b", "z"), 0);  // its last pair: the section goes too
  EXPECT_EQ(dump(list.head), "[c]none=;arr=1, -2, 3;[a]y=-2;");
  EXPECT_EQ(fwini_del_tag(&list.head, "c"), 0);
  EXPECT_EQ(fwini_del_tag(&list.head, "c"), 1);
  EXPECT_EQ(dump(list.head), "[a]y=-2;");
}

// Setting removes the first match and then looks for another one. If there is one, the new value
// is not stored, so a caller that wants it in has to repeat the call until it returns 0. With the
// pairs 1, 2 and 3 that takes three calls.
TEST_F(IniFile, DuplicatesInAReadList) {
  IniList list;
  ASSERT_EQ(read("[a]\nk=1\nk=2\n[a]\nk=3\n", &list), 0);
  EXPECT_STREQ(fwini_get_val(list.head, "a", "k"), "1");
  // The first pair goes and the second remains: reported, nothing added.
  EXPECT_EQ(fwini_set_val(&list.head, "a", "k", "new"), FWINI_DUPLICATE);
  EXPECT_EQ(dump(list.head), "[a]k=2;[a]k=3;");
  // Again: the emptied first section goes, and the second one's pair remains.
  EXPECT_EQ(fwini_set_val(&list.head, "a", "k", "new"), FWINI_DUPLICATE);
  EXPECT_EQ(dump(list.head), "[a]k=3;");
  EXPECT_EQ(fwini_set_val(&list.head, "a", "k", "new"), 0);
  EXPECT_EQ(dump(list.head), "[a]k=new;");
}

TEST_F(IniFile, LineBreaksNeverReachTheFile) {
  IniList list;
  ASSERT_EQ(fwini_set_val(&list.head, "a", "k", "v"), 0);
  // Written as it stands, the first text would read back as a section "evil" with a pair of its
  // own. Section, name and value are each tried with every text.
  for (const char* bad : {"v\n[evil]\nk = 1", "v\rx", "\n"}) {
    EXPECT_EQ(fwini_set_val(&list.head, "a", "k", bad), FWINI_ERR_BAD_TEXT);
    EXPECT_EQ(fwini_set_val(&list.head, bad, "k", "v"), FWINI_ERR_BAD_TEXT);
    EXPECT_EQ(fwini_set_val(&list.head, "a", bad, "v"), FWINI_ERR_BAD_TEXT);
  }
  EXPECT_EQ(dump(list.head), "[a]k=v;");  // refused sets change nothing
  // The value alone would fit the limit, but together with the name, the separator and the line
  // end it makes a line too long to read back.
  EXPECT_EQ(fwini_set_val(&list.head, "a", "long", std::string(kFwiniMaxLine, 'v').c_str()), FWINI_ERR_BAD_TEXT);

  // A carriage return inside a line is read as text, but not written back.
  IniList read_back;
  ASSERT_EQ(read("[a]\nk = one\rtwo\n", &read_back), 0);
  EXPECT_EQ(fwini_write_file(path().c_str(), read_back.head), FWINI_ERR_BAD_TEXT);
  EXPECT_EQ(root.read("/etc/test.ini"), "[a]\nk = one\rtwo\n");  // left as it was
}

TEST_F(IniFile, NamesThatWouldNotReadBackAreRefused) {
  struct Case {
    const char* tag;
    const char* name;
  };
  // Each of these, written, reads back as another name, a comment or a
  // syntax error.
  const Case refused[] = {
      {"a]b", "k"}, {"]", "k"}, {"a", "[k"}, {"a", "k[x]"}, {"a", "#k"},  {"a", ";k"},
      {"a", "k=x"}, {"a", "="}, {"a", " k"}, {"a", "k "},   {"a", "\tk"}, {"a", "k\t"},
  };
  IniList list;
  ASSERT_EQ(fwini_set_val(&list.head, "a", "k", "v"), 0);
  for (const auto& c : refused) {
    EXPECT_EQ(fwini_set_val(&list.head, c.tag, c.name, "v"), FWINI_ERR_BAD_TEXT) << c.tag << "/" << c.name;
    EXPECT_EQ(fwini_set_val_int(&list.head, c.tag, c.name, 1), FWINI_ERR_BAD_TEXT) << c.tag << "/" << c.name;
    // A list built by other means is refused whole by the writer.
    fwini_value pair{nullptr, const_cast<char*>(c.name), const_cast<char*>("v")};
    // The section is on the stack and its strings are literals, so the writer may neither free nor
    // change them.
    fwini_tag section{nullptr, const_cast<char*>(c.tag), &pair};
    EXPECT_EQ(fwini_write_file(path().c_str(), &section), FWINI_ERR_BAD_TEXT) << c.tag << "/" << c.name;
    // No earlier step wrote this path, so its absence shows that a refused list does not even
    // leave an empty file.
    EXPECT_FALSE(std::filesystem::exists(path()));
  }
  EXPECT_EQ(dump(list.head), "[a]k=v;");

  // Names that look alike but do read back, here and in configparser.
  const Case accepted[] = {{"a[b", "k#x"}, {"a=b", "k;x"},   {" sp ", "in ner"},
                           {"#s", "k]"},   {";s", "k\"q\""}, {"s", "x#"}};
  IniList ok;
  // The value may hold "=" and brackets, because a line is split at its first "=".
  for (const auto& c : accepted) ASSERT_EQ(fwini_set_val(&ok.head, c.tag, c.name, "v = [w]"), 0) << c.tag;
  ASSERT_EQ(fwini_write_file(path().c_str(), ok.head), 0);
  IniList back;
  ASSERT_EQ(fwini_read_file(path().c_str(), &back.head), 0);
  // The writer follows the list and the reader keeps the file's order, so a round trip does not
  // reverse anything.
  EXPECT_EQ(dump(back.head), dump(ok.head));
  EXPECT_EQ(python(kPyDump, path()), dump(ok.head));
}

TEST_F(IniFile, WriteReplacesTheFileWhole) {
  IniList list;
  ASSERT_EQ(fwini_set_val(&list.head, "s", "k", "v"), 0);
  // Longer than the new content, so a write that did not replace the file whole would leave the
  // old tail visible.
  root.write("/etc/test.ini", "old content that is longer than the new one\n", 0640);
  // A second name for the old file: a new file renamed into place leaves it
  // untouched, where a rewrite in place would show through it half written.
  ::mkdir((root / "/keep").c_str(), 0755);
  ASSERT_EQ(::link(path().c_str(), (root / "/keep/old.ini").c_str()), 0);
  ASSERT_EQ(fwini_write_file(path().c_str(), list.head), 0);
  EXPECT_EQ(root.read("/etc/test.ini"), "[s]\nk = v\n\n");
  EXPECT_EQ(root.read("/keep/old.ini"), "old content that is longer than the new one\n");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's mode stays
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "/etc")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  // A missing directory is reported as a failure to open, unlike a write that breaks off, which
  // gives FWINI_ERR_IO.
  EXPECT_EQ(fwini_write_file(path("/absent/dir/x.ini").c_str(), list.head), FWINI_ERR_OPEN);
  fwini_tag* empty = nullptr;
  ASSERT_EQ(fwini_write_file(path("/etc/empty.ini").c_str(), empty), 0);
  EXPECT_EQ(root.read("/etc/empty.ini"), "");
}

TEST_F(IniFile, FailedWriteIsReportedAndKeepsTheOldFile) {
  IniList list;
  // 60000 characters are far beyond the 4096-byte limit set below, and still short enough for one
  // line.
  ASSERT_EQ(fwini_set_val(&list.head, "s", "k", std::string(60000, 'v').c_str()), 0);
  root.write("/etc/test.ini", "[s]\nk = old\n");
  // A file-size limit makes the write fail partway, as a full disk would.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ign {
  }, old_action{};
  // By default SIGXFSZ ends the process; with the signal ignored, the write returns an error that
  // the code can report.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_action);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and the limit and signal action are put back before the first check, so
  // neither the test's own output nor later tests run under them.
  int rc = fwini_write_file(path().c_str(), list.head);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(rc, FWINI_ERR_IO);
  EXPECT_EQ(root.read("/etc/test.ini"), "[s]\nk = old\n");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "/etc")) files += e.is_regular_file();
  // The partly written temporary must be gone after a failure too, which leaves just the old file.
  EXPECT_EQ(files, 1u);
}

TEST_F(IniFile, ConfigparserReadsWhatWeWrite) {
  IniList list;
  // Built by setting, so the written order is the reverse of the calls.
  ASSERT_EQ(fwini_set_val(&list.head, "paths", "dir", "/etc/openvpn"), 0);
  ASSERT_EQ(fwini_set_val(&list.head, "paths", "eq", "a=b=c"), 0);
  ASSERT_EQ(fwini_set_val(&list.head, "paths", "empty", ""), 0);
  ASSERT_EQ(fwini_set_val(&list.head, "server", "port", "1194"), 0);
  ASSERT_EQ(fwini_set_val(&list.head, "server", "Push", "route 10.0.0.0 255.0.0.0 # kept"), 0);
  const int ports[] = {80, 443};
  ASSERT_EQ(fwini_set_val_int_array(&list.head, "server with space", "ports", ports, 2), 0);
  ASSERT_EQ(fwini_write_file(path().c_str(), list.head), 0);
  // Both dumps use the same form and order, so equal strings mean that both programs see the same
  // sections, names and values.
  EXPECT_EQ(python(kPyDump, path()), dump(list.head));
  // Spelled out as well, because two dumps that agree could still agree on wrong content.
  EXPECT_EQ(dump(list.head),
            "[server with space]ports=80, 443;[server]Push=route 10.0.0.0 255.0.0.0 # kept;port=1194;"
            "[paths]empty=;eq=a=b=c;dir=/etc/openvpn;");
}

TEST_F(IniFile, WeReadWhatConfigparserWrites) {
  python(kPyWrite, path());
  IniList list;
  ASSERT_EQ(fwini_read_file(path().c_str(), &list.head), 0);
  EXPECT_EQ(dump(list.head), python(kPyDump, path()));
  // Sections and pairs stand in the order configparser wrote them, since reading appends where
  // setting puts in front.
  EXPECT_EQ(dump(list.head),
            "[server]port=1194;proto=udp;Cipher=AES-256-GCM;push=route 10.0.0.0 255.0.0.0;"
            "[empty value]x=;"
            "[paths]dir=/etc/openvpn;eq=a=b;hash=v # not a comment;list=1, 2,3;");
  int port = 0;
  EXPECT_EQ(fwini_get_val_int(list.head, "server", "port", &port), 0);
  EXPECT_EQ(port, 1194);
}
