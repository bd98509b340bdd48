// Port-scan documents: the parameters with their defaults and the absent-list
// form, the blocked sources (all or nothing) and the address document, with
// addresses as the number of their network-order bytes read little-endian.
#include "records/filters/pscan_doc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

// The checks here are EXPECT, not ASSERT, because a fatal gtest assertion cannot be used in a
// function that returns a value. A failed write is reported and the helper still goes on to
// take_doc.
std::string pack_pscan(const pscan_par& p) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_pscan(&text, &len, &p), 0);
  return take_doc(text, len);
}

// A list is a run of NUL-terminated texts closed by an empty one. An absent list prints as "-",
// which keeps it apart from a present but empty one, "[1]". For lan and dmz the result is
// "[lan,dmz,9]": 4 + 4 bytes for the texts with their terminators, plus 1 for the closing zero.
std::string list_text(const char* l) {
  if (l == nullptr) return "-";
  std::string s = "[";
  for (const char* p = l; *p != '\0'; p += std::strlen(p) + 1) s += std::string(p) + ",";
  return s + std::to_string(ent_list_size(l)) + "]";
}

// Field order in a shape: switch, scans, hosts, timeout, block time, protected list, excluded
// list. The expected strings in the tests rely on it.
std::string pscan_shape(const pscan_par& p) {
  return std::to_string(p.pscan_enabled) + "/" + std::to_string(p.num_scan) + "/" + std::to_string(p.num_hosts) + "/" +
         std::to_string(p.timeout) + "/" + std::to_string(p.block_time) + "/" + list_text(p.protected_ents) + "/" +
         list_text(p.excluded_ents);
}

std::string read_pscan(const std::string& doc, int* rc) {
  pscan_par p{};
  // The numbers start as 0x5a bytes, so a field the reader leaves alone shows up in the shape
  // instead of passing as zero. The fill stops before the two list pointers, which stay null from
  // the initializer.
  std::memset(&p, 0x5a, offsetof(pscan_par, protected_ents));
  *rc = desempacota_pscan(doc.c_str(), static_cast<int>(doc.size()), &p);
  // The shape has to be taken before the release, which gives up the lists it prints.
  std::string s = pscan_shape(p);
  libera_pscan_par(&p);
  EXPECT_EQ(p.protected_ents, nullptr);
  return s;
}

TEST(Pscan, RoundTripsIncludingAbsentLists) {
  pscan_par in{1, 3, 40, 600, 3600, make_list({"lan", "dmz"}), nullptr};
  std::string first = pack_pscan(in);
  expect_valid_doc(first);
  EXPECT_TRUE(has(first,
                  "<pscan_par><pscan_enabled>1</pscan_enabled><num_scan>3</num_scan><num_hosts>40</num_hosts>"
                  "<timeout>600</timeout><block_time>3600</block_time><protected_size>9</protected_size>"
                  "<protected_ents>"));
  // An absent list is still written, with size 1 and an empty element. Either way of writing an
  // empty element is accepted.
  EXPECT_TRUE(has(first, "<excluded_size>1</excluded_size><excluded_ents/></pscan_par>") ||
              has(first, "<excluded_size>1</excluded_size><excluded_ents></excluded_ents></pscan_par>"));
  pscan_par back{};
  ASSERT_EQ(desempacota_pscan(first.c_str(), static_cast<int>(first.size()), &back), 0);
  // The protected list keeps its 9 bytes, while the excluded one is now "[1]" and no longer "-".
  // This is why the second document differs from the first.
  EXPECT_EQ(pscan_shape(back), "1/3/40/600/3600/[lan,dmz,9]/[1]");
  // The absent list came back as a one-byte list, written as its Base64 from
  // now on.
  std::string second = pack_pscan(back);
  EXPECT_TRUE(has(second, "<excluded_size>1</excluded_size><excluded_ents>AA==</excluded_ents>"));
  pscan_par third{};
  ASSERT_EQ(desempacota_pscan(second.c_str(), static_cast<int>(second.size()), &third), 0);
  // Stability is checked from the second document on, once the absent list has settled into its
  // one-byte form.
  EXPECT_EQ(pack_pscan(third), second);
  libera_pscan_par(&in);
  libera_pscan_par(&back);
  libera_pscan_par(&third);
  EXPECT_EQ(third.excluded_ents, nullptr);
}

TEST(Pscan, ReaderDefaultsAndFailures) {
  auto doc = [](const std::string& body) { return "<data><pscan_par>" + body + "</pscan_par></data>"; };
  const std::string defaults = "0/6/12/86400/86400/-/-";
  // Empty input and input starting with a zero byte both give the defaults with result 0, and so
  // does a number that does not parse. A size of 0 means no list. A protected_size of 4 gives
  // "[a,b,5]", one byte more than the size: 2 + 2 + 1 for the closing zero. In the -4 case the
  // protected list is well formed and the excluded size is negative, yet neither list is left in
  // the record.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {"", 0, defaults},
      {std::string("\0x", 2), 0, defaults},
      {doc("<pscan_enabled>1</pscan_enabled>"), 0, "1/6/12/86400/86400/-/-"},
      {doc("<num_scan>x</num_scan><protected_size>0</protected_size>"), 0, defaults},
      {doc("<protected_size>4</protected_size><protected_ents>YQBiAA==</protected_ents>"), 0,
       "0/6/12/86400/86400/[a,b,5]/-"},
      // A size beyond the data keeps the data there.
      {doc("<excluded_size>99</excluded_size><excluded_ents>YQAA</excluded_ents>"), 0, "0/6/12/86400/86400/-/[a,3]"},
      // Lists that do not read fail the document; the record is zero.
      {doc("<pscan_enabled>1</pscan_enabled><protected_size>3</protected_size>"), -5, "0/0/0/0/0/-/-"},
      {doc("<protected_size>3</protected_size><protected_ents>YQAA</protected_ents><excluded_size>-1</excluded_size>"),
       -4, "0/0/0/0/0/-/-"},
      {"<data><pscan_par>", -2, "0/0/0/0/0/-/-"},
  };
  for (const Case& c : cases) {
    int rc = 0;
    EXPECT_EQ(read_pscan(c.doc, &rc), c.shape) << c.doc;
    EXPECT_EQ(rc, c.rc) << c.doc;
  }
  // Starting from a bogus pointer and length shows that the writer resets both outputs even when
  // it refuses a null record.
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(empacota_pscan(&text, &len, nullptr), -3);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(desempacota_pscan("<data/>", 7, nullptr), -3);
}

// ---- addresses

vku32 addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

TEST(PscanAddress, NetworkBytesReadLittleEndian) {
  struct Case {
    const char* dotted;
    const char* written;
  } cases[] = {
      {"10.0.0.1", "16777226"}, {"192.168.0.1", "16820416"}, {"255.255.255.255", "4294967295"}, {"0.0.0.0", "0"}};
  for (const Case& c : cases) {
    char* text = nullptr;
    int len = 0;
    ASSERT_EQ(empacota_ip(&text, &len, addr(c.dotted)), 0);
    std::string doc = take_doc(text, len);
    expect_valid_doc(doc);
    std::string out;
    std::string args = "string(/data/ip)";
    // xmllint extracts the number, so the writer is checked without help from the matching reader.
    ASSERT_EQ(run_tool({"xmllint", "--xpath", args, "-"}, &out, &doc), 0);
    // Trailing newlines are cut. If the output is empty, find_last_not_of gives npos, npos + 1
    // wraps to 0, and the result is an empty string.
    EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), c.written) << c.dotted;
    vku32 back = 7;
    ASSERT_EQ(desempacota_ip(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
    EXPECT_EQ(back, addr(c.dotted));

    regra_block rule{addr(c.dotted), -30, 1, 255};
    ASSERT_EQ(empacota_regra_block(&text, &len, &rule, 1), 0);
    doc = take_doc(text, len);
    EXPECT_TRUE(has(doc, std::string("<ip_origem>") + c.written + "</ip_origem>")) << doc;
  }
  // The value 7 must survive every failed read: the reader touches its output only on success.
  vku32 ip = 7;
  for (const char* bad : {"<data><ip>x</ip></data>", "<data><ipx>1</ipx></data>", "<data>", ""}) {
    EXPECT_NE(desempacota_ip(bad, static_cast<int>(std::strlen(bad)), &ip), 0) << bad;
    EXPECT_EQ(ip, 7u);
  }
  EXPECT_NE(desempacota_ip(nullptr, 0, &ip), 0);
  EXPECT_EQ(desempacota_ip("<data><ip>1</ip></data>", 23, nullptr), -3);
}

// ---- blocked sources

std::string block_shape(const regra_block* r, int n) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += std::to_string(r[i].ip_origem) + "/" + std::to_string(r[i].timeout) + "/" + std::to_string(r[i].log) + "/" +
         std::to_string(r[i].modulo) + ";";
  return s;
}

TEST(BlockRules, RoundTripAndAllOrNothingReader) {
  regra_block in[] = {{addr("10.0.0.1"), 120, 1, 3}, {addr("192.168.0.1"), -1, 0, 0}};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_regra_block(&text, &len, in, 2), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<block_rules><n_rules>2</n_rules><rule><ip_origem>16777226</ip_origem><timeout>120</timeout>"
                  "<log>1</log><modulo>3</modulo></rule>"));
  regra_block* out = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_regra_block(doc.c_str(), static_cast<int>(doc.size()), &out, &n), 0);
  EXPECT_EQ(block_shape(out, n), "16777226/120/1/3;16820416/-1/0/0;");
  ASSERT_EQ(empacota_regra_block(&text, &len, out, n), 0);
  EXPECT_EQ(take_doc(text, len), doc);
  rec_free(out);

  auto docs = [](const std::string& body) { return "<data><block_rules>" + body + "</block_rules></data>"; };
  const std::string r1 = "<rule><ip_origem>1</ip_origem></rule>";
  // Only ip_origem is required in a rule; the other fields read as 0. When the second of two rules
  // lacks it, the good first rule is dropped too. A count larger than the rules present gives -8,
  // and a count of 0 ignores the rule that follows.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {docs("<n_rules>1</n_rules>" + r1), 0, "1/0/0/0;"},
      {docs("<n_rules>0</n_rules>" + r1), 0, ""},
      {docs("<n_rules>2</n_rules>" + r1 + "<rule><timeout>5</timeout></rule>"), -6, ""},
      {docs("<n_rules>2000000000</n_rules>" + r1), -8, ""},
      {docs("<n_rules>-1</n_rules>" + r1), -4, ""},
      {docs(r1), -5, ""},
      {"<data><block_rules>", -2, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    regra_block* o = reinterpret_cast<regra_block*>(1);
    int cnt = -1;
    EXPECT_EQ(desempacota_regra_block(c.doc.c_str(), static_cast<int>(c.doc.size()), &o, &cnt), c.rc) << c.doc;
    EXPECT_EQ(block_shape(o, cnt), c.shape) << c.doc;
    // An empty shape would also result from the untouched count of -1, so the cleared pointer and
    // count are checked on their own.
    if (c.shape.empty()) {
      EXPECT_EQ(o, nullptr) << c.doc;
      EXPECT_EQ(cnt, 0) << c.doc;
    }
    rec_free(o);
  }
  // No rules: no document.
  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(empacota_regra_block(&text, &len, nullptr, 3), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_regra_block(&text, &len, in, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_regra_block(nullptr, &len, in, 1), -3);
  EXPECT_EQ(desempacota_regra_block("<data/>", 7, nullptr, &n), -3);
}

}  // namespace
