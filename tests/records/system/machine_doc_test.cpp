// The machine status document: the figures, the interface list read to its
// head (so reversed), interfaces without a name passed over, and a short
// document refused with nothing left in the list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/system/machine.h"
#include "sysdoc_support.h"

namespace {

// For inputs that must pack: any code but 0 is recorded as a failure here, and the text is still
// handed back.
std::string pack(const FWMachineStat* m, const FWInterfacesStat* ifs) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_machine(&text, &len, m, ifs), 0);
  return take_text(text, len);
}

// Ends each name with a comma, so one comparison checks order, number and spelling: a list of A
// then B gives "A,B,".
std::string names(const FWInterfacesStat& ifs) {
  std::string s;
  for (const FWIfStat* n = ifs.interfaces; n != nullptr; n = n->prox) s += std::string(n->name) + ",";
  return s;
}

TEST(MachineDoc, ListComesBackReversed) {
  FWMachineStat m{90, 5, 5, -1, 2000000000, 7};
  FWInterfacesStat ifs{};
  ifstat_zero(&ifs);
  ASSERT_EQ(ifstat_addif(&ifs, "A", 1, 2), 0);
  // The largest unsigned 32-bit value, which would come back wrong if the counter passed through a
  // signed 32-bit number.
  ASSERT_EQ(ifstat_addif(&ifs, "B", 4294967295u, 0), 0);  // list B, A
  std::string doc = pack(&m, &ifs);
  expect_sound_doc(doc);
  // Compares offsets in the text: the packer walks the list from its head, so B is written first.
  EXPECT_LT(doc.find("<name>B</name>"), doc.find("<name>A</name>"));
  EXPECT_NE(doc.find("<n_ifs>2</n_ifs>"), std::string::npos);
  FWMachineStat m2{};
  FWInterfacesStat back{};
  ASSERT_EQ(desempacota_machine(doc.c_str(), doc_len(doc), &m2, &back), 0);
  // Compares the whole record at once, the -1 and the 2000000000 included.
  EXPECT_EQ(std::memcmp(&m, &m2, sizeof(m)), 0);
  EXPECT_EQ(back.ifcount, 2u);
  // The reader puts each interface at the head as it meets it: B goes in first, then A in front of
  // it.
  EXPECT_EQ(names(back), "A,B,");
  // B is now the second node, and it still carries its own counter.
  EXPECT_EQ(back.interfaces->prox->bytes_in, 4294967295u);
  // Packing the reversed list gives A before B; read again, B before A.
  std::string again = pack(&m2, &back);
  EXPECT_LT(again.find("<name>A</name>"), again.find("<name>B</name>"));
  ifstat_clear(&ifs);
  ifstat_clear(&back);
}

TEST(MachineDoc, ReaderCases) {
  // A figure that is not a number reads as 0 without failing. Without n_ifs no interface is read,
  // even if one is there. An unnamed interface still counts towards n_ifs, so three items with two
  // names satisfy a count of 3, while two items do not and give -1.
  struct Case {
    const char* what;
    const char* doc;
    int rc;
    std::string names;
    vki32 mem_cache;
  } cases[] = {
      {"unnamed interface passed over",
       "<data><machine><mem_cache>3</mem_cache><n_ifs>3</n_ifs><if><name>a</name><in>1</in></if><if><in>2</in></if>"
       "<if><name>c</name></if></machine></data>",
       0, "c,a,", 3},
      {"count above items",
       "<data><machine><n_ifs>3</n_ifs><if><name>a</name></if><if><name>b</name></if></machine></data>", -1, "", 0},
      {"no count", "<data><machine><cpu_idle>x</cpu_idle><if><name>a</name></if></machine></data>", 0, "", 0},
      {"bad figures", "<data><machine><mem_cache>x</mem_cache><cpu_sys>4</cpu_sys></machine></data>", 0, "", 0},
      {"not a document", "<data><machine>", -2, "", 0},
  };
  for (const Case& c : cases) {
    FWMachineStat m;
    // Filled with a pattern so that a zero found later was written by the reader, also when it
    // refuses the document.
    std::memset(&m, 0x55, sizeof(m));
    FWInterfacesStat ifs{};
    ASSERT_EQ(desempacota_machine(c.doc, static_cast<int>(std::strlen(c.doc)), &m, &ifs), c.rc) << c.what;
    EXPECT_EQ(names(ifs), c.names) << c.what;
    // Names in these cases have one letter, so each interface takes two characters: "c,a," has
    // four and stands for two.
    EXPECT_EQ(ifs.ifcount, static_cast<vku32>(c.names.size() / 2)) << c.what;
    EXPECT_EQ(m.mem_cache, c.mem_cache) << c.what;
    // None of the documents holds a valid cpu_idle, so 0 is right for all of them.
    EXPECT_EQ(m.cpu_idle, 0) << c.what;
    ifstat_clear(&ifs);
  }
}

TEST(MachineDoc, NullAndEmptyArguments) {
  FWInterfacesStat ifs{};
  // Every figure is non-zero, so the zero checked further down must come from the reader clearing
  // the record.
  FWMachineStat m{1, 2, 3, 4, 5, 6};
  char* text = reinterpret_cast<char*>(1);
  int len = 3;
  // The two packer arguments differ: a null record means nothing to pack and succeeds, while a
  // null interface list is refused.
  EXPECT_EQ(empacota_machine(&text, &len, nullptr, &ifs), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_machine(&text, &len, &m, nullptr), -3);
  EXPECT_EQ(desempacota_machine("<data/>", 7, nullptr, &ifs), -3);
  EXPECT_EQ(desempacota_machine("<data/>", 7, &m, nullptr), -3);
  // A null text is empty input whatever the length says, and it clears the record. A real pointer
  // with length 0 is instead a document that does not parse, hence the -2 below.
  EXPECT_EQ(desempacota_machine(nullptr, 7, &m, &ifs), 0);
  EXPECT_EQ(m.cpu_idle, 0);
  EXPECT_EQ(desempacota_machine("<data/>", 0, &m, &ifs), -2);
}

}  // namespace
