// The cluster globals and the three arrays members exchange: what each
// writes (checked by xmllint and iconv), how each reader bounds what a
// document claims, and member settings taken from the generic-state daemon
// as the configuration daemon gets them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/cluster/cluster.h"
#include "statex/statexstandin.h"
#include "store/confl/clfwadminlog.h"
#include "support/docfixtures.h"

namespace {

// iconv converts the document from UTF-8 to UTF-8, which changes nothing but makes the tool exit
// with an error on a byte sequence that is not UTF-8. A Latin-1 byte copied raw from a record into
// the document would fail here.
void expect_utf8_doc(const std::string& doc) {
  expect_valid_doc(doc);
  std::string out;
  EXPECT_EQ(run_tool({"iconv", "-f", "UTF-8", "-t", "UTF-8"}, &out, &doc), 0) << doc;
}

// The readers take the length as an int. The string's size counts zero bytes too, so the text
// "\0<data/>" is passed as 8 bytes, where strlen would give 0.
int len_of(const std::string& doc) { return static_cast<int>(doc.size()); }

// ------------------------------------------------------------------ globals

fwpulse_cluster_globals globals_of(vki16 type, int n) {
  // Fills the whole identifier array whatever n is, so n can be negative or above
  // FWPULSE_MAX_FIREWALLS without an index going out of range. Entry i holds 1000 + i, which lets
  // a test tell from the value which slot it came from.
  fwpulse_cluster_globals g{};
  g.cluster_type = type;
  g.n_firewalls = static_cast<vki16>(n);
  for (int i = 0; i < FWPULSE_MAX_FIREWALLS; i++) g.ids[i] = 1000 + static_cast<vku64>(i);
  return g;
}

// The declared count and the number of id elements are separate arguments, so a document can claim
// more or fewer identifiers than it carries.
std::string globals_doc(int n_declared, int n_ids) {
  std::string d = "<data><cluster_globals><cluster_type>1</cluster_type><n_firewalls>" + std::to_string(n_declared) +
                  "</n_firewalls>";
  for (int i = 0; i < n_ids; i++) d += "<id>" + std::to_string(1000 + i) + "</id>";
  return d + "</cluster_globals></data>";
}

TEST(ClusterGlobalsDoc, WritesAtMostSixtyFourIdentifiersAndTheirCount) {
  fwpulse_cluster_globals g = globals_of(2, 3);
  // The largest unsigned 64-bit value shows that identifiers are neither written nor read as
  // signed or narrower numbers.
  g.ids[2] = 18446744073709551615ull;
  std::string doc = packed(empacota_cluster_globals, &g);
  expect_utf8_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/cluster_globals/id[3])"), "18446744073709551615");
  fwpulse_cluster_globals back;
  // The record starts full of 0x5A bytes, so a field the reader does not set cannot match by luck.
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(desempacota_cluster_globals(doc.c_str(), len_of(doc), &back), 0);
  EXPECT_EQ(back.cluster_type, 2);
  ASSERT_EQ(back.n_firewalls, 3);
  EXPECT_EQ(std::memcmp(back.ids, g.ids, 3 * sizeof(vkid)), 0);

  // The writer bounds the count at both ends: 100 gives 64 identifiers, 64 stays 64 and -1 gives
  // none. The n_firewalls element carries the bounded number, not the one in the record, so the
  // count always agrees with the id elements beside it.
  for (const auto& [n, written] : std::vector<std::pair<int, std::string>>{{100, "64"}, {64, "64"}, {-1, "0"}}) {
    g = globals_of(1, n);
    doc = packed(empacota_cluster_globals, &g);
    EXPECT_EQ(xpath(doc, "count(/data/cluster_globals/id)"), written) << n;
    EXPECT_EQ(xpath(doc, "string(/data/cluster_globals/n_firewalls)"), written) << n;
  }
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_cluster_globals(&text, &len, nullptr), REC_INVALID_PARAMETER);
  EXPECT_EQ(empacota_cluster_globals(nullptr, &len, &g), REC_INVALID_PARAMETER);
}

// The reader cuts the declared count to 64 before it looks for identifiers. A count of 70 with 64
// present is therefore accepted, while 70 with 63 present is one short and refused. A negative
// count reads as 0 and the id elements that follow are ignored.
TEST(ClusterGlobalsDoc, ReaderCases) {
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;  // n_firewalls read; the identifiers are 1000, 1001, ...
  } cases[] = {
      {"100 identifiers", globals_doc(100, 100), 0, 64},
      {"count 70, 64 identifiers", globals_doc(70, 64), 0, 64},
      {"count 70, 63 identifiers", globals_doc(70, 63), REC_INVALID_DEEP, 0},
      {"negative count", globals_doc(-3, 2), 0, 0},
      {"an identifier missing", globals_doc(3, 2), REC_INVALID_DEEP, 0},
      {"no count", "<data><cluster_globals><cluster_type>1</cluster_type><id>1</id></cluster_globals></data>",
       REC_XPATH_NOT_FOUND, 0},
      {"no type", "<data><cluster_globals><n_firewalls>0</n_firewalls></cluster_globals></data>", REC_XPATH_NOT_FOUND,
       0},
      {"identifier not a number",
       "<data><cluster_globals><cluster_type>1</cluster_type><n_firewalls>1</n_firewalls>"
       "<id>x</id></cluster_globals></data>",
       REC_PARSE_ERROR, 0},
  };
  for (const Case& c : cases) {
    fwpulse_cluster_globals g;
    std::memset(&g, 0x5A, sizeof g);
    ASSERT_EQ(desempacota_cluster_globals(c.doc.c_str(), len_of(c.doc), &g), c.rc) << c.what;
    // With the record prefilled, an untouched n_firewalls would hold 0x5A5A. Expecting 0 in the
    // refused cases means the reader must clear the record even when it fails.
    EXPECT_EQ(g.n_firewalls, c.n) << c.what;
    for (int i = 0; i < c.n; i++) ASSERT_EQ(g.ids[i], 1000u + static_cast<unsigned>(i)) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(g.cluster_type, 0) << c.what << ": the record is zero after a failure";
    }
  }
}

// ---------------------------------------------------------- member settings

fwpulse_cluster_specific member(vkid id, const char* name, vki8 no) {
  // The round-trip test compares whole records with memcmp, so the bytes behind each text must be
  // zero here as they are in a record the reader built.
  fwpulse_cluster_specific s{};
  s.id = id;
  // Copies at most one character less than the field holds. The zero left by the initialiser ends
  // the text when a longer name is cut.
  std::strncpy(s.name, name, sizeof s.name - 1);
  std::strcpy(s.ctrl_if, "eth1_ctl");
  s.peso = -300;
  s.enabled = 1;
  // Member 1 is the master and the others are not, which the daemon test relies on when it looks
  // at the first record.
  s.master = static_cast<vki8>(id == 1);
  s.no = no;
  return s;
}

// Runs the reader on one document and owns what it hands back. The pointer starts at 1 and the
// count at -1 so that a reader which forgets to set them on some path is noticed. The destructor
// frees whatever the pointer holds, so the reader must store either null or a block from malloc on
// every path.
struct Specific {
  fwpulse_cluster_specific* recs = reinterpret_cast<fwpulse_cluster_specific*>(1);
  int n = -1;
  int rc;
  explicit Specific(const std::string& doc) { rc = desempacota_cluster_specific(doc.c_str(), len_of(doc), &recs, &n); }
  ~Specific() { std::free(recs); }
};

// Builds members with identifiers 1, 2, 3 and so on, none with a member number. The third argument
// replaces the peso element of the third member alone, so an empty string there makes a list whose
// fault lies after two good records.
std::string specific_doc(int declared, int items, const std::string& third = "<peso>5</peso>") {
  std::string d = "<data><cluster_specific><n_reg>" + std::to_string(declared) + "</n_reg>";
  for (int i = 0; i < items; i++)
    d += "<specific><id>" + std::to_string(i + 1) + "</id><name>m</name><ctrl_if>c</ctrl_if>" +
         (i == 2 ? third : "<peso>5</peso>") + "<enabled>1</enabled><master>0</master></specific>";
  return d + "</cluster_specific></data>";
}

TEST(ClusterSpecificDoc, RoundTripWithLatin1Texts) {
  // The first member has number 0 and the second 7. Number 0 has to survive the trip as 0, since a
  // number that is absent from the document reads as 2.
  const fwpulse_cluster_specific m[] = {member(1, "caf\xe9 & <b>", 0), member(2, std::string(40, 'n').c_str(), 7)};
  std::string doc = packed(empacota_cluster_specific, m, 2);
  expect_utf8_doc(doc);
  // The byte 0xE9 is written as a numeric character reference, and the ampersand and angle bracket
  // are escaped.
  EXPECT_TRUE(has(doc, "caf&#xE9; &amp; &lt;b&gt;")) << doc;
  Specific back(doc);
  ASSERT_EQ(back.rc, 0);
  ASSERT_EQ(back.n, 2);
  EXPECT_EQ(std::memcmp(back.recs, m, sizeof m), 0);
  // Packing what was read must give the same bytes, so a save after a load does not alter the
  // document.
  EXPECT_EQ(packed(empacota_cluster_specific, back.recs, back.n), doc);
}

// A member number that is absent or not a number falls back to 2 without failing the document,
// while an absent peso refuses the whole list, even when two members before it were good. In the
// case without a count, replace(24, 16) cuts the n_reg element: the two opening tags take 6 + 18 =
// 24 characters and "<n_reg>1</n_reg>" takes 16.
TEST(ClusterSpecificDoc, ReaderCases) {
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
    int no;  // member number of the first record
  } cases[] = {
      {"no member numbers", specific_doc(2, 2), 0, 2, 2},
      {"bad member number",
       "<data><cluster_specific><n_reg>1</n_reg><specific><id>1</id><name/><ctrl_if/>"
       "<peso>1</peso><enabled>1</enabled><master>1</master><no>x</no></specific></cluster_specific></data>",
       0, 1, 2},
      {"70 members", specific_doc(70, 70), 0, 64, 2},
      {"third lacks peso", specific_doc(3, 3, ""), REC_NAME_NOT_FOUND, 0, 0},
      {"count above the items", specific_doc(3, 2), REC_INVALID_DEEP, 0, 0},
      {"negative count", specific_doc(-1, 1), REC_OUT_OF_MEMORY, 0, 0},
      {"no count", specific_doc(1, 1).replace(24, 16, ""), REC_XPATH_NOT_FOUND, 0, 0},
      {"count 0", specific_doc(0, 1), 0, 0, 0},
      {"zero byte first", std::string("\0<data/>", 8), REC_PARSE_ERROR, 0, 0},
  };
  for (const Case& c : cases) {
    Specific s(c.doc);
    ASSERT_EQ(s.rc, c.rc) << c.what;
    ASSERT_EQ(s.n, c.n) << c.what;
    // An empty result, whether from a refusal or from a count of 0, is a null pointer, so there is
    // no first record to look at.
    if (c.n == 0) {
      EXPECT_EQ(s.recs, nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(s.recs[0].no, c.no) << c.what;
    // Identifiers run from 1, so the last one equals the count. For 70 members this shows that the
    // first 64 were kept, in order.
    EXPECT_EQ(s.recs[c.n - 1].id, static_cast<vkid>(c.n)) << c.what;
  }
}

// The configuration daemon packs the member settings the generic-state
// daemon returns as cluster data.
TEST(ClusterSpecificDoc, MemberSettingsFromTheGenericStateDaemon) {
  // The root is declared before the daemon that uses its path, so it is destroyed after it.
  TestRoot root;
  StatexStandIn statex;
  ASSERT_EQ(statex.start(root.path()), 0);
  const fwpulse_cluster_specific m[] = {member(1, "alpha", 1), member(2, "b\xeata", 2), member(3, "gamma", 3)};
  std::vector<vku8> raw(reinterpret_cast<const vku8*>(m), reinterpret_cast<const vku8*>(m) + sizeof m);
  // Ties the test to a record of 88 bytes. The daemon's answer is a plain array of these records,
  // so a change to the struct's layout changes the data exchanged and has to show up here.
  ASSERT_EQ(raw.size(), 3u * 88);
  statex.set_data(FWSTATEXD_CONV_CLUSTER_SPECIFIC, raw);
  void* buf = nullptr;
  int len = 0;
  ASSERT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_CLUSTER_SPECIFIC, &buf, &len, nullptr, 0), 0);
  statex.stop();
  // The length is in bytes. It must be a whole number of records before the division below can
  // give the member count.
  ASSERT_EQ(len % static_cast<int>(sizeof(fwpulse_cluster_specific)), 0);
  std::string doc = packed(empacota_cluster_specific, static_cast<const fwpulse_cluster_specific*>(buf),
                           len / static_cast<int>(sizeof(fwpulse_cluster_specific)));
  // The buffer belongs to the caller, who may release it once the document is packed.
  std::free(buf);
  expect_utf8_doc(doc);
  EXPECT_EQ(xpath(doc, "count(/data/cluster_specific/specific)"), "3");
  // The Latin-1 byte 0xEA in the record comes out of the document as the two UTF-8 bytes 0xC3
  // 0xAA.
  EXPECT_EQ(xpath(doc, "string(/data/cluster_specific/specific[2]/name)"), "b\xc3\xaata");
  EXPECT_EQ(xpath(doc, "string(/data/cluster_specific/specific[1]/master)"), "1");
}

// --------------------------------------------------------------- statistics

std::string stat_doc(int declared, int items, bool all = true) {
  std::string d = "<data><cluster_stat><n_reg>" + std::to_string(declared) + "</n_reg>";
  for (int i = 0; i < items; i++) {
    d += "<stat><id>" + std::to_string(i + 1) + "</id>";
    for (const char* e : {"pkt_tot", "pkt_accepted", "pkt_ctrlIf", "pkt_realIf", "pkt_cipherd_fwd", "pkt_roaming_me"})
      d += std::string("<") + e + ">7</" + e + ">";
    // Leaving out this last counter makes a record that is complete except for one element.
    if (all) d += "<pkt_roaming_other>7</pkt_roaming_other>";
    d += "</stat>";
  }
  return d + "</cluster_stat></data>";
}

TEST(ClusterStatDoc, RoundTripAndReaderCases) {
  // The first record has a different value in each field, so two counters swapped between writer
  // and reader would break the memcmp below.
  CoopClustStat st[2] = {{1, 18446744073709551615ull, 2, 3, 4, 5, 6, 7}, {2, 0, 0, 0, 0, 0, 0, 1}};
  std::string doc = packed(empacota_cluster_stat, st, 2);
  expect_utf8_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/cluster_stat/stat[1]/pkt_tot)"), "18446744073709551615");
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
  } cases[] = {
      {"packed", doc, 0, 2},
      {"70 members", stat_doc(70, 70), 0, 64},
      {"65 declared, 64 present", stat_doc(65, 64), 0, 64},
      {"65 declared, 63 present", stat_doc(65, 63), REC_INVALID_DEEP, 0},
      {"a counter missing", stat_doc(1, 1, false), REC_NAME_NOT_FOUND, 0},
      {"negative count", stat_doc(-5, 0), REC_OUT_OF_MEMORY, 0},
  };
  // As with the globals, the count is cut to 64 before the items are checked: 65 declared with 64
  // present passes, 65 with 63 does not. A negative count is answered with REC_OUT_OF_MEMORY, as
  // for the member settings.
  for (const Case& c : cases) {
    CoopClustStat* out = reinterpret_cast<CoopClustStat*>(1);
    int n = -1;
    ASSERT_EQ(desempacota_cluster_stat(c.doc.c_str(), len_of(c.doc), &out, &n), c.rc) << c.what;
    ASSERT_EQ(n, c.n) << c.what;
    if (n == 0) {
      EXPECT_EQ(out, nullptr) << c.what;
    }
    if (n > 0) {
      EXPECT_EQ(out[n - 1].id, static_cast<vkid>(n)) << c.what;
    }
    if (c.doc == doc) {
      EXPECT_EQ(std::memcmp(out, st, sizeof st), 0);
    }
    std::free(out);
  }
}

// ------------------------------------------------------ heartbeat interfaces

HeartInterfaceHD heart(const char* names, int size, const char* ifent) {
  // Size counts the names with their terminators. One byte more is copied, so names must have size
  // + 1 readable bytes; a string literal's own final zero supplies the last one.
  // "host1\0h\xe9te2\0" is 6 + 6 = 12 bytes, and the 13th is that zero. The caller frees
  // ipVirtEnts.
  HeartInterfaceHD h{};
  h.sIpVirtEnts = size;
  h.ipVirtEnts = names != nullptr ? static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)) : nullptr;
  if (h.ipVirtEnts != nullptr) std::memcpy(h.ipVirtEnts, names, static_cast<size_t>(size) + 1);
  h.mcast_ip = 0x010000E0;  // 224.0.0.1 in network order
  std::strcpy(h.ifEnt, ifent);
  h.flags = 255;
  return h;
}

// The document holds a single vips element whatever count it declares. The text in first goes
// where the name list belongs, ahead of the other fields.
std::string vips_doc(int declared, const std::string& first) {
  return "<data><cluster_vips><n_reg>" + std::to_string(declared) + "</n_reg><vips>" + first +
         "<mcast_ip>1</mcast_ip><ifEnt>e</ifEnt><flags>3</flags></vips></cluster_vips></data>";
}

TEST(HeartInterfaceDoc, NameListsRoundTripWithTheirLength) {
  HeartInterfaceHD h[3] = {heart("host1\0h\xe9te2\0", 12, "eth0"), heart(nullptr, 9, "eth1"), heart("x\0", 0, "eth2")};
  std::string doc = packed(empacota_heart_interface, h, 3);
  expect_utf8_doc(doc);
  // Of the three records only the first has both a list and a length. A length of 9 with a null
  // list and a list with length 0 are each written as no list at all, and both read back as 0 and
  // null.
  EXPECT_EQ(xpath(doc, "count(//sIpVirtEnts)"), "1") << "no list, no length";
  EXPECT_EQ(xpath(doc, "count(//ipVirtEnts)"), "1");
  // 0x010000E0 is 16777216 + 224 = 16777440: the address is written as the number the field holds,
  // not in dotted form.
  EXPECT_EQ(xpath(doc, "string(/data/cluster_vips/vips[1]/mcast_ip)"), "16777440");
  HeartInterfaceHD* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_heart_interface(doc.c_str(), len_of(doc), &back, &n), 0);
  ASSERT_EQ(n, 3);
  ASSERT_EQ(back[0].sIpVirtEnts, 12);
  // The comparison covers 13 bytes for a length of 12: the reader puts a zero after the data, so
  // code that walks the names stops even if it ignores the length.
  EXPECT_EQ(std::memcmp(back[0].ipVirtEnts, "host1\0h\xe9te2\0\0", 13), 0) << "ends with an empty name";
  for (int i : {1, 2}) {
    EXPECT_EQ(back[i].sIpVirtEnts, 0);
    EXPECT_EQ(back[i].ipVirtEnts, nullptr);
  }
  EXPECT_EQ(std::strcmp(back[2].ifEnt, "eth2"), 0);
  EXPECT_EQ(back[2].flags, 255);
  EXPECT_EQ(packed(empacota_heart_interface, back, n), doc);
  libera_heart_interface(back, n);
  // The writer does not take over the lists, so the ones heart allocated are released here, apart
  // from the reader's copies.
  for (HeartInterfaceHD& r : h) std::free(r.ipVirtEnts);
}

// A length that is not a number counts as no list, but a numeric one must fit the data: 4 is
// accepted with this text, while 5 and -1 are refused. A count of 2000000000 over one item is
// refused as too few items, not as a failed allocation.
TEST(HeartInterfaceDoc, ReaderCases) {
  const std::string list = "<sIpVirtEnts>4</sIpVirtEnts><ipVirtEnts>YQBiAA==</ipVirtEnts>";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
    int size;  // sIpVirtEnts of the record read
  } cases[] = {
      {"a list", vips_doc(1, list), 0, 1, 4},
      {"no list", vips_doc(1, ""), 0, 1, 0},
      {"length not a number", vips_doc(1, "<sIpVirtEnts>x</sIpVirtEnts><ipVirtEnts>YQA=</ipVirtEnts>"), 0, 1, 0},
      {"length beyond the data", vips_doc(1, "<sIpVirtEnts>5</sIpVirtEnts><ipVirtEnts>YQBiAA==</ipVirtEnts>"),
       REC_PARSE_ERROR, 0, 0},
      {"negative length", vips_doc(1, "<sIpVirtEnts>-1</sIpVirtEnts><ipVirtEnts>YQ==</ipVirtEnts>"), REC_PARSE_ERROR, 0,
       0},
      {"length without data", vips_doc(1, "<sIpVirtEnts>2</sIpVirtEnts>"), REC_NAME_NOT_FOUND, 0, 0},
      {"count above the items", vips_doc(2, list), REC_INVALID_DEEP, 0, 0},
      {"huge count", vips_doc(2000000000, list), REC_INVALID_DEEP, 0, 0},
      {"negative count", vips_doc(-1, list), REC_OUT_OF_MEMORY, 0, 0},
  };
  for (const Case& c : cases) {
    HeartInterfaceHD* out = reinterpret_cast<HeartInterfaceHD*>(1);
    int n = -1;
    ASSERT_EQ(desempacota_heart_interface(c.doc.c_str(), len_of(c.doc), &out, &n), c.rc) << c.what;
    ASSERT_EQ(n, c.n) << c.what;
    if (n == 0) {
      EXPECT_EQ(out, nullptr) << c.what;
    }
    if (n > 0) {
      EXPECT_EQ(out[0].sIpVirtEnts, c.size) << c.what;
      EXPECT_EQ(out[0].ipVirtEnts == nullptr, c.size == 0) << c.what;
    }
    // Also runs after a refusal, with a null pointer and a count of 0, which the release function
    // has to accept.
    libera_heart_interface(out, n);
  }
}

// Running out of memory at any allocation hands back nothing, with nothing
// leaked (LeakSanitizer), for the reader that owns the most.
TEST(HeartInterfaceDoc, EveryAllocationFailureReleasesWhatWasBuilt) {
  HeartInterfaceHD h[2] = {heart("a\0", 2, "e0"), heart("bc\0d\0", 5, "e1")};
  std::string doc = packed(empacota_heart_interface, h, 2);
  for (HeartInterfaceHD& r : h) std::free(r.ipVirtEnts);
  HeartInterfaceHD* out = nullptr;
  int n = 0;
  int failures = each_allocation_failing(
      [&] {
        // Releases the result of the run before, which is null and 0 at first. Without this a run
        // that succeeded could be overwritten and its records leaked.
        libera_heart_interface(out, n);
        return desempacota_heart_interface(doc.c_str(), len_of(doc), &out, &n);
      },
      [&](int rc) {
        EXPECT_EQ(rc, REC_OUT_OF_MEMORY);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, 0);
      });
  EXPECT_GE(failures, 3);
  // Two records at the end show that the last run had the memory it asked for and read the whole
  // document. The callback above has already checked that each failed run left nothing.
  ASSERT_EQ(n, 2);
  libera_heart_interface(out, n);
}

}  // namespace
