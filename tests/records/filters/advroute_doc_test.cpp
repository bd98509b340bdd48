// Advanced-route and failover-rule documents: round trips (the route lists
// checked against base64), the readers' required elements and counts, and
// the release through the tables.
#include "records/filters/advroute_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// Builds routes and failover rules in memory, packs them to XML, unpacks the text and compares
// short one-line shapes of the result with expected strings. Routes travel as a linked list held
// by its head, failover rules as an array with a separate count. The guards Routes and Rules run
// the reader in their constructor and the release in their destructor, so a test case frees what
// it read. Hand-written documents then pin the return code and the shape for missing elements, bad
// sizes and counts that disagree with the content.
clfwar_route* route(vku32 flags, char* src, char* dst, char* srv, const char* gw, const char* policy) {
  auto* r = new_rec<clfwar_route>();
  r->flags = flags;
  r->src_ents = src;
  r->dst_ents = dst;
  r->srv_ents = srv;
  std::strcpy(r->gw_ent, gw);
  std::strcpy(r->policy_name, policy);
  return r;
}

// A list is a run of NUL-terminated names closed by an empty name, so the walk steps over a name
// and its NUL until it meets an empty one. A null list gives "-" and a list without names gives
// "[]", which keeps the two apart in the comparisons.
std::string names(const char* list) {
  if (list == nullptr) return "-";
  std::string s = "[";
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) s += std::string(p) + ",";
  return s + "]";
}

// "flags:src/dst/srv@gw~policy;" per route.
std::string route_shape(const clfwar_route* r) {
  std::string s;
  for (; r != nullptr; r = r->next)
    s += std::to_string(r->flags) + ":" + names(r->src_ents) + "/" + names(r->dst_ents) + "/" + names(r->srv_ents) +
         "@" + r->gw_ent + "~" + r->policy_name + ";";
  return s;
}

std::string pack_routes(const clfwar_route* head) { return packed(empacota_clfwar_routes, head); }

struct Routes {
  // Starts at a junk address to show that the reader sets the head itself. The destructor passes
  // this pointer to the release, so the reader has to set it on failure too.
  clfwar_route* head = reinterpret_cast<clfwar_route*>(1);
  int rc = 0;
  explicit Routes(const std::string& doc) {
    rc = desempacota_clfwar_routes(doc.c_str(), static_cast<int>(doc.size()), &head);
  }
  ~Routes() {
    libera_clfwar_routes(&head);
    EXPECT_EQ(head, nullptr);
  }
};

TEST(AdvRoutes, RoundTripWithListsAsTheirBytes) {
  // The two routes cover the three states of a list: with names, null, and present but without
  // names.
  clfwar_route* in =
      route(CLFWAR_ROUTE_NOT_LOADED | 4, make_list({"lan", "dmz hosts"}), nullptr, make_list({}), "gw_main", "web");
  in->next = route(0, nullptr, make_list({"any"}), nullptr, "gw_b", "");
  std::string doc = pack_routes(in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<data><clfwar_routes><route><flags>5</flags><src_ents>"));
  // The 15 bytes are "lan" and its NUL (4), "dmz hosts" and its NUL (10) and the closing empty
  // name (1). A null list becomes an empty element of size 0, while a list without names is just
  // its closing NUL, hence size 1.
  EXPECT_TRUE(
      has(doc,
          "<src_ents_size>15</src_ents_size><dst_ents/><dst_ents_size>0</dst_ents_size><srv_ents>AA==</srv_ents>"
          "<srv_ents_size>1</srv_ents_size><gw_ent>gw_main</gw_ent><policy_name>web</policy_name></route>"));
  EXPECT_TRUE(has(doc, "<policy_name/></route><n_routes>2</n_routes></clfwar_routes></data>"));
  // The data element decodes to the list's bytes, final empty name included.
  std::string b64 = xpath(doc, "string(/data/clfwar_routes/route[1]/src_ents)");
  std::string bytes;
  ASSERT_EQ(run_tool({"base64", "-d"}, &bytes, &b64), 0);
  // The length is passed because a string built from the literal alone would stop at the first
  // NUL.
  EXPECT_EQ(bytes, std::string("lan\0dmz hosts\0\0", 15));

  Routes back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(route_shape(back.head), "5:[lan,dmz hosts,]/-/[]@gw_main~web;0:-/[any,]/-@gw_b~;");
  EXPECT_EQ(pack_routes(back.head), doc);
  libera_clfwar_routes(&in);

  // An empty route list succeeds without making a document; the junk start values show that both
  // outputs are reset.
  char* text = reinterpret_cast<char*>(1);
  int len = 3;
  EXPECT_EQ(empacota_clfwar_routes(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_clfwar_routes(nullptr, &len, nullptr), -3);
}

TEST(AdvRoutes, RequiredElementsSizesAndCounts) {
  auto doc = [](const std::string& routes, const std::string& count) {
    return "<data><clfwar_routes>" + routes + "<n_routes>" + count + "</n_routes></clfwar_routes></data>";
  };
  // The source list and the tail come from the caller, so a case can drop or distort one element
  // while the rest of the route stays valid.
  auto item = [](const std::string& src, const std::string& tail) {
    return "<route><flags>0</flags>" + src +
           "<dst_ents/><dst_ents_size>0</dst_ents_size><srv_ents/><srv_ents_size>0</srv_ents_size>" + tail + "</route>";
  };
  const std::string no_src = "<src_ents/><src_ents_size>0</src_ents_size>";
  const std::string gw = "<gw_ent>g</gw_ent>";
  const std::string plain = item(no_src, gw + "<policy_name>p</policy_name>");
  // An absent policy_name reads as empty, but a missing gw_ent, src_ents or src_ents_size gives
  // -6, even after a good first route. A negative size gives -4. A count above the routes present
  // gives -8, be it 3 or 2000000000 for one route, whereas 0 or -1 succeeds with no routes
  // although one is there. A document without n_routes gives -5, and one that breaks off gives -2.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {doc(plain + item(no_src, gw), "2"), 0, "0:-/-/-@g~p;0:-/-/-@g~;"},
      // Size 0 is no list whatever the data holds.
      {doc(item("<src_ents>eAB5AAA=</src_ents><src_ents_size>0</src_ents_size>", gw), "1"), 0, "0:-/-/-@g~;"},
      {doc(item("<src_ents>eAB5AAA=</src_ents><src_ents_size>5</src_ents_size>", gw), "1"), 0, "0:[x,y,]/-/-@g~;"},
      {doc(plain + item(no_src, "<policy_name>p</policy_name>"), "2"), -6, ""},
      {doc(item("<src_ents>eAB5AAA=</src_ents>", gw), "1"), -6, ""},
      {doc(item("<src_ents_size>5</src_ents_size>", gw), "1"), -6, ""},
      {doc(item("<src_ents/><src_ents_size>-1</src_ents_size>", gw), "1"), -4, ""},
      {doc(plain, "3"), -8, ""},
      {doc(plain, "2000000000"), -8, ""},
      {doc(plain, "-1"), 0, ""},
      {doc(plain, "0"), 0, ""},
      {"<data><clfwar_routes>" + plain + "</clfwar_routes></data>", -5, ""},
      {"<data><clfwar_routes>", -2, ""},
  };
  for (const Case& c : cases) {
    Routes u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    // A null head has an empty shape, so in the failing cases this also checks that no partial
    // list is handed out.
    EXPECT_EQ(route_shape(u.head), c.shape) << c.doc;
  }
  clfwar_route* head = reinterpret_cast<clfwar_route*>(1);
  EXPECT_EQ(desempacota_clfwar_routes(nullptr, 0, &head), 0);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(desempacota_clfwar_routes("<data/>", 7, nullptr), -3);
}

// Allocates with rec_calloc because libera_failover_rule later releases the arrays. No ids gives
// null, to go with a count of 0.
vki32* ids(std::vector<vki32> v) {
  if (v.empty()) return nullptr;
  auto* a = static_cast<vki32*>(rec_calloc(v.size(), sizeof(vki32)));
  for (size_t i = 0; i < v.size(); i++) a[i] = v[i];
  return a;
}

// Takes the counts from the vectors so that they match the arrays. The returned struct holds the
// only pointers to those arrays, so its holder must release them.
failover_rule rule(vki32 enable, const char* link, std::vector<vki32> vpn, std::vector<vki32> nat,
                   std::vector<vki32> flt, vki32 action) {
  failover_rule r{};
  r.enable = enable;
  std::strcpy(r.link_name, link);
  r.num_vpn = static_cast<vki32>(vpn.size());
  r.vpn_id = ids(vpn);
  r.num_nat = static_cast<vki32>(nat.size());
  r.nat_id = ids(nat);
  r.num_filter = static_cast<vki32>(flt.size());
  r.r_filter_id = ids(flt);
  r.action = action;
  return r;
}

std::string id_shape(const vki32* a, int n) {
  // A null array with a nonzero count prints "?", so the comparison fails instead of the loop
  // reading through null.
  if (a == nullptr) return n == 0 ? "-" : "?";
  std::string s;
  for (int i = 0; i < n; i++) s += std::to_string(a[i]) + ",";
  return s;
}

// "enable/action/link:vpn|nat|filter;" per rule.
std::string rule_shape(const failover_rule* rs, int count) {
  std::string s;
  for (int i = 0; i < count; i++) {
    const failover_rule& r = rs[i];
    s += std::to_string(r.enable) + "/" + std::to_string(r.action) + "/" + r.link_name + ":" +
         id_shape(r.vpn_id, r.num_vpn) + "|" + id_shape(r.nat_id, r.num_nat) + "|" +
         id_shape(r.r_filter_id, r.num_filter) + ";";
  }
  return s;
}

std::string pack_rules(const failover_rule* rs, int count) { return packed(empacota_failover_rules, rs, count); }

struct Rules {
  failover_rule* rs = reinterpret_cast<failover_rule*>(1);
  int count = -1;
  int rc = 0;
  explicit Rules(const std::string& doc) {
    rc = desempacota_failover_rules(doc.c_str(), static_cast<int>(doc.size()), &rs, &count);
  }
  // The last argument is 1 here, for an array the reader made, and 0 in the round trip, where the
  // array is a local of the test.
  ~Rules() { libera_failover_rule(rs, count, 1); }
};

TEST(FailoverRules, RoundTripOneElementPerId) {
  failover_rule in[] = {rule(1, "isp one", {7, -1}, {}, {300000, 2, 3}, 0), rule(0, "isp two", {}, {4}, {}, 2)};
  std::string doc = pack_rules(in, 2);
  expect_valid_doc(doc);
  // An id list is a count followed by one element per id, in order; an empty list leaves only its
  // count of 0, as numNat does here.
  EXPECT_TRUE(has(doc,
                  "<data><failover_rules><nRules>2</nRules><Rule><enable>1</enable><action>0</action><linkName>isp one"
                  "</linkName><numVpns>2</numVpns><vpnId>7</vpnId><vpnId>-1</vpnId><numNat>0</numNat><numFilter>3"
                  "</numFilter><filterId>300000</filterId><filterId>2</filterId><filterId>3</filterId></Rule>"));
  Rules back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(rule_shape(back.rs, back.count), "1/0/isp one:7,-1,|-|300000,2,3,;0/2/isp two:-|4,|-;");
  EXPECT_EQ(pack_rules(back.rs, back.count), doc);
  libera_failover_rule(in, 2, 0);
  // The release nulls the id arrays and zeroes their counts but leaves enable, action and the link
  // name as they were.
  EXPECT_EQ(rule_shape(in, 2), "1/0/isp one:-|-|-;0/2/isp two:-|-|-;");

  // No rules is still a document, and reads back as none.
  std::string none = pack_rules(nullptr, 0);
  expect_valid_doc(none);
  EXPECT_TRUE(has(none, "<data><failover_rules><nRules>0</nRules></failover_rules></data>"));
  Rules empty(none);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.rs, nullptr);
  EXPECT_EQ(empty.count, 0);
  char* text = nullptr;
  int len = 0;
  // One rule is claimed but no array given, which is refused, unlike the null array with count 0
  // above.
  EXPECT_EQ(empacota_failover_rules(&text, &len, nullptr, 1), -3);
  EXPECT_EQ(empacota_failover_rules(nullptr, &len, in, 1), -3);
}

TEST(FailoverRules, CountsCheckedBeforeAnythingIsMade) {
  auto doc = [](const std::string& count, const std::string& rules) {
    return "<data><failover_rules><nRules>" + count + "</nRules>" + rules + "</failover_rules></data>";
  };
  auto item = [](const std::string& body) {
    return "<Rule><enable>1</enable><linkName>l</linkName>" + body + "</Rule>";
  };
  const std::string none = "<numVpns>0</numVpns><numNat>0</numNat><numFilter>0</numFilter>";
  // The item leaves out action, which then reads as 1. Ids beyond their count are ignored: numNat
  // 1 with 6 and 7 keeps 6. Too few ids or rules for the count gives -8, a negative count -4, a
  // missing count inside a rule or a missing linkName -6, an id that is not a number -2, and a
  // missing nRules -5. Unlike n_routes, an nRules of -1 is an error.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {doc("1", item(none)), 0, "1/1/l:-|-|-;"},
      {doc("1", item("<numVpns>0</numVpns><vpnId>5</vpnId><numNat>1</numNat><natId>6</natId><natId>7</natId>"
                     "<numFilter>0</numFilter>")),
       0, "1/1/l:-|6,|-;"},
      {doc("1", item("<numVpns>2</numVpns><vpnId>5</vpnId><numNat>0</numNat><numFilter>0</numFilter>")), -8, ""},
      {doc("1", item("<numVpns>0</numVpns><numNat>-1</numNat><numFilter>0</numFilter>")), -4, ""},
      {doc("1", item("<numVpns>0</numVpns><numNat>0</numNat>")), -6, ""},
      {doc("1", item("<numVpns>1</numVpns><vpnId>x</vpnId><numNat>0</numNat><numFilter>0</numFilter>")), -2, ""},
      {doc("1", "<Rule><enable>1</enable>" + none + "</Rule>"), -6, ""},
      {doc("2000000000", item(none)), -8, ""},
      {doc("3", item(none) + item(none)), -8, ""},
      {doc("-1", item(none)), -4, ""},
      {"<data><failover_rules>" + item(none) + "</failover_rules></data>", -5, ""},
      {"<data><failover_rules>", -2, ""},
  };
  for (const Case& c : cases) {
    Rules u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    EXPECT_EQ(rule_shape(u.rs, u.count), c.shape) << c.doc;
    // The shape is empty for a count of -1 as well as 0, so the outputs are checked directly to
    // show that the reader reset them.
    if (c.rc != 0) {
      EXPECT_EQ(u.rs, nullptr) << c.doc;
      EXPECT_EQ(u.count, 0) << c.doc;
    }
  }
  failover_rule* rs = reinterpret_cast<failover_rule*>(1);
  int count = 4;
  EXPECT_EQ(desempacota_failover_rules("", 0, &rs, &count), 0);
  EXPECT_EQ(rs, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(desempacota_failover_rules("<data/>", 7, &rs, nullptr), -3);
}

}  // namespace
