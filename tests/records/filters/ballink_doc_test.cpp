// Link-balancing documents: round trips, the link reader that drops bad
// links, the policy reader and writer that need a member in every policy,
// and the probing timers' defaults.
#include "records/filters/ballink_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/libera.h"
#include "support/docfixtures.h"

namespace {

// Builds a link whose fields are chosen to show slips. The value-initialised record leaves
// lk_ip_check_2 empty between two filled checks, so a round trip shows whether an empty text in
// the middle keeps its place. lk_up and lk_metric are negative and lk_port is 65535, the top of an
// unsigned 16-bit range, so a lost sign or a narrower type would change the text. The texts go in
// by strcpy and must fit their fields with the closing NUL.
BalLink link(const char* name, const char* gw, vku16 weight, vki8 type = 0) {
  BalLink l{};
  std::strcpy(l.lk_name, name);
  std::strcpy(l.lk_subnet, "lan_net");
  std::strcpy(l.lk_gw, gw);
  std::strcpy(l.lk_ip_check_1, "probe_a");
  std::strcpy(l.lk_ip_check_3, "probe_c");
  l.lk_weight = weight;
  l.lk_enabled = 1;
  l.lk_up = -1;
  l.type = type;
  l.lk_metric = -3;
  l.lk_port = 65535;
  return l;
}

std::string pack_links(const BalLink* links, int count) { return packed(empacota_ballink, links, count); }

// "name@gw/subnet/checks/weight,enabled,up,type,metric,port;" per link.
std::string link_shape(const BalLink* links, int count) {
  std::string s;
  for (int i = 0; i < count; i++) {
    const BalLink& l = links[i];
    s += std::string(l.lk_name) + "@" + l.lk_gw + "/" + l.lk_subnet + "/" + l.lk_ip_check_1 + "," + l.lk_ip_check_2 +
         "," + l.lk_ip_check_3 + "/" + std::to_string(l.lk_weight) + "," + std::to_string(l.lk_enabled) + "," +
         std::to_string(l.lk_up) + "," + std::to_string(l.type) + "," + std::to_string(l.lk_metric) + "," +
         std::to_string(l.lk_port) + ";";
  }
  return s;
}

// Runs the link reader on one text and owns what it hands out. The pointer starts at address 1 and
// the count at -1, so a call that leaves its outputs untouched is caught by the checks on them.
// The destructor gives both to freeBallink, so an object must not be copied: two of them would
// release the same array.
struct Links {
  BalLink* links = reinterpret_cast<BalLink*>(1);
  int count = -1;
  int rc = 0;
  explicit Links(const std::string& doc) {
    rc = desempacota_ballink(doc.c_str(), static_cast<int>(doc.size()), &links, &count);
  }
  ~Links() { freeBallink(links, count); }
  std::string shape() const { return link_shape(links, count); }
};

TEST(BalLinks, RoundTripInArrayOrder) {
  BalLink in[] = {link("isp one", "gw_a", 10, 2), link("isp two", "eth2", 0)};
  std::string doc = pack_links(in, 2);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<data><bal_links><bal_link><lk_name>isp one</lk_name><lk_subnet>lan_net</lk_subnet><lk_gw>gw_a"
                  "</lk_gw><lk_ip_check_1>probe_a</lk_ip_check_1><lk_ip_check_2/><lk_ip_check_3>probe_c"
                  "</lk_ip_check_3><lk_weight>10</lk_weight><lk_enabled>1</lk_enabled><lk_up>-1</lk_up><type>2</type>"
                  "<lk_metric>-3</lk_metric><lk_port>65535</lk_port></bal_link><bal_link>"));
  EXPECT_EQ(xpath(doc, "count(/data/bal_links/*)"), "2");  // no count element
  Links back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.shape(), link_shape(in, 2));
  // Writing the re-read array must give the same text again, which also covers element order and
  // the form of empty elements, neither of which link_shape sees.
  EXPECT_EQ(pack_links(back.links, back.count), doc);
}

TEST(BalLinks, BadLinksDroppedAndTheirSlotsReused) {
  auto doc = [](const std::string& links) { return "<data><bal_links>" + links + "</bal_links></data>"; };
  // Makes a link that lacks lk_subnet, type, lk_metric and lk_port, and cuts out one further
  // element when drop names it. The cases below then show which absences cost the link its place
  // and which do not.
  auto item = [](const std::string& name, const std::string& drop) {
    std::string body = "<lk_name>" + name +
                       "</lk_name><lk_gw>g</lk_gw><lk_ip_check_1>c</lk_ip_check_1><lk_ip_check_2/><lk_ip_check_3/>"
                       "<lk_weight>7</lk_weight><lk_enabled>1</lk_enabled><lk_up>0</lk_up>";
    if (!drop.empty()) {
      size_t at = body.find("<" + drop);
      size_t end = body.find("</" + drop + ">");
      // An element with a closing tag ends after it: for lk_gw that is the tag's position plus 5
      // letters plus the 3 characters of "</" and ">". lk_ip_check_3 is written self-closed and
      // has no such tag, so its end is the first "/>" after its start.
      end = end == std::string::npos ? body.find("/>", at) + 2 : end + drop.size() + 3;
      body.erase(at, end - at);
    }
    return "<bal_link>" + body + "</bal_link>";
  };
  // What link_shape prints after the "@" for an uncut item: gateway g, an empty subnet, check c
  // and two empty checks, weight 7, enabled 1, up 0, then zeros for type, metric and port.
  const std::string plain = "g//c,,/7,1,0,0,0,0;";
  // A bad link costs only itself and the reader still returns 0: with b lacking its gateway, a and
  // c come out side by side with a count of 2. A weight of "heavy" drops a link just as a missing
  // element does. Having no bal_link at all is a different outcome, -5, and a text that does not
  // parse gives -2. In the case with a type of 4, substr(10) strips the "<bal_link>" tag so that
  // the optional numbers can be put in front of the rest.
  struct Case {
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {doc(item("a", "") + item("b", "lk_gw") + item("c", "")), 0, "a@" + plain + "c@" + plain},
      {doc(item("a", "lk_name") + item("b", "lk_ip_check_3") + item("c", "lk_up")), 0, ""},
      {doc("<bal_link><lk_name>w</lk_name><lk_gw>g</lk_gw><lk_ip_check_1>c</lk_ip_check_1><lk_ip_check_2/>"
           "<lk_ip_check_3/><lk_weight>heavy</lk_weight><lk_enabled>1</lk_enabled><lk_up>0</lk_up></bal_link>" +
           item("z", "")),
       0, "z@" + plain},
      // The optional numbers read as 0 when absent.
      {doc("<bal_link><type>4</type><lk_metric>5</lk_metric><lk_port>6</lk_port>" + item("t", "").substr(10)), 0,
       "t@g//c,,/7,1,0,4,5,6;"},
      {doc(""), -5, ""},
      {"<data/>", -5, ""},
      {"<data><bal_links>", -2, ""},
  };
  for (const Case& c : cases) {
    Links u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    EXPECT_EQ(u.shape(), c.shape) << c.doc;
    // link_shape gives an empty string for a negative count too, so the shape check alone would
    // let the starting -1 through.
    EXPECT_GE(u.count, 0);
    if (u.count == 0) {
      EXPECT_EQ(u.links, nullptr) << c.doc;  // every link dropped: nothing to release
    }
  }
}

TEST(BalLinks, ArgumentsAndEmptyInput) {
  char* text = reinterpret_cast<char*>(1);
  int len = 5;
  EXPECT_EQ(empacota_ballink(&text, &len, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  // A null array is accepted only with a count of 0; claiming two links behind it is an argument
  // error, as is a missing place for the text even when there is nothing to write.
  EXPECT_EQ(empacota_ballink(&text, &len, nullptr, 2), -3);
  EXPECT_EQ(empacota_ballink(nullptr, &len, nullptr, 0), -3);
  BalLink* links = reinterpret_cast<BalLink*>(1);
  int count = 3;
  EXPECT_EQ(desempacota_ballink(nullptr, 0, &links, &count), 0);
  EXPECT_EQ(links, nullptr);
  EXPECT_EQ(count, 0);
  // The first byte is NUL, so this counts as empty input although the length says 2 and a "<"
  // follows.
  EXPECT_EQ(desempacota_ballink("\0<", 2, &links, &count), 0);
  EXPECT_EQ(desempacota_ballink("<data/>", 7, nullptr, &count), -3);
  EXPECT_EQ(desempacota_ballink("<data/>", 7, &links, nullptr), -3);
  // The array is released whatever the count the caller holds.
  freeBallink(static_cast<BalLink*>(rec_calloc(3, sizeof(BalLink))), 0);
  freeBallink(nullptr, 4);
}

// A policy with members of (weight, link) pairs.
group_policies policy(const char* name, vki32 type, std::vector<std::pair<vki32, const char*>> members) {
  // The zeroed record starts with an empty member list. Returning or copying the record copies
  // only the pointers to the list's ends, so the nodes still have to be released once, through
  // free_members.
  group_policies p{};
  std::strcpy(p.name, name);
  // The "&" forces the writer to escape the text, which the round trip below looks for as "&amp;".
  std::strcpy(p.url, "http://probe.example/check?a=1&b=2");
  p.type = type;
  for (const auto& [w, l] : members) {
    // Nodes come from rec_calloc because the record library releases them later; its zeroing also
    // leaves next null, which ends the forward walk.
    auto* m = static_cast<links_weights*>(rec_calloc(1, sizeof(links_weights)));
    m->weight = w;
    std::strcpy(m->link_name, l);
    // prev must take the old tail before last moves on to the new node. For the first member the
    // old tail is null, so prev stays null and the node becomes first instead of some node's next.
    m->prev = p.links.last;
    (p.links.last != nullptr ? p.links.last->next : p.links.first) = m;
    p.links.last = m;
  }
  return p;
}

// "name(type):w*link,...;" per policy, walking forward; the backward walk
// and the `last` end must agree with it.
std::string policy_shape(const group_policies* ps, int count) {
  std::string s;
  for (int i = 0; i < count; i++) {
    s += std::string(ps[i].name) + "(" + std::to_string(ps[i].type) + "):";
    std::string back;
    const links_weights* last = nullptr;
    for (const links_weights* m = ps[i].links.first; m != nullptr; last = m, m = m->next)
      s += std::to_string(m->weight) + "*" + m->link_name + ",";
    EXPECT_EQ(last, ps[i].links.last);
    // Each member is put in front of the text so far, which undoes the backward walk: weights
    // visited as -2, 1, 3 read 3, 1, -2 again and can be compared with the forward text.
    for (const links_weights* m = ps[i].links.last; m != nullptr; m = m->prev)
      back = std::to_string(m->weight) + "*" + m->link_name + "," + back;
    EXPECT_EQ(s.substr(s.size() - back.size()), back);
    s += ";";
  }
  return s;
}

// The members a fixture's policies hold; the array is the test's own.
void free_members(group_policies* ps, int count) {
  for (int i = 0; i < count; i++) rec_release_fields(kBalPoliciesDoc.rows, &ps[i]);
}

// The policy counterpart of Links, with the same impossible starting values. Its destructor also
// releases the members hanging from each policy, and it runs after failed reads too, so the
// reader's outputs must be fit to release whatever it returned.
struct Policies {
  group_policies* ps = reinterpret_cast<group_policies*>(1);
  int count = -1;
  int rc = 0;
  explicit Policies(const std::string& doc) {
    rc = desempacota_balpolicies(doc.c_str(), static_cast<int>(doc.size()), &ps, &count);
  }
  ~Policies() { libera_balpolicies(&ps, &count); }
};

// want is the code the writer must return, so that refusals can be tested through the same helper;
// the refused calls below expect an empty string back.
std::string pack_policies(const group_policies* ps, int count, int want = 0) {
  return packed_with(want, empacota_balpolicies, ps, count);
}

TEST(BalPolicies, MembersInDocumentOrderBothWays) {
  group_policies in[] = {policy("web", 1, {{3, "isp one"}, {1, "isp two"}, {-2, "backup"}}),
                         policy("mail", -7, {{9, "isp two"}})};
  std::string doc = pack_policies(in, 2);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<data><bal_policies><bal_policy><name>web</name><type>1</type><url>http://probe.example/check?a=1"
                  "&amp;b=2</url><links><link><weight>3</weight><link_name>isp one</link_name></link><link>"));
  Policies back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(policy_shape(back.ps, back.count), "web(1):3*isp one,1*isp two,-2*backup,;mail(-7):9*isp two,;");
  EXPECT_EQ(pack_policies(back.ps, back.count), doc);
  free_members(in, 2);
}

TEST(BalPolicies, EveryElementRequiredAndAMemberNeeded) {
  auto doc = [](const std::string& body) { return "<data><bal_policies>" + body + "</bal_policies></data>"; };
  const std::string good =
      "<bal_policy><name>p</name><type>0</type><url>u</url><links><link><weight>1</weight><link_name>a</link_name>"
      "</link></links></bal_policy>";
  // Unlike a bad link, a bad policy fails the whole text: a sound policy before or after it is not
  // handed out. A missing element or an empty links list gives -6, even when only the second
  // member lacks its weight. A type that is present but not a number gives -2 instead, and a list
  // with no policy gives -5.
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {doc(good + "<bal_policy><name>q</name><type>0</type><url>u</url><links/></bal_policy>"), -6},
      {doc(good + "<bal_policy><name>q</name><type>0</type><url>u</url></bal_policy>"), -6},
      {doc("<bal_policy><name>q</name><type>0</type><links><link><weight>1</weight><link_name>a</link_name></link>"
           "</links></bal_policy>" +
           good),
       -6},
      {doc("<bal_policy><name>q</name><type>0</type><url>u</url><links><link><weight>1</weight><link_name>a"
           "</link_name></link><link><link_name>b</link_name></link></links></bal_policy>"),
       -6},
      {doc("<bal_policy><name>q</name><type>x</type><url>u</url><links><link><weight>1</weight><link_name>a"
           "</link_name></link></links></bal_policy>"),
       -2},
      {doc(""), -5},
      {doc(good), 0},
  };
  for (const Case& c : cases) {
    Policies u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    EXPECT_EQ(u.count, c.rc == 0 ? 1 : 0) << c.doc;
    if (c.rc != 0) {
      EXPECT_EQ(u.ps, nullptr) << c.doc;
    }
  }

  // The writer refuses what its reader would refuse, and writes nothing.
  group_policies mixed[] = {policy("full", 0, {{1, "a"}}), policy("empty", 0, {})};
  EXPECT_EQ(pack_policies(mixed, 2, -6), "");
  EXPECT_EQ(pack_policies(nullptr, 0), "");
  EXPECT_EQ(pack_policies(nullptr, 1, -3), "");
  free_members(mixed, 2);

  // Running out of memory at any allocation gives -4 and hands out nothing.
  const std::string two = doc(good + good);
  int failures = each_allocation_failing(
      [&]() {
        Policies u(two);
        EXPECT_TRUE(u.rc == 0 || (u.ps == nullptr && u.count == 0));
        return u.rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // Two policies with a member each need several allocations; more than two failures shows that
  // the rounds got beyond the earliest ones.
  EXPECT_GT(failures, 2);
}

// Starts from 1,2,3,4, which differs from the defaults 5,3,3,5, so the result tells a record the
// reader filled from one it left alone.
probe_parameters read_probe(const char* text, int len, int want = 0) {
  probe_parameters p{1, 2, 3, 4};
  EXPECT_EQ(desempacota_ballink_probe_param(text, len, &p), want) << (text != nullptr ? text : "(null)");
  return p;
}

std::string probe_shape(const probe_parameters& p) {
  return std::to_string(p.probing_interval) + "," + std::to_string(p.deactivate_after) + "," +
         std::to_string(p.activate_after) + "," + std::to_string(p.rebalance_time);
}

TEST(BalProbing, DefaultsAndTheCallersRecordOnNoInput) {
  // Any text that parses fills the record, even one without a probing element. A value that cannot
  // be read falls back to its default without an error, so "x" gives 3, while -60 is kept because
  // no range is applied.
  for (const auto& [doc, shape] : std::vector<std::pair<std::string, std::string>>{
           {"<data><probing><probing_interval>10</probing_interval></probing></data>", "10,3,3,5"},
           {"<data><probing/></data>", "5,3,3,5"},
           {"<data/>", "5,3,3,5"},
           {"<data><probing><deactivate_after>x</deactivate_after><rebalance_time>-60</rebalance_time></probing>"
            "</data>",
            "5,3,3,-60"},
       })
    EXPECT_EQ(probe_shape(read_probe(doc.c_str(), static_cast<int>(doc.size()))), shape) << doc;
  // No input, or a text that does not parse, leaves the record as it was.
  EXPECT_EQ(probe_shape(read_probe(nullptr, 0)), "1,2,3,4");
  // The length decides here: with 0 the text is not looked at, though the same text with its real
  // length would fill in the defaults.
  EXPECT_EQ(probe_shape(read_probe("<data/>", 0)), "1,2,3,4");
  EXPECT_EQ(probe_shape(read_probe("\0<data/>", 8)), "1,2,3,4");
  EXPECT_EQ(probe_shape(read_probe("<data><probing>", 15, -2)), "1,2,3,4");
  EXPECT_EQ(desempacota_ballink_probe_param("<data/>", 7, nullptr), -3);

  // Holds a zero, a negative and the largest 32-bit signed value. The zero matters most: it must
  // come back as 0 and not as the default 3, which stands in only for an absent or unreadable
  // element.
  probe_parameters in{30, 0, -1, 2147483647};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_ballink_probe_param(&text, &len, &in), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<data><probing><probing_interval>30</probing_interval><deactivate_after>0</deactivate_after>"
                  "<activate_after>-1</activate_after><rebalance_time>2147483647</rebalance_time></probing></data>"));
  probe_parameters back = read_probe(doc.c_str(), static_cast<int>(doc.size()));
  EXPECT_EQ(probe_shape(back), "30,0,-1,2147483647");
  // A null record is no error for the writer: it returns 0 and sets the text to null. A missing
  // place for the text is -3 even with a good record.
  EXPECT_EQ(empacota_ballink_probe_param(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_ballink_probe_param(nullptr, &len, &in), -3);
}

}  // namespace
