/*
 * Exercises the 64-bit identifier in its four forms: printed text, a one-line file, a random draw
 * and an XML list. The text shows the bytes from least to most significant, as upper-case hex in
 * four groups of four digits. The file cases run under a TestRoot, so the default path resolves
 * inside a scratch tree. The list cases pack an array into XML and bring it back through unpack,
 * which also takes over the returned array.
 */
#include "runtime/sys/vkid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/xml/parserxml.h"
#include "support/testroot.h"

namespace fs = std::filesystem;

namespace {

std::string show(vkid id) {
  char text[VKID_TEXT_SIZE];
  vkid_show(id, text);
  return text;
}

// 4386 is 0x1122; its low byte 0x22 comes first, then 0x11, which gives "2211" in the first group.
TEST(VkidText, ShowAndParseRoundTrip) {
  const struct {
    vkid id;
    const char* text;
  } cases[] = {{1, "0100-0000-0000-0000"},
               {4386, "2211-0000-0000-0000"},
               {0, "0000-0000-0000-0000"},
               {0x0123456789ABCDEFULL, "EFCD-AB89-6745-2301"},
               {~0ULL, "FFFF-FFFF-FFFF-FFFF"}};
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.id), c.text);
    EXPECT_EQ(vkid_str2bin(c.text), c.id) << c.text;
    // Starting from 7 makes the zero identifier's case prove that the value was written.
    vkid got = 7;
    EXPECT_EQ(vkid_parse(c.text, &got), 0);
    EXPECT_EQ(got, c.id);
  }
}

// A refused text also sets the output to 0. vkid_str2bin has no separate error result, so its 0
// may mean a refused text or the all-zero identifier; vkid_parse tells the two apart.
TEST(VkidText, TextsNotInTheFormAreRefused) {
  const char* bad[] = {"",
                       "0100-0000-0000-000",     // short
                       "0100-0000-0000-00000",   // long
                       "0100-0000-0000-000G",    // not hex
                       "0a00-0000-0000-0000",    // lower case
                       "0100 0000-0000-0000",    // separator
                       "01000-000-0000-0000",    // group shifted
                       "0100-0000-0000-0000\n",  // line end belongs to the file, not the text
                       "+100-0000-0000-0000"};
  for (const char* t : bad) {
    vkid got = 7;
    EXPECT_EQ(vkid_parse(t, &got), -1) << t;
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vkid_str2bin(t), 0u) << t;
  }
  EXPECT_EQ(vkid_str2bin(nullptr), 0u);
}

TEST(VkidFile, SaveThenGetUnderTheRootDefault) {
  TestRoot root;
  // The directory must exist before the save, because vkid_save does not create one; the /nowhere
  // case below relies on that.
  fs::create_directories(root / "/etc");
  ASSERT_EQ(vkid_save(0x1122334455667788ULL, nullptr), 0);
  EXPECT_EQ(root.read("/etc/vkid"), "8877-6655-4433-2211\n");
  vkid id = 0;
  ASSERT_EQ(vkid_get(&id, nullptr), 0);
  EXPECT_EQ(id, 0x1122334455667788ULL);

  // A second save replaces the file whole and leaves no temporary behind.
  const std::string tab = root / VKID_FIREWALL_FILE;
  fs::create_directories(fs::path(tab).parent_path());
  root.write(VKID_FIREWALL_FILE, "0100-0000-0000-0000\n");
  // A second name for the old file keeps the old text: the new one was
  // renamed into place, not written over the old one.
  fs::create_directories(root / "/keep");
  ASSERT_EQ(link(tab.c_str(), (root / "/keep/vkid").c_str()), 0);
  ASSERT_EQ(vkid_save(2, tab.c_str()), 0);
  EXPECT_EQ(root.read(VKID_FIREWALL_FILE), "0200-0000-0000-0000\n");
  EXPECT_EQ(root.read("/keep/vkid"), "0100-0000-0000-0000\n");
  ASSERT_EQ(vkid_get(&id, tab.c_str()), 0);
  EXPECT_EQ(id, 2u);
  auto dir = fs::directory_iterator(fs::path(tab).parent_path());
  // The only entry is the file itself; a temporary left by the save would make the count 2.
  EXPECT_EQ(std::distance(fs::begin(dir), fs::end(dir)), 1);
  struct stat st;
  ASSERT_EQ(stat(tab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(VkidFile, UnreadableOrMalformedFilesFail) {
  TestRoot root;
  vkid id = 5;
  EXPECT_EQ(vkid_get(&id, nullptr), -1);  // no file
  EXPECT_EQ(id, 0u);
  // Only the first line counts, and it may end in a line feed, in CR and LF, or at the end of the
  // file. The identifier must fill that line exactly: one extra digit fails.
  const struct {
    const char* content;
    int rc;
    vkid id;
  } cases[] = {{"", -1, 0},
               {"0100-0000-0000-0000", 0, 1},  // no line end
               {"0100-0000-0000-0000\r\n", 0, 1},
               {"0300-0000-0000-0000\nsecond line\n", 0, 3},
               {"0100-0000\n", -1, 0},
               {"0100-0000-0000-00001\n", -1, 0},
               {"zz00-0000-0000-0000\n", -1, 0}};
  for (const auto& c : cases) {
    root.write("/etc/vkid", c.content);
    // Reset for each case, so a failure has to put 0 there and cannot pass on the value of the
    // case before.
    id = 5;
    EXPECT_EQ(vkid_get(&id, nullptr), c.rc) << c.content;
    EXPECT_EQ(id, c.id) << c.content;
  }
  // A directory that does not exist: the save fails and creates nothing.
  EXPECT_EQ(vkid_save(1, (root / "/nowhere/vkid").c_str()), -1);
  EXPECT_FALSE(fs::exists(root / "/nowhere"));
}

// A set drops repeats, so 64 entries after 64 draws mean that no two were equal.
TEST(VkidGenerate, DrawsDistinctIdentifiers) {
  std::set<vkid> seen;
  for (int i = 0; i < 64; ++i) seen.insert(vkid_generate(0));
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.count(0), 0u);
}

// Lets a unique_ptr release the packed text through the XML library's own free function instead of
// delete.
struct FreeXml {
  void operator()(char* p) const { parserXML::_xmlFree(p); }
};

// Copies the returned array into a vector and frees it with std::free. The count is used only when
// the array is not null, so an n still at -1 never forms a range.
std::vector<vkid> unpack(const std::string& doc, int* rc) {
  vkid* ids = nullptr;
  int n = -1;
  *rc = vkid_unpack_vkid(doc.data(), static_cast<int>(doc.size()), &ids, &n);
  std::vector<vkid> v(ids, ids + (ids != nullptr ? n : 0));
  std::free(ids);
  return v;
}

TEST(VkidList, PackedDocumentRoundTripsAndIsWellFormed) {
  const std::vector<vkid> ids = {1, 2, 0, 1ULL << 63, ~0ULL};
  char* raw = nullptr;
  int len = -1;
  // A count of 2 packs only the first two of the five identifiers.
  ASSERT_EQ(vkid_pack_vkid(&raw, &len, ids.data(), 2), 0);
  std::unique_ptr<char, FreeXml> text(raw);
  EXPECT_EQ(std::string(text.get(), static_cast<size_t>(len)),
            "<?xml version=\"1.0\"?>\n<data><vkids><vkid>1</vkid><vkid>2</vkid></vkids></data>\n");

  ASSERT_EQ(vkid_pack_vkid(&raw, &len, ids.data(), static_cast<int>(ids.size())), 0);
  // The second call overwrote raw, but text still owned the first document; reset frees that one
  // and takes the second.
  text.reset(raw);
  std::string doc(text.get(), static_cast<size_t>(len));
  std::string out;
  TestRoot root;
  root.write("/ids.xml", doc);
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / "/ids.xml"}, &out), 0);
  int rc = -9;
  // The 0 in the middle must come back as an ordinary element. The last two values lie above the
  // signed 64-bit range, so they need unsigned parsing.
  EXPECT_EQ(unpack(doc, &rc), ids);
  EXPECT_EQ(rc, 0);
}

TEST(VkidList, NothingInNothingOut) {
  // Starts as a non-null dummy address, so the null found afterwards was stored by the call.
  char* raw = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(vkid_pack_vkid(&raw, &len, nullptr, 0), 0);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(len, 0);
  vkid* ids = reinterpret_cast<vkid*>(1);
  int n = -1;
  // A null document with a length and a real document with length 0 both count as empty, which is
  // success.
  EXPECT_EQ(vkid_unpack_vkid(nullptr, 10, &ids, &n), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(vkid_unpack_vkid("<data/>", 0, &ids, &n), 0);
  EXPECT_EQ(n, 0);
}

// Another root element or an empty list is success without identifiers, and unknown elements
// between entries are skipped. One bad number fails the whole document: "1" followed by "abc"
// returns nothing, not the 1. The value 18446744073709551616 is 2^64, one more than fits.
TEST(VkidList, DocumentsFromPeersAreChecked) {
  const struct {
    const char* doc;
    int rc;
    std::vector<vkid> ids;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<data><vkids/></data>\n", 0, {}},
      {"<data/>", 0, {}},
      {"<other><vkids><vkid>5</vkid></vkids></other>", 0, {}},
      {"<data><vkids><vkid>7</vkid><note/><vkid>8</vkid></vkids></data>", 0, {7, 8}},
      {"<data><vkids><vkid>18446744073709551615</vkid></vkids></data>", 0, {~0ULL}},
      {"<data><vkids><vkid>1</vkid><vkid>abc</vkid></vkids></data>", -1, {}},
      {"<data><vkids><vkid>12abc</vkid></vkids></data>", -1, {}},
      {"<data><vkids><vkid>-1</vkid></vkids></data>", -1, {}},
      {"<data><vkids><vkid>18446744073709551616</vkid></vkids></data>", -1, {}},
      {"<data><vkids><vkid></vkid></vkids></data>", -1, {}},
      {"<data><vkids><vkid>1</vkid>", -1, {}},
      {"not xml", -1, {}},
  };
  for (const auto& c : cases) {
    int rc = -9;
    EXPECT_EQ(unpack(c.doc, &rc), c.ids) << c.doc;
    EXPECT_EQ(rc, c.rc) << c.doc;
  }
}

}  // namespace
