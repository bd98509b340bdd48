// The balancing timers, packet-capture and tag-list documents, and the
// answer of every cluster and monitoring unpacker to empty input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "records/cluster/cluster.h"
#include "records/cluster/monitoring.h"
#include "support/docfixtures.h"

namespace {

int len_of(const std::string& doc) { return static_cast<int>(doc.size()); }

// Puts the five timers in one string, in the order ping, ping timeout, ping grace, HTTP, HTTP
// timeout, so a case can state the whole record and a failure shows it.
std::string timers(const nat_bal_reg& r) {
  return std::to_string(r.time_ping) + "," + std::to_string(r.time_ping_timeout) + "," +
         std::to_string(r.time_ping_grace) + "," + std::to_string(r.time_http) + "," +
         std::to_string(r.time_http_timeout);
}

TEST(MonitoringDoc, TimersAndTheirDefaults) {
  // The negative timeout and 32767, the largest signed 16-bit value, must pass through the
  // document unchanged.
  const nat_bal_reg r{5, -6, 7, 8, 32767};
  std::string doc = packed(empacota_monitoring, &r);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/monitoring/time_ping_timeout)"), "-6");
  const std::string m = "<data><monitoring>";
  // The defaults are 1,2,1,1,2. They fill a timer that is absent or not a number, so a document
  // with only time_http 30 gives 1,2,1,30,2. A text that cannot be parsed is different: the call
  // fails and the caller's record keeps its values.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::string timers;  // the caller's record holds 9 in every timer
  } cases[] = {
      {"packed", doc, 0, "5,-6,7,8,32767"},
      {"only time_http", m + "<time_http>30</time_http></monitoring></data>", 0, "1,2,1,30,2"},
      // Rows are read into a cleared record: an empty element gives 0.
      {"bad and empty", m + "<time_ping>x</time_ping><time_http/></monitoring></data>", 0, "1,2,1,0,2"},
      {"no area element", "<data/>", 0, "1,2,1,1,2"},
      {"not a document", m, REC_PARSE_ERROR, "9,9,9,9,9"},
  };
  for (const Case& c : cases) {
    nat_bal_reg got{9, 9, 9, 9, 9};
    ASSERT_EQ(desempacota_monitoring(c.doc.c_str(), len_of(c.doc), &got), c.rc) << c.what;
    EXPECT_EQ(timers(got), c.timers) << c.what;
  }
  EXPECT_EQ(desempacota_monitoring(doc.c_str(), len_of(doc), nullptr), REC_INVALID_PARAMETER);
  // A null record gives no document.
  EXPECT_EQ(packed(empacota_monitoring, static_cast<const nat_bal_reg*>(nullptr)), "");
}

TEST(SnifferDocs, RequestAndIdentifier) {
  fwadming_sniffer_info req{};
  req.pos = SNIF_IF;
  // The largest unsigned 32-bit value would come back negative or cut if the limit passed through
  // a signed or narrower type.
  req.max_pkts = 4294967295u;
  std::memset(req.interf, 'i', sizeof req.interf);  // no terminator: cut to 19
  std::strcpy(req.filter, "tcp port 80 && host 10.0.0.1 <x>\t\xe9");
  std::string doc = packed(empacota_snif_info, &req);
  expect_valid_doc(doc);
  fwadming_sniffer_info back;
  std::memset(&back, 0x77, sizeof back);
  ASSERT_EQ(desempacota_snif_info(doc.c_str(), len_of(doc), &back), 0);
  EXPECT_EQ(back.max_pkts, 4294967295u);
  EXPECT_EQ(std::string(back.interf), std::string(19, 'i'));
  // The tab comes back as a space, while the markup characters and the Latin-1 byte come back as
  // they were.
  EXPECT_EQ(std::string(back.filter), "tcp port 80 && host 10.0.0.1 <x> \xe9");

  // The filter element is required but may be empty. This prefix is complete up to the filter, so
  // the cases differ in that element alone.
  const std::string head = "<data><sniffer_info><pos>2</pos><max_pkts>10</max_pkts><interf>eth0</interf>";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
  } cases[] = {
      {"no filter", head + "</sniffer_info></data>", REC_XPATH_NOT_FOUND},
      {"empty filter", head + "<filter/></sniffer_info></data>", 0},
      {"position not a number", "<data><sniffer_info><pos>x</pos></sniffer_info></data>", REC_PARSE_ERROR},
  };
  for (const Case& c : cases) {
    // Refilled for each case, since the record still holds the result of the case before.
    std::memset(&back, 0x77, sizeof back);
    ASSERT_EQ(desempacota_snif_info(c.doc.c_str(), len_of(c.doc), &back), c.rc) << c.what;
    // In the case without a filter, position 2 was already in the document ahead of the gap. It
    // must not be left in the record, so the reader has to clear what it had stored before it
    // fails.
    EXPECT_EQ(back.pos, c.rc == 0 ? SNIF_POS : SNIF_IF) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(back.interf[0], '\0') << c.what << ": the request is zero after a failure";
    }
  }
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_snif_info(&text, &len, nullptr), REC_INVALID_PARAMETER);

  // The smallest useful identifier and the largest 32-bit one, which has to stay unsigned on both
  // sides.
  for (vku32 id : {1u, 4294967295u}) {
    doc = packed(empacota_snif_id, id);
    expect_valid_doc(doc);
    EXPECT_EQ(xpath(doc, "string(/data/sniffer_id)"), std::to_string(id));
    vku32 got = 7;
    ASSERT_EQ(desempacota_snif_id(doc.c_str(), len_of(doc), &got), 0);
    EXPECT_EQ(got, id);
  }
  vku32 got = 7;
  EXPECT_EQ(desempacota_snif_id("<data/>", 7, &got), REC_XPATH_NOT_FOUND);
  // A failed read sets the identifier to 0 and does not leave the 7, so a caller must go by the
  // result code to know that a value was read.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(desempacota_snif_id("<data/>", 7, nullptr), REC_INVALID_PARAMETER);
}

// Lists the tags up to and including the -1 that ends them, so {3, 7, 12, -1} gives "3,7,12,-1"
// and a list without its end mark cannot pass as a good one. A null pointer gives an empty string.
std::string tags_of(const int* t) {
  std::string s;
  for (; t != nullptr; t++) {
    s += std::to_string(*t);
    if (*t == -1) break;
    s += ",";
  }
  return s;
}

TEST(ExceptionsDoc, TagsEndedByMinusOne) {
  // The 99 lies behind the end mark and must not reach the document.
  const int tags[] = {3, 7, 12, -1, 99};
  std::string doc = packed(pack_exceptions, tags);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "count(/data/exceptions/tag)"), "3");
  EXPECT_FALSE(has(doc, "n_")) << "no count element";
  // An empty list still makes a document, with an exceptions element that has no children.
  const int none[] = {-1};
  std::string empty = packed(pack_exceptions, none);
  expect_valid_doc(empty);
  EXPECT_EQ(xpath(empty, "count(/data/exceptions/*)"), "0");
  EXPECT_EQ(packed(pack_exceptions, static_cast<const int*>(nullptr)), "");

  // A non-null address that is compared but never read or freed. It shows whether the reader
  // stored anything: with no tags to hand back it returns 0 and leaves the pointer alone, so a
  // caller has to set the pointer before the call. After a parse error the pointer is null
  // instead.
  int* const given = reinterpret_cast<int*>(16);
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::string tags;  // "given": the caller's pointer left as it was
  } cases[] = {
      {"packed", doc, 0, "3,7,12,-1"},
      {"empty list", empty, 0, "given"},
      {"no area element", "<data/>", 0, "given"},
      {"other elements between", "<data><exceptions><tag>-5</tag><x/><tag>0</tag></exceptions></data>", 0, "-5,0,-1"},
      {"a tag not a number", "<data><exceptions><tag>1</tag><tag>x</tag></exceptions></data>", REC_PARSE_ERROR, ""},
      {"not a document", "<data>", REC_PARSE_ERROR, ""},
  };
  for (const Case& c : cases) {
    int* out = given;
    ASSERT_EQ(unpack_exceptions(c.doc.c_str(), len_of(c.doc), &out), c.rc) << c.what;
    if (c.tags == "given") {
      EXPECT_EQ(out, given) << c.what;
      // Skips the free below, because the pointer is still the marker and not a block from the
      // heap.
      continue;
    }
    EXPECT_EQ(tags_of(out), c.tags) << c.what;
    std::free(out);
  }
  EXPECT_EQ(unpack_exceptions(doc.c_str(), len_of(doc), nullptr), REC_INVALID_PARAMETER);
}

// What each unpacker answers for no text, a length of 0 and a text whose
// first byte is zero: the result, and what the caller is handed.
TEST(ClusterAndMonitoringDocs, EmptyInputAnswers) {
  // The leading zero and the seven characters of "<data/>" make the 8 bytes passed below. The
  // length covers the text behind the zero, so the first byte alone decides the answer.
  const char nul[] = "\0<data/>";
  using Reader = std::function<std::string(const char*, int)>;
  // Joins the result code and a word on what the caller was handed, so one string comparison
  // checks both.
  auto code = [](int rc, const std::string& what) { return std::to_string(rc) + " " + what; };
  // The answers fall into three groups. The cluster type, the timers and the tags accept all three
  // inputs with 0. The lists accept a null text and a length of 0 but refuse a zero first byte
  // with -2. The globals, the capture request and its identifier refuse everything, with -3 for a
  // null text and -2 for the other two.
  struct Case {
    const char* unpacker;
    Reader read;
    std::string null_text, zero_len, nul_first;
  } cases[] = {
      {"cluster_conf",
       [&](const char* t, int l) {
         char* type = nullptr;
         int rc = desempacota_cluster_conf(t, l, &type);
         // Even for empty input the cluster type comes back as an allocated byte holding 0, which
         // the caller must free. The byte is printed as a number.
         std::string s = code(rc, type == nullptr ? "none" : "byte " + std::to_string(*type));
         std::free(type);
         return s;
       },
       "0 byte 0", "0 byte 0", "0 byte 0"},
      {"cluster_globals",
       [&](const char* t, int l) {
         fwpulse_cluster_globals g{};
         return code(desempacota_cluster_globals(t, l, &g), "");
       },
       "-3 ", "-2 ", "-2 "},
      {"cluster_specific",
       [&](const char* t, int l) {
         // Pointer and count both start at nonzero values, so "empty" is reported only if the
         // reader reset the two of them.
         fwpulse_cluster_specific* s = reinterpret_cast<fwpulse_cluster_specific*>(1);
         int n = 1;
         int rc = desempacota_cluster_specific(t, l, &s, &n);
         return code(rc, s == nullptr && n == 0 ? "empty" : "?");
       },
       "0 empty", "0 empty", "-2 empty"},
      {"cluster_stat",
       [&](const char* t, int l) {
         CoopClustStat* s = reinterpret_cast<CoopClustStat*>(1);
         int n = 1;
         int rc = desempacota_cluster_stat(t, l, &s, &n);
         return code(rc, s == nullptr && n == 0 ? "empty" : "?");
       },
       "0 empty", "0 empty", "-2 empty"},
      {"heart_interface",
       [&](const char* t, int l) {
         HeartInterfaceHD* s = reinterpret_cast<HeartInterfaceHD*>(1);
         int n = 1;
         int rc = desempacota_heart_interface(t, l, &s, &n);
         return code(rc, s == nullptr && n == 0 ? "empty" : "?");
       },
       "0 empty", "0 empty", "-2 empty"},
      {"monitoring",
       [&](const char* t, int l) {
         // The nines must survive: empty input leaves the timers as they were, whereas a "<data/>"
         // document fills in the defaults.
         nat_bal_reg r{9, 9, 9, 9, 9};
         int rc = desempacota_monitoring(t, l, &r);
         return code(rc, timers(r));
       },
       "0 9,9,9,9,9", "0 9,9,9,9,9", "0 9,9,9,9,9"},
      {"snif_info",
       [&](const char* t, int l) {
         fwadming_sniffer_info r{};
         return code(desempacota_snif_info(t, l, &r), "");
       },
       "-3 ", "-2 ", "-2 "},
      {"snif_id",
       [&](const char* t, int l) {
         vku32 id = 5;
         int rc = desempacota_snif_id(t, l, &id);
         return code(rc, std::to_string(id));
       },
       "-3 0", "-2 0", "-2 0"},
      {"exceptions",
       [&](const char* t, int l) {
         int* tags = reinterpret_cast<int*>(16);
         int rc = unpack_exceptions(t, l, &tags);
         return code(rc, tags == reinterpret_cast<int*>(16) ? "given" : "changed");
       },
       "0 given", "0 given", "0 given"},
  };
  for (const Case& c : cases) {
    // The length is 8 here, so it is the null pointer that is being answered and not an empty
    // length.
    EXPECT_EQ(c.read(nullptr, 8), c.null_text) << c.unpacker;
    EXPECT_EQ(c.read("<data/>", 0), c.zero_len) << c.unpacker;
    EXPECT_EQ(c.read(nul, 8), c.nul_first) << c.unpacker;
  }
}

// The cluster type is handed back in a byte of its own: when that cannot be
// allocated the reader says so and hands back nothing.
TEST(ClusterAndMonitoringDocs, ClusterTypeWithoutMemory) {
  const std::string doc = "<data><global><type>3</type></global></data>";
  // The empty text is tried as well because it also hands back an allocated byte and can therefore
  // run out of memory too.
  for (const std::string& text : {doc, std::string()}) {
    // Nothing is released between the runs: a failed one must leave null, as the callback checks,
    // and the byte of the run that succeeds is freed at the end.
    char* type = nullptr;
    int failures = each_allocation_failing([&] { return desempacota_cluster_conf(text.c_str(), len_of(text), &type); },
                                           [&](int rc) {
                                             EXPECT_EQ(rc, REC_OUT_OF_MEMORY);
                                             EXPECT_EQ(type, nullptr);
                                           });
    EXPECT_GE(failures, 1);
    ASSERT_NE(type, nullptr);
    // The byte holds the number 3, not the character '3'.
    EXPECT_EQ(*type, text.empty() ? 0 : 3);
    std::free(type);
  }
}

}  // namespace
