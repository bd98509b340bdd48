// The portmapper, SOCKS and DCE-RPC documents.  UUIDs come from the real
// uuidgen (random and time-based) and what is written is checked with the
// real uuidparse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "proxy_doc_check.h"
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"
#include "support/recfixtures.h"

namespace {

// ============================================================ portmapper

using Pmap = ListReading<fwrpcmap_ctx, desempacota_pmap, libera_pmap>;

// Checks three readers and writers with different habits. The portmapper and DCE-RPC documents
// hold linked lists, read through ListReading, which releases the list and checks that its head is
// cleared; the SOCKS reader fills a record the caller owns. Round trips pack, read and pack again,
// and tables of small documents cover refusals, defaults and counts. The list formats treat counts
// differently: a portmapper rule count above the rules present is an error, while the DCE-RPC
// counts only limit how many items are taken.
std::string pack_pmap(const fwrpcmap_ctx* first) { return pack_list(empacota_pmap, first); }

TEST(PmapDoc, RoundTripAndAContextWithoutRules) {
  auto* a = new_rec<fwrpcmap_ctx>();
  a->id = 7;
  a->default_act = PMAP_DENY;
  a->rules = new_rec<fwrpcmap_rule>();
  // The largest 32-bit unsigned value: passing it through a signed number anywhere would show as
  // -1 or be cut.
  a->rules->prog = 4294967295u;
  a->rules->next = new_rec<fwrpcmap_rule>();
  a->rules->next->prog = 100003;
  a->rules->next->action = PMAP_DENY;
  a->next = new_rec<fwrpcmap_ctx>();
  a->next->id = 8;
  std::string first = pack_pmap(a);
  libera_pmap(&a);
  EXPECT_EQ(a, nullptr);
  expect_valid_doc(first);
  // Counts children of any name, so 2 means the two pmap elements and nothing beside them.
  EXPECT_EQ(xpath(first, "count(/data/pmaps/*)"), "2");  // no count element
  EXPECT_EQ(xpath(first, "count(/data/pmaps/pmap[1]/rules/rule)"), "2");
  EXPECT_EQ(xpath(first, "string(/data/pmaps/pmap[1]/rules/rule[1]/prog)"), "4294967295");
  EXPECT_EQ(xpath(first, "name(/data/pmaps/pmap[1]/*[last()])"), "n_rule");
  // A context without rules has no rules element but still states n_rule 0.
  EXPECT_EQ(xpath(first, "count(/data/pmaps/pmap[2]/rules)"), "0");
  EXPECT_EQ(xpath(first, "string(/data/pmaps/pmap[2]/n_rule)"), "0");

  Pmap p(first);
  ASSERT_EQ(p.rc, 0);
  ASSERT_NE(p.head, nullptr);
  EXPECT_EQ(p.head->rules->prog, 4294967295u);
  EXPECT_EQ(p.head->rules->next->action, PMAP_DENY);
  ASSERT_NE(p.head->next, nullptr);
  EXPECT_EQ(p.head->next->rules, nullptr);
  EXPECT_EQ(pack_pmap(p.head), first);
}

// Where a case has a valid context `ok` before the broken one, the reader has already built part
// of the list when it fails, and must still hand back null with its code.
TEST(PmapDoc, ReaderFailuresHandBackNothing) {
  auto pmap = [](const std::string& body) { return "<data><pmaps>" + body + "</pmaps></data>"; };
  const std::string ok = "<pmap><id>1</id><default_act>0</default_act></pmap>";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
  } cases[] = {
      {"no pmap", pmap(""), -5},
      {"no pmaps", "<data/>", -5},
      {"n_rule 2 with one rule",
       pmap(ok + "<pmap><id>2</id><default_act>0</default_act><rules><rule><prog>1</prog><action>0</action></rule>"
                 "</rules><n_rule>2</n_rule></pmap>"),
       -8},
      {"rule without prog",
       pmap(ok + "<pmap><id>2</id><default_act>0</default_act><rules><rule><action>0</action></rule></rules>"
                 "<n_rule>1</n_rule></pmap>"),
       -6},
      {"pmap without default_act", pmap(ok + "<pmap><id>2</id></pmap>"), -6},
      {"not XML", "<data><pmaps>", -2},
  };
  // The holder starts with a non-null head, so the null check proves that the reader stored it on
  // each failure.
  for (const Case& c : cases) {
    Pmap p(c.doc);
    EXPECT_EQ(p.rc, c.rc) << c.what;
    EXPECT_EQ(p.head, nullptr) << c.what;
  }
  Pmap none(nullptr, 0);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.head, nullptr);
  // "x" is not XML either, so -3 instead of -2 shows that the out pointer is checked before the
  // text is parsed.
  EXPECT_EQ(desempacota_pmap("x", 1, nullptr), -3);
}

// ================================================================= SOCKS

// The three members (the padding byte is not part of the settings).
bool same(const socks_reg& a, const socks_reg& b) {
  return a.timeout == b.timeout && a.max_procs == b.max_procs && a.autentica == b.autentica;
}

// The reader writes into a caller's record, which adds an outcome the list readers lack: the
// record may be left as it was.
TEST(SocksDoc, RoundTripDefaultsAndAnUntouchedRecord) {
  socks_reg in{300, 40, 1};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_socks(&text, &len, &in), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "concat(/data/socks_reg/timeout,',',/data/socks_reg/max_procs,',',/data/socks_reg/autentica)"),
            "300,40,1");
  socks_reg out{};
  ASSERT_EQ(desempacota_socks(doc.c_str(), len, &out), 0);
  EXPECT_TRUE(same(out, in));

  // A document that parses overwrites all three members, with 600, 2206 and 0 for what is missing
  // or not a number, even when socks_reg itself is absent. A number too large for the field wraps
  // at 16 bits: 70000 - 65536 = 4464.
  struct Case {
    std::string doc;
    int rc;
    socks_reg want;
  } cases[] = {
      {"<data><socks_reg><timeout>5</timeout></socks_reg></data>", 0, {5, 2206, 0}},
      {"<data><socks_reg><max_procs>9</max_procs><autentica>1</autentica></socks_reg></data>", 0, {600, 9, 1}},
      {"<data><socks_reg><timeout>x</timeout><max_procs>70000</max_procs></socks_reg></data>", 0, {600, 4464, 0}},
      {"<data/>", 0, {600, 2206, 0}},
      {"<data><socks_reg>", -2, {1, 2, 3}},  // untouched
      {"", 0, {1, 2, 3}},                    // untouched
  };
  for (const Case& c : cases) {
    // Starts from values that differ from the defaults, so an untouched record can be told from
    // one filled with defaults.
    socks_reg r{1, 2, 3};
    EXPECT_EQ(desempacota_socks(c.doc.c_str(), static_cast<int>(c.doc.size()), &r), c.rc) << c.doc;
    EXPECT_TRUE(same(r, c.want)) << c.doc << ": " << r.timeout << "," << r.max_procs;
  }
  EXPECT_EQ(desempacota_socks(doc.c_str(), len, nullptr), -3);
  // The dummy address shows that the writer itself sets text to null; packing no record succeeds
  // with no text and length 0.
  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(empacota_socks(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
}

// =============================================================== DCE-RPC

using Dce = ListReading<clfwdce_ctx, desempacota_dce_rpc_ctx, libera_dce_rpc_ctx>;

std::string pack_dce(const clfwdce_ctx* first) { return pack_list(empacota_dce_rpc_ctx, first); }

// `count` is text, so a case can declare a number of rules that differs from the ones present;
// left empty, the true number is written. Action 1 is what the reader must return as FWDCE_DENY.
std::string dce_doc(const std::vector<std::string>& uuids, const std::string& count = "") {
  std::string rules;
  for (const std::string& u : uuids) rules += "<rule><uuid>" + u + "</uuid><action>1</action></rule>";
  return "<data><dce_rpc_ctxs><ctx><id>3</id><default_act>0</default_act>" + rules + "<n_rules>" +
         (count.empty() ? std::to_string(uuids.size()) : count) + "</n_rules></ctx><n_ctxs>1</n_ctxs>" +
         "</dce_rpc_ctxs></data>";
}

// The record bytes a UUID text stands for: the three numbers in the
// machine's order, then the eight bytes as written.
clfwdce_uuid expected(const std::string& text) {
  clfwdce_uuid u{};
  // Each field is scanned into a full unsigned and narrowed afterwards, as %x writes a whole
  // unsigned. For 6ba7b810-9dad-11d1-80b4-00c04fd430c8, v[0] is 0x6ba7b810, v[3] is 0x80 and v[10]
  // is 0xc8, which ends up in node[5].
  unsigned v[11];
  EXPECT_EQ(std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                        &v[6], &v[7], &v[8], &v[9], &v[10]),
            11);
  u.detailed.time_low = v[0];
  u.detailed.time_mid = static_cast<vku16>(v[1]);
  u.detailed.time_high_and_version = static_cast<vku16>(v[2]);
  u.detailed.clock_seq_hi_and_reserved = static_cast<vku8>(v[3]);
  u.detailed.clock_seq_low = static_cast<vku8>(v[4]);
  for (int i = 0; i < 6; i++) u.detailed.node[i] = static_cast<vku8>(v[5 + i]);
  return u;
}

std::vector<std::string> uuidgen(const char* mode, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    std::string out;
    EXPECT_EQ(run_tool({"uuidgen", mode}, &out), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    v.push_back(out);
  }
  return v;
}

TEST(DceRpcDoc, UuidsFromUuidgenKeepTheirTextAndBytes) {
  std::vector<std::string> uuids = uuidgen("-r", 4);
  for (const std::string& t : uuidgen("-t", 4)) uuids.push_back(t);
  // The all-zero and all-ones values test the limits of each field. They must stay behind the
  // eight generated ones, because only the first eight go to uuidparse below.
  uuids.push_back("00000000-0000-0000-0000-000000000000");
  uuids.push_back("ffffffff-ffff-ffff-ffff-ffffffffffff");
  Dce d(dce_doc(uuids));
  ASSERT_EQ(d.rc, 0);
  ASSERT_NE(d.head, nullptr);
  size_t i = 0;
  for (const clfwdce_rule* r = d.head->rules; r != nullptr; r = r->next, i++) {
    // Stops before uuids[i] is read out of range if the reader returns too many rules; the check
    // after the loop catches too few.
    ASSERT_LT(i, uuids.size());
    clfwdce_uuid want = expected(uuids[i]);
    // Compares the 16 raw bytes, so the byte order of the three leading numbers counts as well as
    // their values.
    EXPECT_EQ(std::memcmp(r->uuid.data, want.data, 16), 0) << uuids[i];
  }
  EXPECT_EQ(i, uuids.size());

  std::string doc = pack_dce(d.head);
  expect_valid_doc(doc);
  std::vector<std::string> written;
  for (size_t k = 1; k <= uuids.size(); k++) {
    written.push_back(xpath(doc, "string(/data/dce_rpc_ctxs/ctx/rule[" + std::to_string(k) + "]/uuid)"));
    // The text must match exactly, in the same letter case and with its hyphens: 32 digits and 4
    // hyphens make the 36 characters.
    EXPECT_EQ(written.back(), uuids[k - 1]);
    EXPECT_EQ(written.back().size(), 36u);
  }
  // uuidparse takes every generated text as an RFC 4122 UUID of its kind.
  std::vector<std::string> argv = {"uuidparse", "-n", "-r", "-o", "VARIANT,TYPE"};
  argv.insert(argv.end(), written.begin(), written.begin() + 8);
  std::string out;
  ASSERT_EQ(run_tool(argv, &out), 0);
  std::istringstream lines(out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line == "DCE random" || line == "DCE time-based") << line;
    n++;
  }
  EXPECT_EQ(n, 8);
  Dce again(doc);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(pack_dce(again.head), doc);
}

// A UUID that cannot be read gives the positive code 1, so a caller testing only for negative
// codes would miss it; there is still no list. The counts are upper limits: 2000000000 with one
// rule gives one rule, 1 with two rules gives one, and a missing count reads as 0 and hides what
// is there.
TEST(DceRpcDoc, ReaderRefusalsAndCounts) {
  const std::string u = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int rules;  // of the one context, -1 for no context
  } cases[] = {
      {"ten groups", dce_doc({"6ba7b810-9dad-11d1-80b4-00c04fd430"}), 1, -1},
      {"not a UUID", dce_doc({u, "zzzz"}), 1, -1},
      {"empty uuid", dce_doc({""}), 1, -1},
      {"upper case reads", dce_doc({"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}), 0, 1},
      {"n_rules above the rules present", dce_doc({u}, "2000000000"), 0, 1},
      {"n_rules below", dce_doc({u, u}, "1"), 0, 1},
      {"no n_rules",
       "<data><dce_rpc_ctxs><ctx><id>1</id><default_act>0</default_act><rule><uuid>" + u +
           "</uuid><action>0</action></rule></ctx><n_ctxs>1</n_ctxs></dce_rpc_ctxs></data>",
       0, 0},
      {"no n_ctxs", "<data><dce_rpc_ctxs><ctx><id>1</id><default_act>0</default_act></ctx></dce_rpc_ctxs></data>", 0,
       -1},
      {"n_ctxs above the contexts",
       "<data><dce_rpc_ctxs><ctx><id>1</id><default_act>0</default_act></ctx><n_ctxs>7</n_ctxs></dce_rpc_ctxs></data>",
       0, 0},
      {"rule without action",
       "<data><dce_rpc_ctxs><ctx><id>1</id><default_act>0</default_act><rule><uuid>" + u +
           "</uuid></rule><n_rules>1</n_rules></ctx><n_ctxs>1</n_ctxs></dce_rpc_ctxs></data>",
       -6, -1},
      {"ctx without id",
       "<data><dce_rpc_ctxs><ctx><default_act>0</default_act></ctx><n_ctxs>1</n_ctxs></dce_rpc_ctxs></data>", -6, -1},
      {"not XML", "<data>", -2, -1},
  };
  for (const Case& c : cases) {
    Dce d(c.doc);
    EXPECT_EQ(d.rc, c.rc) << c.what;
    // Covers refusals and also the document without n_ctxs, which succeeds with rc 0 but yields no
    // context.
    if (c.rules < 0) {
      EXPECT_EQ(d.head, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(d.head, nullptr) << c.what;
    int n = 0;
    for (const clfwdce_rule* r = d.head->rules; r != nullptr; r = r->next) n++;
    EXPECT_EQ(n, c.rules) << c.what;
  }
  // The scan stores each byte at its own width: the fields after the last
  // byte of a rule are not touched.
  Dce d(dce_doc({u}));
  ASSERT_EQ(d.rc, 0);
  // action comes from the element after the uuid, so a scan that wrote past the last UUID byte
  // could damage it; node[5] is that last byte.
  EXPECT_EQ(d.head->rules->action, FWDCE_DENY);
  EXPECT_EQ(d.head->rules->uuid.detailed.node[5], 0xc8);
  char* text = reinterpret_cast<char*>(1);
  int len = 3;
  // No list gives no text here, whereas the POP3 writer gives a document with count 0.
  EXPECT_EQ(empacota_dce_rpc_ctx(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
