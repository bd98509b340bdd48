// The statistics definitions document: definitions with their counters
// round-trip, the schedule's default, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/stat.h"
#include "sysdoc_support.h"

namespace {

// Checks the writer and the reader of the statistics definitions against each other and against
// hand-written documents. pack writes an array to text and releases the writer's buffer through
// take_text. Unpacked runs the reader in its constructor, keeps the return code and the outputs,
// and frees the array when it goes out of scope. Its outputs start at recognisable values, n at -1
// and last at 12345, so a test can tell what the reader set from what it left alone.
struct Unpacked {
  Stat* stats = nullptr;
  vki32 n = -1;
  vku32 last = 12345;
  int rc;
  explicit Unpacked(const std::string& doc) {
    rc = desempacota_stat_list(doc.c_str(), doc_len(doc), &stats, &n, &last);
  }
  ~Unpacked() { std::free(stats); }
};

std::string pack(const Stat* s, int n, vku32 last) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_stat_list(&text, &len, s, n, last), 0);
  return take_text(text, len);
}

TEST(StatDoc, RoundTripWithCounters) {
  // Zeroed in full because the test ends in a memcmp of whole structs: bytes behind each text's
  // terminator count too. The zeros also terminate the 36-byte counter name set below.
  Stat s[2] = {};
  std::strcpy(s[0].name, "uplink");
  s[0].num = 4000000000u;
  s[0].interval = -5;
  s[0].n_counters = 2;
  std::memset(s[0].counters[0], 'c', 36);  // the longest name that fits
  std::strcpy(s[0].counters[1], "web \xe9");
  // Gives 24 different values from 0 to 253, so a swapped or dropped entry would show.
  for (int h = 0; h < 24; h++) s[0].dias[h] = static_cast<vku8>(h * 11);
  s[0].flags = 1;
  std::strcpy(s[1].name, "none");
  std::string doc = pack(s, 2, 77);
  expect_sound_doc(doc);
  size_t first = doc.find("<estatistica>");
  // The search starts at the second definition, which has no counters, so no counter element may
  // follow it.
  EXPECT_EQ(doc.find("<counter>", doc.find("<estatistica>", first + 1)), std::string::npos);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 2);
  EXPECT_EQ(u.last, 77u);
  EXPECT_EQ(std::memcmp(u.stats, s, sizeof(s)), 0);
  EXPECT_EQ(pack(u.stats, u.n, u.last), doc);
}

TEST(StatDoc, SchedulesAndRefusals) {
  // Leaves the definition open after its interval; the cases that use it append their own tail and
  // closing tags.
  const std::string head =
      "<data><estatisticas><n_estatistica>1</n_estatistica><last_num>3</last_num><estatistica>"
      "<name>a</name><num>1</num><interval>60</interval>";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    vku8 dias0;
  } cases[] = {
      {"no schedule", head + "<n_counters>0</n_counters><flags>0</flags></estatistica></estatisticas></data>", 0, 0xFF},
      {"bad schedule",
       head + "<n_counters>0</n_counters><dias>**</dias><flags>0</flags></estatistica></estatisticas></data>", 0, 0},
      {"21 counters", head + "<n_counters>21</n_counters><flags>0</flags></estatistica></estatisticas></data>", -2, 0},
      {"counter missing",
       head + "<n_counters>2</n_counters><counter>x</counter><flags>0</flags></estatistica></estatisticas></data>", -8,
       0},
      {"flags missing", head + "<n_counters>0</n_counters></estatistica></estatisticas></data>", -6, 0},
      {"no last_num", "<data><estatisticas><n_estatistica>1</n_estatistica><estatistica/></estatisticas></data>", -5,
       0},
      {"negative count", "<data><estatisticas><n_estatistica>-1</n_estatistica></estatisticas></data>", -2, 0},
      {"count above items", head + "<n_counters>0</n_counters><flags>0</flags></estatistica></estatisticas></data>", -8,
       0},
  };
  // Turns the last case's count of 1 into 2 with still one item. The index depends on the table's
  // order, and 16 is the length of the replaced text.
  cases[7].doc.replace(cases[7].doc.find("<n_estatistica>1"), 16, "<n_estatistica>2");
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    ASSERT_EQ(u.rc, c.rc) << c.what;
    if (c.rc != 0) {
      // A refusal still writes n, from -1 to 0, and hands out no array to free.
      EXPECT_EQ(u.stats, nullptr) << c.what;
      EXPECT_EQ(u.n, 0) << c.what;
      continue;
    }
    ASSERT_EQ(u.n, 1);
    for (int h = 0; h < 24; h++) ASSERT_EQ(u.stats[0].dias[h], c.dias0) << c.what;
  }
}

TEST(StatDoc, EmptyListsAndArguments) {
  std::string doc = pack(nullptr, 0, 9);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<n_estatistica>0</n_estatistica>"), std::string::npos);
  EXPECT_NE(doc.find("<last_num>9</last_num>"), std::string::npos);
  // A count of zero with and without last_num, and no text at all, are all successes. The first
  // document carries 9, yet last keeps its 12345.
  for (const std::string& d :
       {doc, std::string("<data><estatisticas><n_estatistica>0</n_estatistica></estatisticas></data>"),
        std::string()}) {
    Unpacked u(d);
    EXPECT_EQ(u.rc, 0);
    EXPECT_EQ(u.stats, nullptr);
    EXPECT_EQ(u.n, 0);
    EXPECT_EQ(u.last, 12345u) << "the last number is left alone";
  }
  char* text = nullptr;
  int len = 0;
  // A null array is refused once the count is above zero; with a count of zero, pack above gets a
  // document from it.
  EXPECT_EQ(empacota_stat_list(&text, &len, nullptr, 1, 0), -3);
  Stat* s = nullptr;
  vki32 n = 0;
  EXPECT_EQ(desempacota_stat_list("<data/>", 7, &s, &n, nullptr), -3);
}

}  // namespace
