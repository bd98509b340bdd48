// Anti-spoofing and connection-control documents: round trips, the lenient
// readers (rules dropped, counts trusted only up to the rules present) and
// the release through the tables.
#include "records/filters/antispoof_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// Covers two document kinds whose readers prefer to salvage: anti-spoofing rules, an array with a
// count and an on/off switch, and connection-control rules, a linked list. Records are built by
// small helpers, packed, unpacked and compared as short strings, and packing the result again must
// reproduce the text. Tables of hand-written documents then show which defects drop a rule, which
// only cost it a list and which fail the whole document. A last test makes allocations fail, where
// the readers must report an error and hand out nothing.
NetRule net_rule(const char* name, vki8 external, std::initializer_list<const char*> nets) {
  NetRule r{};
  std::strncpy(reinterpret_cast<char*>(r.ifEntity), name, sizeof(r.ifEntity) - 1);
  r.externalIf = external;
  if (nets.size() > 0) {
    r.netEnts = make_list(nets);
    r.netEntsSize = ent_list_size(r.netEnts);
  }
  return r;
}

// Usable with a count of 0 too, since the switch alone still makes a document. The text goes to
// take_doc, so callers hold an ordinary string.
std::string pack_antispoof(const NetRule* rules, int count, vki8 ativo) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_antispoof(&text, &len, rules, count, ativo), 0);
  return take_doc(text, len);
}

// "name(external)[nets]" per rule, the switch first.
std::string shape(const NetRule* rules, int count, vki8 ativo) {
  std::string s = std::to_string(ativo) + ":";
  for (int i = 0; i < count; i++) {
    s += reinterpret_cast<const char*>(rules[i].ifEntity);
    s += "(" + std::to_string(rules[i].externalIf) + ")[";
    for (const char* p = rules[i].netEnts; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
      s += std::string(p) + ",";
    s += std::to_string(rules[i].netEntsSize) + "];";
  }
  return s;
}

struct Unpacked {
  NetRule* rules = nullptr;
  // Count and switch start at -1, a value that no expected shape contains, so a reader that failed
  // to set the switch would be noticed.
  int count = -1;
  vki8 ativo = -1;
  int rc = 0;
  explicit Unpacked(const std::string& doc) {
    rc = desempacota_antispoof(doc.c_str(), static_cast<int>(doc.size()), &rules, &count, &ativo);
  }
  // Runs after failed reads as well, so the reader must leave rules and count in a state that can
  // be released.
  ~Unpacked() { libera_netrule(&rules, &count); }
  // The member hides the free function of the same name, hence the leading colons.
  std::string shape() const { return ::shape(rules, count, ativo); }
};

TEST(Antispoof, RoundTripKeepsRulesListsAndSwitch) {
  NetRule rules[] = {net_rule("eth0", 1, {"net a", "net b"}), net_rule("eth1", 0, {})};
  std::string doc = pack_antispoof(rules, 2, 1);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<antispoof><ativo>1</ativo><n_netRule>2</n_netRule><netRule><ifEntity>eth0</ifEntity>"
                  "<externalIf>1</externalIf><netEnts>"));
  // The size 13 is "net a" and "net b" with their NULs (6 each) plus the closing empty name (1). A
  // rule without a list has no netEnts element at all, only a size of 0.
  EXPECT_TRUE(has(doc,
                  "<netEntsSize>13</netEntsSize></netRule><netRule><ifEntity>eth1</ifEntity><externalIf>0"
                  "</externalIf><netEntsSize>0</netEntsSize></netRule>"));
  Unpacked back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.shape(), "1:eth0(1)[net a,net b,13];eth1(0)[0];");
  // The pointer is copied to a local first because EXPECT_EQ binds its arguments to references,
  // and a field of a packed struct may not be aligned for that.
  const char* second_list = back.rules[1].netEnts;  // the array is packed on 4 bytes
  EXPECT_EQ(second_list, nullptr);
  std::string again = pack_antispoof(back.rules, back.count, back.ativo);
  EXPECT_EQ(again, doc);
  Unpacked third(again);
  EXPECT_EQ(pack_antispoof(third.rules, third.count, third.ativo), doc);
  // The array itself is local, so only the lists made by net_rule are given back; the unpacked
  // copies belong to their guards.
  for (NetRule& r : rules) rec_free(r.netEnts);

  // No rules: still a document, as it carries the switch.
  std::string none = pack_antispoof(nullptr, 0, 1);
  expect_valid_doc(none);
  EXPECT_TRUE(has(none, "<antispoof><ativo>1</ativo><n_netRule>0</n_netRule></antispoof>"));
  Unpacked empty(none);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.rules, nullptr);
  EXPECT_EQ(empty.shape(), "1:");
}

TEST(Antispoof, LenientReading) {
  auto doc = [](const std::string& body) { return "<data><antispoof>" + body + "</antispoof></data>"; };
  auto rule = [](const std::string& body) { return "<netRule>" + body + "</netRule>"; };
  // The two good rules differ in externalIf: good_b omits it, and it then reads as 0.
  const std::string good_a = rule("<ifEntity>a</ifEntity><externalIf>1</externalIf>");
  const std::string good_b = rule("<ifEntity>b</ifEntity>");
  const std::string nets = rule("<ifEntity>n</ifEntity><netEnts>eAB5AAA=</netEnts><netEntsSize>5</netEntsSize>");
  // A missing ativo reads as 0. The count is an upper bound, so 3 with two rules present yields
  // two, and a dropped rule does not stop the ones after it. A missing or unreadable list costs
  // the rule only its list, with the size set to 0, and a size of 900 over 5 bytes of data becomes
  // 5. Only a missing count (-5) and a document that breaks off (-2) fail, and then the switch is
  // 0 even where the document said 1. The interface name keeps 36 of 40 characters.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      // More rules counted than present: those present, never a zero rule.
      {doc("<ativo>1</ativo><n_netRule>3</n_netRule>" + good_a + good_b), 0, "1:a(1)[0];b(0)[0];"},
      {doc("<n_netRule>2000000000</n_netRule>" + good_b), 0, "0:b(0)[0];"},
      // A rule without (or with an empty) interface name is dropped.
      {doc("<n_netRule>3</n_netRule>" + good_a + rule("<externalIf>1</externalIf>") + good_b), 0, "0:a(1)[0];b(0)[0];"},
      {doc("<n_netRule>2</n_netRule>" + rule("<ifEntity></ifEntity>") + good_b), 0, "0:b(0)[0];"},
      // A list counted but missing, or unreadable, leaves the rule without one.
      {doc("<n_netRule>1</n_netRule>" + rule("<ifEntity>x</ifEntity><netEntsSize>12</netEntsSize>")), 0, "0:x(0)[0];"},
      {doc("<n_netRule>1</n_netRule>" +
           rule("<ifEntity>x</ifEntity><netEnts>!!</netEnts><netEntsSize>3</netEntsSize>")),
       0, "0:x(0)[0];"},
      {doc("<n_netRule>1</n_netRule>" + nets), 0, "0:n(0)[x,y,5];"},
      // A size beyond the data keeps what is there, counted as it is.
      {doc("<n_netRule>1</n_netRule>" +
           rule("<ifEntity>n</ifEntity><netEnts>eAB5AAA=</netEnts><netEntsSize>900</netEntsSize>")),
       0, "0:n(0)[x,y,5];"},
      // A negative count, or no rule at all, is no rules; the switch stays.
      {doc("<ativo>1</ativo><n_netRule>-1</n_netRule>" + good_a), 0, "1:"},
      {doc("<ativo>1</ativo><n_netRule>4</n_netRule>"), 0, "1:"},
      // Rules without a count: the count is required.
      {doc("<ativo>1</ativo>" + good_a), -5, "0:"},
      // An interface name is cut to its field.
      {doc("<n_netRule>1</n_netRule>" + rule("<ifEntity>" + std::string(40, 'i') + "</ifEntity>")), 0,
       "0:" + std::string(36, 'i') + "(0)[0];"},
      {"<data><antispoof>", -2, "0:"},
  };
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    EXPECT_EQ(u.shape(), c.shape) << c.doc;
    if (u.rc == 0 && u.count > 0) {
      // The first packing is not compared with the input, because a lenient read changes it, for
      // example a count of 3 becomes 2. Once written, though, the document must survive another
      // round unchanged.
      std::string once = pack_antispoof(u.rules, u.count, u.ativo);
      Unpacked again(once);
      EXPECT_EQ(pack_antispoof(again.rules, again.count, again.ativo), once);
    }
  }
}

TEST(Antispoof, ArgumentsAndEmptyInput) {
  // Junk start values show that empty input succeeds and still resets the three outputs.
  NetRule* rules = reinterpret_cast<NetRule*>(1);
  int count = -1;
  vki8 ativo = -1;
  EXPECT_EQ(desempacota_antispoof(nullptr, 0, &rules, &count, &ativo), 0);
  EXPECT_EQ(rules, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ativo, 0);
  // A document whose first byte is NUL counts as empty, although its length is 2.
  EXPECT_EQ(desempacota_antispoof("\0x", 2, &rules, &count, &ativo), 0);
  EXPECT_EQ(desempacota_antispoof("<data/>", 7, nullptr, &count, &ativo), -3);
  EXPECT_EQ(desempacota_antispoof("<data/>", 7, &rules, nullptr, &ativo), -3);
  EXPECT_EQ(desempacota_antispoof("<data/>", 7, &rules, &count, nullptr), -3);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_antispoof(nullptr, &len, nullptr, 0, 0), -3);
  EXPECT_EQ(empacota_antispoof(&text, nullptr, nullptr, 0, 0), -3);
  // A null array is accepted only with a count of 0; a count of 1 or -1 is refused.
  EXPECT_EQ(empacota_antispoof(&text, &len, nullptr, 1, 0), -3);
  EXPECT_EQ(empacota_antispoof(&text, &len, nullptr, -1, 0), -3);
}

// ---- connection control

CtrlConnRule* ctrl_rule(vku32 conns, vki8 enabled, const char* src, const char* dst, const char* serv) {
  auto* r = new_rec<CtrlConnRule>();
  r->n_conns = conns;
  r->enabled = enabled;
  if (src != nullptr) r->src = make_list({src});
  if (dst != nullptr) r->dst = make_list({dst});
  if (serv != nullptr) r->serv = make_list({serv});
  return r;
}

std::string ctrl_shape(const CtrlConnRule* head) {
  std::string s;
  // Shows only the first name, as the string stops at its NUL; that is enough for the one-name
  // lists used here.
  auto list = [](const char* l) { return l == nullptr ? std::string("-") : std::string(l); };
  for (const CtrlConnRule* r = head; r != nullptr; r = r->next)
    s += std::to_string(r->n_conns) + "/" + std::to_string(r->enabled) + "/" + list(r->src) + "/" + list(r->dst) + "/" +
         list(r->serv) + ";";
  return s;
}

// Needs a nonempty list, since an empty one yields no text; that case is tested by calling the
// packer directly.
std::string pack_ctrl(const CtrlConnRule* head) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_ctrlconn(&text, &len, head), 0);
  return take_doc(text, len);
}

TEST(CtrlConn, RoundTripWithAbsentList) {
  CtrlConnRule* head = ctrl_rule(10, 1, "lan", "dmz", "http");
  // The largest 32-bit unsigned count checks that n_conns is neither written nor read as signed.
  head->next = ctrl_rule(4294967295u, 0, "any", nullptr, "ssh");
  std::string doc = pack_ctrl(head);
  expect_valid_doc(doc);
  // The length 5 is "any", its NUL and the closing empty name. An absent list keeps its element,
  // with length 0 and no data.
  EXPECT_TRUE(has(doc, "<CtrlConnRule><n_conns>4294967295</n_conns><enabled>0</enabled><src><length>5</length>"));
  EXPECT_TRUE(has(doc, "<dst><length>0</length></dst>"));
  EXPECT_TRUE(has(doc, "</CtrlConnRule><n_CtrlConnRule>2</n_CtrlConnRule></CtrlConnRules>"));
  CtrlConnRule* back = nullptr;
  ASSERT_EQ(desempacota_ctrlconn(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_EQ(ctrl_shape(back), "10/1/lan/dmz/http;4294967295/0/any/-/ssh;");
  EXPECT_EQ(pack_ctrl(back), doc);
  libera_ctrlconn(&back);
  libera_ctrlconn(&head);
  EXPECT_EQ(head, nullptr);

  // An empty list is no document; no document is an empty list.
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(empacota_ctrlconn(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  back = reinterpret_cast<CtrlConnRule*>(1);
  EXPECT_EQ(desempacota_ctrlconn(nullptr, 0, &back), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(desempacota_ctrlconn("<data/>", 7, nullptr), -3);
  EXPECT_EQ(empacota_ctrlconn(nullptr, &len, nullptr), -3);
}

TEST(CtrlConn, BadRulesDroppedOthersKept) {
  auto doc = [](const std::string& rules, const std::string& count) {
    return "<data><CtrlConnRules>" + rules + count + "</CtrlConnRules></data>";
  };
  // A null conns or enabled leaves that element out, which is different from writing it empty.
  auto rule = [](const char* conns, const char* enabled, const std::string& src) {
    std::string s = "<CtrlConnRule>";
    if (conns != nullptr) s += std::string("<n_conns>") + conns + "</n_conns>";
    if (enabled != nullptr) s += std::string("<enabled>") + enabled + "</enabled>";
    return s + src + "<dst><length>0</length></dst><serv><length>0</length></serv></CtrlConnRule>";
  };
  const std::string no_list = "<src><length>0</length></src>";
  const std::string list_a = "<src><length>3</length><data>YQAA</data></src>";
  // Here n_conns, enabled and a length for the list are required, and a rule lacking one is
  // dropped while its neighbours stay. A length of 3 without data also drops the rule, where the
  // anti-spoofing reader would keep it without the list. A negative length, however, reads as no
  // list and the rule stays. The count limits what is read: 1 with two rules present keeps the
  // first, and 0 or -3 keeps none. A missing count fails with -5.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {doc(rule("1", "1", list_a) + rule("2", nullptr, no_list) + rule("3", "0", no_list),
           "<n_CtrlConnRule>3</n_CtrlConnRule>"),
       0, "1/1/a/-/-;3/0/-/-/-;"},
      {doc(rule(nullptr, "1", no_list) + rule("2", "1", no_list), "<n_CtrlConnRule>2</n_CtrlConnRule>"), 0,
       "2/1/-/-/-;"},
      // A list counted but without data, or without a length: dropped.
      {doc(rule("1", "1", "<src><length>3</length></src>") + rule("2", "1", "<src/>") + rule("3", "1", list_a),
           "<n_CtrlConnRule>3</n_CtrlConnRule>"),
       0, "3/1/a/-/-;"},
      // Counts trusted only up to the rules present; 0 or less is none.
      {doc(rule("1", "1", no_list), "<n_CtrlConnRule>2000000000</n_CtrlConnRule>"), 0, "1/1/-/-/-;"},
      {doc(rule("1", "1", no_list) + rule("2", "1", no_list), "<n_CtrlConnRule>1</n_CtrlConnRule>"), 0, "1/1/-/-/-;"},
      {doc(rule("1", "1", no_list), "<n_CtrlConnRule>-3</n_CtrlConnRule>"), 0, ""},
      {doc(rule("1", "1", no_list), "<n_CtrlConnRule>0</n_CtrlConnRule>"), 0, ""},
      {doc(rule("1", "1", no_list), ""), -5, ""},
      {doc(rule("1", "1", "<src><length>-2</length><data>YQAA</data></src>"), "<n_CtrlConnRule>1</n_CtrlConnRule>"), 0,
       "1/1/-/-/-;"},
      {"<data><CtrlConnRules>", -2, ""},
  };
  for (const Case& c : cases) {
    // The junk start value makes the release below depend on the reader setting the head, on
    // failure too.
    CtrlConnRule* head = reinterpret_cast<CtrlConnRule*>(1);
    EXPECT_EQ(desempacota_ctrlconn(c.doc.c_str(), static_cast<int>(c.doc.size()), &head), c.rc) << c.doc;
    EXPECT_EQ(ctrl_shape(head), c.shape) << c.doc;
    libera_ctrlconn(&head);
  }
}

// Running out of memory fails the document whole, with nothing handed out.
TEST(CtrlConn, OutOfMemoryHandsOutNothing) {
  CtrlConnRule* head = ctrl_rule(1, 1, "a", "b", "c");
  head->next = ctrl_rule(2, 1, "d", nullptr, "e");
  std::string doc = pack_ctrl(head);
  libera_ctrlconn(&head);
  // The body reads the same document again with allocations failing and returns the reader's code;
  // a failed run must give -4. An allocation failure must therefore not be treated like a
  // malformed rule, which would be dropped with a return of 0.
  int failures = each_allocation_failing(
      [&] {
        CtrlConnRule* out = nullptr;
        int rc = desempacota_ctrlconn(doc.c_str(), static_cast<int>(doc.size()), &out);
        if (rc != 0) {
          EXPECT_EQ(out, nullptr);
        }
        // Releases on both outcomes, so a run that succeeds does not keep its rules.
        libera_ctrlconn(&out);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // Without at least one failure the checks inside would have proved nothing.
  EXPECT_GT(failures, 0);
  NetRule rules[] = {net_rule("eth0", 1, {"net"})};
  std::string as = pack_antispoof(rules, 1, 1);
  // The document is already a separate string, so the source list can go before the failing runs
  // start.
  rec_free(rules[0].netEnts);
  failures = each_allocation_failing(
      [&] {
        Unpacked u(as);
        if (u.rc != 0) {
          EXPECT_EQ(u.rules, nullptr);
        }
        return u.rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  EXPECT_GT(failures, 0);
}

}  // namespace
