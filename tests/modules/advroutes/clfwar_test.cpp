// Advanced routes: the stored list, the kernel's table 54 built from it
// (the image's arrays and their total size), its error codes, and the
// entity use check.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/advroutes/clfwar.h"
#include "modules/ballink/clfwballink.h"
#include "modules/modfixtures.h"
#include "records/libera.h"

namespace {

using namespace modfix;

// Routes as a list, their name lists kept here.
struct Routes {
  // A field left empty here reaches the route as a null entity list or an empty name, so a test
  // spells out only the parts it is about.
  struct Spec {
    std::string src, dst, srv;
    const char* gw = "";
    const char* policy = "";
    vku32 flags = 0;
  };
  // The routes point at each other inside v and at the strings inside specs, so neither vector may
  // grow or be replaced once the constructor has run. v is also declared before specs for a
  // reason: members are built in this order, and s.size() has to be read before s is moved from.
  std::vector<clfwar_route> v;
  std::vector<Spec> specs;
  explicit Routes(std::vector<Spec> s) : v(s.size()), specs(std::move(s)) {
    for (size_t i = 0; i < v.size(); i++) {
      Spec& p = specs[i];
      clfwar_route& r = v[i];
      r.next = i + 1 < v.size() ? &v[i + 1] : nullptr;
      r.flags = p.flags;
      r.src_ents = p.src.empty() ? nullptr : p.src.data();
      r.dst_ents = p.dst.empty() ? nullptr : p.dst.data();
      r.srv_ents = p.srv.empty() ? nullptr : p.srv.data();
      std::snprintf(r.gw_ent, sizeof r.gw_ent, "%s", p.gw);
      std::snprintf(r.policy_name, sizeof r.policy_name, "%s", p.policy);
    }
  }
  const clfwar_route* head() const { return v.empty() ? nullptr : &v[0]; }
};

// Gives an enabled link of weight 1 whose check address is the host p1; the other fields stay
// zero. The gateway and the subnet are entity names, so they must be in the table that SetUp()
// saves.
BalLink named(const char* name, const char* gw, const char* subnet) {
  BalLink l{};
  std::snprintf(l.lk_name, sizeof l.lk_name, "%s", name);
  std::snprintf(l.lk_gw, sizeof l.lk_gw, "%s", gw);
  std::snprintf(l.lk_subnet, sizeof l.lk_subnet, "%s", subnet);
  std::snprintf(l.lk_ip_check_1, sizeof l.lk_ip_check_1, "p1");
  l.lk_enabled = 1;
  l.lk_weight = 1;
  return l;
}

// Each test starts with the same entities, four links and two policies already stored, and with no
// kernel request recorded.
class AdvRoutes : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    save_table({host("h1", "10.0.0.5"), host("h2", "10.0.0.6"), network("n1", "192.168.1.0", "255.255.255.0"),
                network("wa", "10.1.0.7", "255.255.0.0"), network("wb", "10.2.0.0", "255.255.0.0"),
                network("wc", "10.3.0.0", "255.255.0.0"), host("gw1", "10.0.0.1"), host("p1", "8.8.8.8"),
                service("web", 0, 80, 443), service("any", 3, 0, 0), service("bad", 4, 0, 0),
                group("g", {"h1", "h2"})});
    // Three links and a policy over them, stored as the writers store them.
    const BalLink links[] = {named("A", "gw1", "wa"), named("B", "gw1", "wb"), named("C", "gw1", "wc"), [] {
                               BalLink off = named("D", "gw1", "wc");
                               off.lk_enabled = 0;
                               return off;
                             }()};
    ASSERT_EQ(clfwballink_save_conf(links, 4, BALLINK_NO_SIGNAL | BALLINK_NO_ROUTES, lock_num()), 0);
    group_policies pols[2] = {};
    // The members form a doubly linked list over the array: the third value points to the next
    // node and the fourth to the previous one. The policy then holds the first and the last node.
    links_weights three[3] = {
        {1, "A", &three[1], nullptr}, {1, "B", &three[2], &three[0]}, {2, "C", nullptr, &three[1]}};
    std::snprintf(pols[0].name, sizeof pols[0].name, "P3");
    pols[0].links = {&three[0], &three[2]};
    links_weights with_off[1] = {{1, "D", nullptr, nullptr}};
    std::snprintf(pols[1].name, sizeof pols[1].name, "POFF");
    pols[1].links = {&with_off[0], &with_off[0]};
    ASSERT_EQ(clfwballink_save_policies(pols, 2, lock_num()), 0);
    // Drops the requests recorded while the fixture was stored, so that sent_54() answers for the
    // test body alone.
    kernel.clear_requests();
  }
  bool sent_54() const { return !kernel.requests_of(FW_IOC_INCLUI, 54).empty(); }
};

TEST_F(AdvRoutes, TableImageOfARouteOverAPolicy) {
  Routes rs({{names({"g"}), names({"n1"}), "", "", "P3", CLFWAR_ROUTE_SPREAD}});
  ClfwarImage img;
  ASSERT_EQ(clfwar_build_table(rs.head(), &img), 0);
  ASSERT_EQ(img.table.n_routes, 1u);
  // One route takes 72 bytes, its three networks (two sources and one destination) 8 bytes each,
  // and its three links 80 bytes each: 72 + 24 + 240 = 336.
  EXPECT_EQ(img.table.routes_total_size, 72u + 24u + 240u);
  const fwadvrt_route& r = img.table.routes[0];
  ASSERT_EQ(r.n_src_nets, 2u);  // the group's two hosts
  EXPECT_EQ(r.src_nets[0].ip, inet_addr("10.0.0.5"));
  EXPECT_EQ(r.src_nets[1].mask, 0xffffffffu);
  ASSERT_EQ(r.n_dst_nets, 1u);
  EXPECT_EQ(r.dst_nets[0].ip, inet_addr("192.168.1.0"));
  EXPECT_EQ(r.n_dst_servs, 0u);
  EXPECT_EQ(r.dst_servs, nullptr);
  // The spread flag arrives as 1 because this route names a policy; the same flag on a route with
  // only a gateway is expected as 0 further down.
  EXPECT_EQ(r.flags, 1);
  EXPECT_EQ(r.gw.host, 0u);
  ASSERT_EQ(r.n_links, 3u);
  // Each member's network, its address masked.
  EXPECT_EQ(r.links[0].subnet, inet_addr("10.1.0.0"));
  EXPECT_EQ(r.links[2].subnet, inet_addr("10.3.0.0"));
  EXPECT_STREQ(r.links[1].policy, "P3");

  // Routes that are off are left out, the others keep their order; a
  // service list and a gateway.
  Routes two({{names({"h1"}), "", "", "", "", CLFWAR_ROUTE_OFF},
              {names({"h2"}), "", names({"web", "any"}), "gw1", "", CLFWAR_ROUTE_SPREAD},
              {names({"n1"}), "", "", "", "", 0}});
  ASSERT_EQ(clfwar_build_table(two.head(), &img), 0);
  ASSERT_EQ(img.table.n_routes, 2u);
  // Two routes are left, with one source network each and two services on the first. Networks and
  // services both take 8 bytes, so the total is 144 + 32 = 176, and the route that is off adds
  // nothing.
  EXPECT_EQ(img.table.routes_total_size, 72u * 2 + 8u * 4);
  const fwadvrt_route& a = img.table.routes[0];
  EXPECT_EQ(a.src_nets[0].ip, inet_addr("10.0.0.6"));
  EXPECT_EQ(a.flags, 0);  // the spread flag counts only with a policy
  EXPECT_EQ(a.gw.host, inet_addr("10.0.0.1"));
  ASSERT_EQ(a.n_dst_servs, 2u);
  EXPECT_EQ(a.dst_servs[0].type, FWADVRT_SERV_TYPE_TCP);
  EXPECT_EQ(a.dst_servs[0].port_min, 80);
  EXPECT_EQ(a.dst_servs[0].port_max, 443);
  EXPECT_EQ(a.dst_servs[1].type, FWADVRT_SERV_TYPE_IP);
  EXPECT_EQ(img.table.routes[1].src_nets[0].ip, inet_addr("192.168.1.0"));
}

// The code tells which field was wrong and how. An unknown name gives -102 as source, -202 as
// destination, -50 as service and -55 as gateway, while a known entity of the wrong kind gives
// -41, -46, -51 and -56. A service of type 4 gives -52 even behind a good one, and a policy that
// yields no link gives -1.
TEST_F(AdvRoutes, EachBadRouteFailsTheBuildAndNothingIsSent) {
  struct Case {
    Routes::Spec spec;
    int rc;
  } cases[] = {
      {{names({"nothing"}), "", "", "", ""}, -102},
      {{"", names({"nothing"}), "", "", ""}, -202},
      {{names({"web"}), "", "", "", ""}, -41},
      {{"", names({"web"}), "", "", ""}, -46},
      {{"", "", names({"nothing"}), "", ""}, -50},
      {{"", "", names({"h1"}), "", ""}, -51},
      {{"", "", names({"web", "bad"}), "", ""}, -52},
      {{"", "", "", "nothing", ""}, -55},
      {{"", "", "", "n1", ""}, -56},
      {{"", "", "", "", "nothing"}, -1},
      {{"", "", "", "", "POFF"}, -1},  // its only member is disabled: no resolved link
  };
  for (const Case& c : cases) {
    // A good route first: one bad route stops the whole table.
    Routes rs({{names({"h1"}), "", "", "", ""}, c.spec});
    // The recorded requests are not cleared between rows, so the check after this call also covers
    // the rows before it.
    EXPECT_EQ(clfwar_send_routes(rs.head()), c.rc) << c.spec.gw << "/" << c.spec.policy;
    EXPECT_FALSE(sent_54());
  }
}

TEST_F(AdvRoutes, SavedRoutesReadBackAndReachTheKernel) {
  // The first route names the service bad, which would stop the build with -52. Being off, it is
  // stored in full but never resolved for the kernel, so the save still succeeds.
  Routes rs({{names({"h1"}), names({"n1"}), names({"web", "any", "bad"}), "gw1", "", CLFWAR_ROUTE_OFF},
             {names({"h2"}), "", "", "", "P3", 0}});
  ASSERT_EQ(clfwar_save_routes(rs.head(), lock_num()), 0);
  EXPECT_TRUE(sent_54());
  EXPECT_TRUE(logged(CONFL_ADVANCED_ROUTES));
  const std::string path = vk_root_path(kAdvRoutesFile);
  EXPECT_EQ(run_tool({"gzip", "-t", path}), 0);
  EXPECT_EQ(mode_of(path), 0640u);

  clfwar_route* back = nullptr;
  ASSERT_EQ(clfwar_load_routes(&back), 0);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->next, nullptr);
  EXPECT_STREQ(back->next->policy_name, "P3");
  libera_clfwar_routes(&back);

  // Named only as the third service of a route that is off: still in use.
  for (const auto& [name, used] :
       std::vector<std::pair<const char*, int>>{{"bad", 1}, {"gw1", 1}, {"n1", 1}, {"h2", 1}, {"wa", 0}, {"P3", 0}}) {
    // Each name is asked for as a host, though bad is a service and n1 a network, so the match
    // cannot depend on the type. wa is used by a link and P3 is a policy; neither stands in an
    // entity field of a route, hence 0.
    Entity e = typed(name, ENT_HOST);
    EXPECT_EQ(clfwar_check_routes_ents(&e), used) << name;
  }
  kernel.clear_requests();
  // No list is passed in, so the table sent now has to come from the stored routes.
  EXPECT_EQ(clfwar_refresh_routes(), 0);
  EXPECT_TRUE(sent_54());
}

}  // namespace
