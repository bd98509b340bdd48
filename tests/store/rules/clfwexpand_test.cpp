// Rules expanded and loaded into the kernel stand-in over its real socket:
// each test reads back the tables the stand-in kept.
#include "store/rules/clfwexpand.h"

#include <cerrno>
#include <cstdlib>

#include "store/rules/clfwgeoip.h"

#include <string>
#include <vector>

#include "rulefixtures.h"

namespace {

using namespace rulefix;

class Expand : public KernelTest {};

// Packs the octets with the first one highest, the form the ranges use: ip(10, 0, 0, 1) is
// 0x0A000001. Each octet is cast before the shift because 200 << 24 does not fit a signed int.
constexpr vku32 ip(int a, int b, int c, int d) {
  return static_cast<vku32>(a) << 24 | static_cast<vku32>(b) << 16 | static_cast<vku32>(c) << 8 | static_cast<vku32>(d);
}

// A kernel rule refers to its ranges and ports rather than holding them, so these helpers fetch
// the arrays kept for the field at that offset.
std::vector<fwsubnet4> sources(const KernelEntry& e) { return ref_of<fwsubnet4>(e, offsetof(regra, source)); }
std::vector<portas> ports(const KernelEntry& e) { return ref_of<portas>(e, offsetof(regra, array_porta)); }

// The base rule the tests vary: one IPv4 host on each side and one service of protocol 0, which
// goes to table 1.
RuleSpec plain(vku32 serial, int enabled = 1) {
  RuleSpec s;
  s.src = {host("a", "10.0.0.1")};
  s.dst = {host("b", "10.0.0.2")};
  s.services = {service("http", 0, 80, 80)};
  s.serial = serial;
  s.enabled = enabled;
  return s;
}

TEST_F(Expand, TablesReadInRuleOrderAndDisabledRulesStayOut) {
  // Even with no entities the table file has to be there, since the load reads it first and fails
  // when it cannot.
  save_table({});
  Rules rs({plain(11), plain(12, 0), plain(13)});
  ASSERT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 0);
  std::vector<vku32> numbers;
  for (const regra_envio& r : rules(1)) numbers.push_back(r.r.numero);
  // Each rule is inserted at position 0, ahead of those already there, so the loader has to send
  // 13 before 11 for the table to read 11, 13.
  EXPECT_EQ(numbers, (std::vector<vku32>{11, 13}));
  for (const auto& seen : kernel.requests_of(FW_IOC_INCLUI)) EXPECT_EQ(seen.rq.record[8], 0) << "position 0";
  EXPECT_TRUE(rules(63).empty());  // no IPv6 entity on either side
}

TEST_F(Expand, EachProtocolGetsItsOwnPorts) {
  save_table({});
  RuleSpec s = plain(1);
  // Protocol 0 goes to table 1 and protocol 1 to table 2. Protocol 9 has no table, so its service
  // is skipped without failing the rule. The two services of protocol 0 share one kernel rule with
  // two port entries, in the order of the services.
  s.services = {service("http", 0, 80, 80, 982), service("dns", 1, 53, 53, 1011), service("odd", 9, 1, 2),
                service("https", 0, 443, 443)};
  Rules rs({s});
  ASSERT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 0);
  auto tcp = kernel.table(1), udp = kernel.table(2);
  ASSERT_EQ(tcp.size(), 1u);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_TRUE(kernel.table(3).empty() && kernel.table(4).empty());
  auto tp = ports(tcp[0]), up = ports(udp[0]);
  ASSERT_EQ(tp.size(), 2u);
  EXPECT_EQ(tp[0].lower, 80);
  EXPECT_EQ(tp[0].proxy_id, 982);  // inside the proxy range
  EXPECT_EQ(tp[0].contexto_id, 7);
  EXPECT_EQ(tp[0].timeout, 60u);
  EXPECT_EQ(tp[1].upper, 443);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].proxy_id, 0);  // 1011 lies outside it

  // Forgets the first load's requests, so the check below sees just the second. A rule with no
  // service of a usable protocol sends nothing and still succeeds.
  kernel.clear_requests();
  RuleSpec none = plain(2);
  none.services = {service("odd", 4, 1, 2)};
  Rules rn({none});
  EXPECT_EQ(fw_expande_conjuntos(rn.r, rn.n, RT_GENERAL_RULE), 0);
  EXPECT_TRUE(kernel.requests_of(FW_IOC_INCLUI).empty());
}

TEST_F(Expand, RangesAreSortedAndMerged) {
  struct Case {
    std::vector<Entity> src;
    std::vector<fwsubnet4> want;
  } cases[] = {
      {{network("n1", "10.0.1.0", "255.255.255.0"), host("h", "10.0.0.7"), network("n0", "10.0.0.0", "255.255.255.0")},
       {{ip(10, 0, 0, 0), ip(10, 0, 1, 255)}}},
      {{host("h3", "10.0.0.3"), host("h1", "10.0.0.1")},
       {{ip(10, 0, 0, 1), ip(10, 0, 0, 1)}, {ip(10, 0, 0, 3), ip(10, 0, 0, 3)}}},
      {{host("h2", "10.0.0.2"), host("h1", "10.0.0.1")}, {{ip(10, 0, 0, 1), ip(10, 0, 0, 2)}}},  // adjacent
      {{addr_list("l", {"192.168.1.9/24", "192.168.1.77"})}, {{ip(192, 168, 1, 0), ip(192, 168, 1, 255)}}},
      {{addr_list("l", {"0.0.0.0/0"}), host("h", "255.255.255.255")}, {{0, 0xFFFFFFFFu}}},
  };
  for (Case& c : cases) {
    fwsubnet_array4 a{};
    ASSERT_EQ(make_range_array4(c.src.data(), static_cast<int>(c.src.size()), &a), 0);
    EXPECT_EQ(std::vector<fwsubnet4>(a.data, a.data + a.size), c.want) << c.src[0].name;
    // The caller owns the range array and frees it with free. The source entities, with their
    // address lists, are released separately.
    std::free(a.data);
    for (Entity& e : c.src) libera_entity_parts(&e);
  }
}

TEST_F(Expand, MalformedAddressesFailTheRule) {
  // The first list has a good address before the bad one: a single bad entry fails the whole side,
  // and no partial array is handed back.
  const std::vector<std::vector<Entity>> bad = {{addr_list("l", {"10.0.0.0/24", "/24"})},
                                                {addr_list("l", {"10.0.0.0/33"})},
                                                {host("h", "10.0.0")},
                                                {network("n", "10.0.0.0", "255.255.x.0")}};
  for (auto src : bad) {
    fwsubnet_array4 a{};
    EXPECT_EQ(make_range_array4(src.data(), static_cast<int>(src.size()), &a), 1) << src[0].name;
    EXPECT_EQ(a.data, nullptr);
    for (Entity& e : src) libera_entity_parts(&e);
  }
  std::vector<Entity> v6 = {host6("x", "2001:db8::zz")};
  fwsubnet_array6 a6{};
  EXPECT_EQ(make_range_array6(v6.data(), 1, &a6), 1);
}

TEST_F(Expand, ProfileRulesNeedNoSources) {
  save_table({});
  RuleSpec s = plain(5);
  s.src.clear();
  Rules rs({s});
  Entity* t = nullptr;
  int n = 0;
  ASSERT_EQ(fw_recebe_entity(&t, &n), 0);
  // A general rule with an empty source side is not an error: the call returns 0 and sends
  // nothing. The same rule sent as a profile rule below does load, with its profile number.
  EXPECT_EQ(fw_expand_rule4(t, n, &rs.r[0], 5, RT_GENERAL_RULE, 0), 0);
  EXPECT_TRUE(kernel.table(1).empty());
  EXPECT_EQ(fw_expand_rule4(t, n, &rs.r[0], 0x10005, RT_PROFILE_RULE, 77), 0);
  auto p = rules(18);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].prof_num, 77u);
  EXPECT_EQ(p[0].r.numero, 5u);  // the number's low 16 bits
  // Expanding this rule, whose one destination is IPv4, for IPv6 also succeeds without a request.
  EXPECT_EQ(fw_expand_rule6(t, n, &rs.r[0], 5, RT_PROFILE_RULE), 0);
  EXPECT_TRUE(kernel.requests_of(FW_IOC_INCLUI_IPV6).empty());
  fw_destroy_ents(t, n);
}

TEST_F(Expand, FamiliesGoToTheirOwnTables) {
  save_table({});
  root.write("/var/spool/geoip/BR.iv4", ranges4({{ip(200, 0, 0, 0), ip(200, 0, 255, 255)}}));
  // One range of the IPv6 file is 32 raw bytes, a 16-byte begin and a 16-byte end with the high
  // byte first: here 2001:: to 2001::f.
  std::string six(32, '\0');
  six[0] = 0x20, six[1] = 0x01, six[16] = 0x20, six[17] = 0x01, six[31] = 0x0F;
  root.write("/var/spool/geoip/BR.iv6", six);
  RuleSpec only6;
  only6.src = {host6("s", "2001:db8::1")};
  only6.dst = {host6("d", "2001:db8:1::", 48)};
  only6.services = {service("http", 0, 80, 80)};
  RuleSpec both = only6;
  both.src = {geo("g", {"BR"})};
  both.dst = {geo("g", {"BR"})};
  Rules pipes({only6});
  ASSERT_EQ(fw_expande_conjuntos(pipes.r, pipes.n, RT_PIPE_RULE), 0);
  // Pipe rules have a table for each family, 45 for IPv4 and 71 for IPv6. With no IPv4 address on
  // either side, nothing goes to 45.
  EXPECT_TRUE(kernel.table(45).empty());
  auto six_rules = kernel.table(71);
  ASSERT_EQ(six_rules.size(), 1u);
  auto dst = ref_of<fwsubnet6>(six_rules[0], offsetof(regra6, destination));
  ASSERT_EQ(dst.size(), 1u);
  // A /48 fixes the first word and the upper half of the second. The end sets the 80 bits left:
  // 0x00010000 becomes 0x0001FFFF and the last two words are all ones.
  const vku32 begin[4] = {0x20010DB8, 0x00010000, 0, 0}, end[4] = {0x20010DB8, 0x0001FFFF, ~0u, ~0u};
  EXPECT_EQ(ipv6_addr_comp(dst[0].begin, begin), 0);
  EXPECT_EQ(ipv6_addr_comp(dst[0].end, end), 0);

  // BR has a file for each family, so this one rule becomes two kernel rules, one in table 1 and
  // one in table 63.
  Rules general({both});
  ASSERT_EQ(fw_expande_conjuntos(general.r, general.n, RT_GENERAL_RULE), 0);
  ASSERT_EQ(kernel.table(1).size(), 1u);
  EXPECT_EQ(sources(kernel.table(1)[0]), (std::vector<fwsubnet4>{{ip(200, 0, 0, 0), ip(200, 0, 255, 255)}}));
  EXPECT_EQ(kernel.table(63).size(), 1u);
}

TEST_F(Expand, MissingGeoFileFailsButMissingFqdnAddsNothing) {
  save_table({});
  RuleSpec g = plain(1);
  g.src = {geo("g", {"XX"})};
  Rules rg({g});
  // A country without a file fails the load, as leaving its addresses out would silently change
  // what the rule matches.
  EXPECT_EQ(fw_expande_conjuntos(rg.r, rg.n, RT_GENERAL_RULE), 1);

  // The file name ends in a dot that the entity's name does not have, so the loader must add it.
  root.write("/var/spool/fqdn/ipv4/www.example.com.", ranges4({{ip(93, 184, 216, 34), ip(93, 184, 216, 34)}}));
  RuleSpec f = plain(2);
  // The second name has no file. It adds no range, and the rule loads with the first name's
  // address alone.
  f.src = {fqdn("f", "www.example.com"), fqdn("gone", "nowhere.example")};
  Rules rf({f});
  ASSERT_EQ(fw_expande_conjuntos(rf.r, rf.n, RT_GENERAL_RULE), 0);
  ASSERT_EQ(kernel.table(1).size(), 1u);
  EXPECT_EQ(sources(kernel.table(1)[0]), (std::vector<fwsubnet4>{{ip(93, 184, 216, 34), ip(93, 184, 216, 34)}}));
}

// A malformed file range (begin above end) matches nothing: it must not
// widen the range it would otherwise be merged with.
TEST_F(Expand, InvertedFileRangesAreDropped) {
  root.write("/var/spool/geoip/ZZ.iv4",
             ranges4({{ip(10, 0, 0, 0), ip(10, 0, 0, 20)}, {ip(10, 0, 0, 30), ip(10, 0, 0, 10)}}));
  std::vector<Entity> src = {geo("g", {"ZZ"})};
  fwsubnet_array4 a{};
  ASSERT_EQ(make_range_array4(src.data(), 1, &a), 0);
  EXPECT_EQ(std::vector<fwsubnet4>(a.data, a.data + a.size),
            (std::vector<fwsubnet4>{{ip(10, 0, 0, 0), ip(10, 0, 0, 20)}}));
  std::free(a.data);
}

// The count is 16-bit: a side of more than 65535 ranges is refused, whether
// one file holds them or several files add up to them.
TEST_F(Expand, MoreThan65535RangesAreRefused) {
  save_table({});
  std::vector<std::pair<vku32, vku32>> many, half_a, half_b;
  // Taking every second address keeps the ranges from touching, so merging cannot bring 70000
  // below the limit. The halves hold 35000 each: either file fits alone, but the two together do
  // not.
  for (vku32 i = 0; i < 70000; i++) {
    many.push_back({ip(10, 0, 0, 0) + 2 * i, ip(10, 0, 0, 0) + 2 * i});
    (i % 2 ? half_b : half_a).push_back(many.back());
  }
  root.write("/var/spool/geoip/MN.iv4", ranges4(many));
  root.write("/var/spool/fqdn/ipv4/a.example.", ranges4(half_a));
  root.write("/var/spool/fqdn/ipv4/b.example.", ranges4(half_b));
  fwsubnet_array4 a{};
  EXPECT_EQ(clfwgeoip_load_subnets4(&a, "MN"), -2);
  EXPECT_EQ(a.data, nullptr);
  // First one file over the limit, then two files that pass it together. Either way the load fails
  // and table 1 stays empty.
  for (auto src :
       {std::vector<Entity>{geo("g", {"MN"})}, std::vector<Entity>{fqdn("a", "a.example"), fqdn("b", "b.example")}}) {
    RuleSpec s = plain(1);
    s.src = src;
    Rules rs({s});
    EXPECT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 1);
  }
  EXPECT_TRUE(kernel.table(1).empty());
}

TEST_F(Expand, PipeCounterAndWeekFields) {
  Entity counter = typed("cnt", ENT_COUNTER);
  counter.u.counter.counter_nr = 42;
  save_table({pipe_ent("p3", 3), counter, host("notpipe", "10.9.9.9")});
  // For pipe 3 the flow number starts at 1000024 and the weight adds a step: 1 adds 0, 7 adds 3,
  // 16 adds 4 and 100 adds 6. So weight 16 gives 1000028, with pipe 3 as the parent. An entity
  // that is not a pipe, or an empty name, leaves flow, parent and weight at 0, and the rule still
  // loads.
  struct Case {
    int peso;
    const char* pipe;
    vku32 flow, parent;
  } cases[] = {{16, "p3", 1000000 + 24 + 4, 3},  {7, "p3", 1000000 + 24 + 3, 3}, {1, "p3", 1000000 + 24, 3},
               {100, "p3", 1000000 + 24 + 6, 3}, {16, "notpipe", 0, 0},          {16, "", 0, 0}};
  for (const Case& c : cases) {
    kernel.clear_requests();
    // A load adds to the table, so it is emptied first and at(0) is this case's rule.
    ASSERT_EQ(fw_flush_tabela(1), 0);
    RuleSpec s = plain(1);
    s.pipe = c.pipe;
    s.peso = c.peso;
    s.counter = "cnt";
    Rules rs({s});
    rs.r[0].week[2][13] = 1;  // Tuesday 13:00
    ASSERT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 0);
    auto r = rules(1).at(0).r;
    EXPECT_EQ(r.pipe, c.flow) << c.peso << c.pipe;
    EXPECT_EQ(r.pipe_pai, c.parent);
    EXPECT_EQ(r.peso, c.flow != 0 ? static_cast<vku32>(c.peso) : 0u);
    EXPECT_EQ(r.counter_nr, 42u);
    // The caller's week is indexed by day, then hour, but the kernel's array by hour, then day.
    // week[2][13] lands at 7 * 13 + 2 = 93, and every other byte must stay 0.
    for (int i = 0; i < FW_HORA_BYTES; i++) EXPECT_EQ(r.hora[i], i == 7 * 13 + 2 ? 1 : 0) << i;
  }
}

// Groups in the caller's rules become deep copies of their members found in
// the table, in member order; an address list reached through a group is
// still read after the table is released (the sanitizer sees any misuse).
TEST_F(Expand, GroupsAreReplacedByCopiesOfTheirMembers) {
  save_table({host("h1", "10.1.0.1"), addr_list("al", {"10.2.0.0/16"}), group("grp", {"al", "gone", "h1"}),
              host("h2", "10.3.0.1")});
  RuleSpec s = plain(1);
  s.src = {host("x", "10.4.0.1"), group("grp", {"al", "gone", "h1"})};
  Rules rs({s});
  ASSERT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 0);
  // The host x, then al and h1 from the group: the member "gone" is not in the table and is
  // skipped. The profile rules' expansion, fw_expande_conjuntos_acl, refuses such a group instead.
  ASSERT_EQ(rs.r[0].n_source_ents, 3);
  EXPECT_STREQ(rs.r[0].source_ents[0].name, "x");
  EXPECT_STREQ(rs.r[0].source_ents[1].name, "al");
  EXPECT_STREQ(rs.r[0].source_ents[2].name, "h1");
  ASSERT_NE(rs.r[0].source_ents[1].u.alist.first, nullptr);
  EXPECT_STREQ(rs.r[0].source_ents[1].u.alist.first->addrs, "10.2.0.0/16");
  // The ranges come out in address order, not entity order: h1, then al, then x.
  EXPECT_EQ(sources(kernel.table(1).at(0)), (std::vector<fwsubnet4>{{ip(10, 1, 0, 1), ip(10, 1, 0, 1)},
                                                                    {ip(10, 2, 0, 0), ip(10, 2, 255, 255)},
                                                                    {ip(10, 4, 0, 1), ip(10, 4, 0, 1)}}));
  // A second load of the same, now group-free, rules sends the same.
  ASSERT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 0);
  // The load does not empty the table, so the second one adds its rule to the first. A caller that
  // wants to replace the rules must flush beforehand.
  EXPECT_EQ(kernel.table(1).size(), 2u);
}

TEST_F(Expand, UnreadableEntityTableOrKernelFailureFailsTheLoad) {
  root.write(kEntityFile, "not a container");
  Rules rs({plain(1)});
  EXPECT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 1);
  // Makes the entity table readable again, so the next failure can come just from the refused
  // insert into table 1.
  save_table({});
  kernel.fail(FW_IOC_INCLUI, 1, EIO);
  EXPECT_EQ(fw_expande_conjuntos(rs.r, rs.n, RT_GENERAL_RULE), 1);
}

}  // namespace
