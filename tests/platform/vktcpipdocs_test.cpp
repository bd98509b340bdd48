// The settings the TCP/IP configuration library keeps as documents (IPv4
// and IPv6 routing, PPPoE, 3G, DHCP, routing protocols) on a fresh sandbox
// root: stored and read back, refused without losing what was stored, the
// daemon starts in the journal, and the IPv4 routes made live on a
// recorded table.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvktcpip/vktcpipstore.h"
#include "libvktcpip/vktcpipview.h"
#include "store/vktcpip/vktcpipifc.h"
#include "store/vktcpip/vktcpipt.h"
#include "support/testroot.h"

namespace {

// The flags the routing-protocol callers pass: 3 when a protocol is on.
int rproto_flags(const vk_route_protocols& rp) { return (rp.flags & 3) != 0 ? 3 : 0; }

// The root is shared by all the cases, so the journal grows from one to the next and want grows in
// step; the comparison checks order as well as text. The last case leaves flags 4 stored, which
// the refusal checks at the end rely on.
TEST(TcpipDocs, RoutingDaemonsStartWithTheirFlags) {
  TestRoot root;
  const struct {
    vku32 flags;
    const char* line;
  } cases[] = {
      {0, "rproto saved flags=0"},
      {1, "rproto saved flags=3 rip=on ospf=off"},
      {2, "rproto saved flags=3 rip=off ospf=on"},
      {3, "rproto saved flags=3 rip=on ospf=on"},
      {4, "rproto saved flags=0"},  // another bit starts nothing
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    vk_route_protocols rp{};
    rp.flags = c.flags;
    rp.ospf_key_id = 7;
    // The second argument is 0 or 3 while the document keeps the raw flags: flags 1 passes 3 and
    // reads back as 1, flags 4 passes 4 & 3 = 0 and reads back as 4.
    ASSERT_EQ(vktcpip_save_rproto(&rp, rproto_flags(rp)), 0) << c.flags;
    want.push_back(c.line);
    vk_route_protocols back;
    ASSERT_EQ(vktcpip_load_rproto_stored(&back), 0);
    EXPECT_EQ(back.flags, c.flags);
    EXPECT_EQ(back.ospf_key_id, 7);
    vk_route_protocols_free(&back);
  }
  // Starting is separate from saving: this record, with flags 2, gets a restart line but is not
  // stored.
  vk_route_protocols rp{};
  rp.flags = 2;
  ASSERT_EQ(vktcpip_start_rproto_daemons(&rp, rproto_flags(rp)), 0);
  want.push_back("rproto restart flags=3 rip=off ospf=on");
  EXPECT_EQ(VktcpipView::journal(), want);

  // Refused: flags other than 0 and 3, a key on two lines; the stored
  // settings stay and nothing starts.
  EXPECT_EQ(vktcpip_save_rproto(&rp, 1), INVALID_ARG);
  // The flags still suit the argument 3, so the line break in the key is the one cause of both
  // refusals.
  std::strcpy(rp.ospf_key, "ab\ncd");
  EXPECT_EQ(vktcpip_save_rproto(&rp, 3), INVALID_ARG);
  EXPECT_EQ(vktcpip_start_rproto_daemons(&rp, 3), INVALID_ARG);
  vk_route_protocols back;
  ASSERT_EQ(vktcpip_load_rproto_stored(&back), 0);
  // From the last case of the loop, the latest save that succeeded; a 2 would mean that the start
  // or a refused save had written the document.
  EXPECT_EQ(back.flags, 4u);
  vk_route_protocols_free(&back);
  EXPECT_EQ(VktcpipView::journal(), want);
}

TEST(TcpipDocs, DhcpStoredOnlyWhenUsable) {
  TestRoot root;
  vk_dhcp_ranges range{};
  std::strcpy(range.scope_name, "lan");
  std::strcpy(range.subnet, "192.168.10.0");
  std::strcpy(range.netmask, "255.255.255.0");
  std::strcpy(range.pool_addr.start, "192.168.10.100");
  std::strcpy(range.pool_addr.end, "192.168.10.200");
  std::strcpy(range.dns[0], "192.168.10.1");
  range.lease_time = 3600;
  vk_dhcp d{};
  d.mode = VK_DHCP_MODE_SERVER;
  // d borrows the local range, so the edits below reach the next save through d, and d is not
  // passed to vk_dhcp_free as back is.
  d.server.ranges = &range;
  d.server.ranges_len = 1;
  ASSERT_EQ(vktcpip_save_dhcp(&d, 3), 0);
  EXPECT_EQ(VktcpipView::journal(), std::vector<std::string>{"dhcp server flags=3"});

  // 300 does not fit an octet. The good end address is put back before the domain is spoiled, so
  // that each refusal has a single cause.
  std::strcpy(range.pool_addr.end, "192.168.10.300");
  EXPECT_EQ(vktcpip_save_dhcp(&d, 3), INVALID_ARG);
  std::strcpy(range.pool_addr.end, "192.168.10.200");
  std::strcpy(range.domain, "lan\nevil");
  EXPECT_EQ(vktcpip_save_dhcp(&d, 3), INVALID_ARG);
  EXPECT_EQ(VktcpipView::journal().size(), 1u);

  vk_dhcp back;
  ASSERT_EQ(vktcpip_load_dhcp_stored(&back), 0);
  ASSERT_EQ(back.mode, VK_DHCP_MODE_SERVER);
  ASSERT_EQ(back.server.ranges_len, 1u);
  EXPECT_STREQ(back.server.ranges[0].pool_addr.end, "192.168.10.200");
  EXPECT_STREQ(back.server.ranges[0].domain, "");
  vk_dhcp_free(&back);
}

TEST(TcpipDocs, DialUpLinks) {
  TestRoot root;
  // A missing document is success with an empty list here, whereas the 3G and IPv4 loads answer
  // with an error.
  vk_pppoe none{};
  ASSERT_EQ(vktcpip_load_pppoe(&none), 0);  // nothing configured yet
  EXPECT_EQ(none.pppoe_size, 0u);

  vk_pppoe_if links[2] = {};
  std::strcpy(links[0].eth, "eth1");
  std::strcpy(links[0].device, "ppp0");
  std::strcpy(links[0].username, "user@isp");
  links[0].flags = 1;
  std::strcpy(links[1].eth, "eth2");
  std::strcpy(links[1].device, "ppp1");
  vk_pppoe p{links, 2};
  ASSERT_EQ(vktcpip_save_pppoe(&p, 1), 0);
  vk_pppoe back;
  ASSERT_EQ(vktcpip_load_pppoe(&back), 0);
  ASSERT_EQ(back.pppoe_size, 2u);
  EXPECT_STREQ(back.pppoes[0].username, "user@isp");
  vk_pppoe_free(&back);
  std::strcpy(links[1].password, "pw\nplugin evil.so");
  EXPECT_EQ(vktcpip_save_pppoe(&p, 1), INVALID_ARG);
  std::strcpy(links[1].password, "");
  std::strcpy(links[1].eth, "eth/2");
  EXPECT_EQ(vktcpip_save_pppoe(&p, 1), INVALID_ARG);

  // 3G: the caller's list is completed with the dialer's links it lacks.
  vk_3g mine{};
  EXPECT_EQ(vktcpip_load_3g(&mine), CANT_LOAD_WVDIAL_CONF);
  vk_3g_if modems[2] = {};
  std::strcpy(modems[0].device, "ppp5");
  std::strcpy(modems[0].apn, "internet.example");
  std::strcpy(modems[1].device, "ppp6");
  std::strcpy(modems[1].vendorid, "12d1");
  vk_3g dialer{modems, 2};
  ASSERT_EQ(vktcpip_save_3g(&dialer, 1), 0);
  // From the heap, since the load lengthens this list from 1 to 2 entries and vk_3g_free releases
  // it; a stack array such as modems would not do.
  vk_3g_if* own = static_cast<vk_3g_if*>(std::calloc(1, sizeof(vk_3g_if)));
  std::strcpy(own->device, "ppp5");
  std::strcpy(own->apn, "the caller's");
  mine = {own, 1};
  ASSERT_EQ(vktcpip_load_3g(&mine), 0);
  ASSERT_EQ(mine.if3g_size, 2u);
  // ppp5 is in both lists, matched by device, and keeps the caller's apn over internet.example;
  // ppp6 is the dialer's alone and is appended.
  EXPECT_STREQ(mine.if3gs[0].apn, "the caller's");
  EXPECT_STREQ(mine.if3gs[1].device, "ppp6");
  EXPECT_STREQ(mine.if3gs[1].vendorid, "12d1");
  vk_3g_free(&mine);

  // Cut off after the opening tags, the document fails to parse and the load answers as it does
  // for a missing one.
  root.write("/vekmar/config/vktcpip/dialer-3g.xml", "<vktcpip version=\"2.0\"><if3g>");
  mine = {};
  EXPECT_EQ(vktcpip_load_3g(&mine), CANT_LOAD_WVDIAL_CONF);
  EXPECT_EQ(VktcpipView::journal(),
            (std::vector<std::string>{"pppoe start ppp0 over eth1", "pppoe start ppp1 over eth2 (off)", "3g start ppp5",
                                      "3g start ppp6"}));
}

vk_route4_entry route(const char* net, const char* mask, const char* gw) {
  vk_route4_entry r{};
  r.type = VKTCPIP_ROUTE_TYPE_STATIC;
  std::strcpy(r.rede, net);
  std::strcpy(r.mascara, mask);
  std::strcpy(r.gateway, gw);
  return r;
}

// Lists the recorded routes in table order, which the callers' comparisons depend on.
std::vector<std::string> routes_now() {
  std::vector<std::string> out;
  LiveTable t;
  EXPECT_TRUE(VktcpipView::live(&t));
  for (const LiveRoute& r : t.routes) {
    char dst[16], gw[16];
    inet_ntop(AF_INET, &r.dst, dst, sizeof dst);
    inet_ntop(AF_INET, &r.gateway, gw, sizeof gw);
    out.push_back(std::string(dst) + "/" + std::to_string(r.prefix) + " via " + gw);
  }
  return out;
}

TEST(TcpipDocs, Ipv4SettingsStoredAndApplied) {
  TestRoot root;
  vk_tcpip4 t{};
  EXPECT_EQ(vktcpip_load_tcpip4(&t), INVALID_ARG);  // none stored
  VktcpipView::seed_live(
      "link eth0 index=2 mtu=1500 mac=52:54:00:00:00:01 type=1 flags=0x1003\n"
      "addr eth0 10.0.0.1/24\n");
  std::vector<vk_route4_entry> routes = {route("192.168.50.0", "255.255.255.0", "10.0.0.2")};
  t.gw_type = VKTCPIP_ROUTE_TYPE_STATIC;
  std::strcpy(t.gateway, "10.0.0.254");
  // The pointer borrows the vector's storage, so later writes to routes[0] are seen through t;
  // resizing the vector could leave it dangling.
  t.routes = {1, routes.data()};
  ASSERT_EQ(vktcpip_set_tcpip4(&t), 0);
  ASSERT_EQ(vktcpip_save_tcpip4(&t), 0);
  EXPECT_EQ(routes_now(), (std::vector<std::string>{"0.0.0.0/0 via 10.0.0.254", "192.168.50.0/24 via 10.0.0.2"}));

  vk_tcpip4 back;
  ASSERT_EQ(vktcpip_load_tcpip4(&back), 0);
  EXPECT_STREQ(back.gateway, "10.0.0.254");
  ASSERT_EQ(back.routes.route_size, 1u);
  EXPECT_STREQ(back.routes.routes[0].rede, "192.168.50.0");
  // Applied again (a refresh), then with another gateway: the default route
  // is replaced, not doubled.
  ASSERT_EQ(vktcpip_set_tcpip4(&back), 0);
  std::strcpy(back.gateway, "10.0.0.253");
  ASSERT_EQ(vktcpip_set_tcpip4(&back), 0);
  // The default route is last now: the old entry was removed and the new one appended.
  EXPECT_EQ(routes_now(), (std::vector<std::string>{"192.168.50.0/24 via 10.0.0.2", "0.0.0.0/0 via 10.0.0.253"}));
  vk_tcpip4_free(&back);

  std::strcpy(t.gateway, "172.16.0.1");  // on no connected network
  // Cleared so that ENETUNREACH cannot be a leftover of an earlier call.
  errno = 0;
  EXPECT_EQ(vktcpip_set_tcpip4(&t), VKTCPIP_ROUTE_REFUSED);
  EXPECT_EQ(errno, ENETUNREACH);
  // A mask needs its one bits unbroken from the left. The gateway is still unreachable, yet set
  // answers INVALID_ARG, so the settings are checked before the table is tried.
  std::strcpy(routes[0].mascara, "255.0.255.0");
  EXPECT_EQ(vktcpip_save_tcpip4(&t), INVALID_ARG);
  EXPECT_EQ(vktcpip_set_tcpip4(&t), INVALID_ARG);
  std::strcpy(routes[0].mascara, "255.255.255.0");
  std::strcpy(routes[0].gateway, "10.0.0.2\n");
  EXPECT_EQ(vktcpip_save_tcpip4(&t), INVALID_ARG);

  root.write("/vekmar/config/vktcpip/tcpip4.xml", "<vktcpip");
  EXPECT_EQ(vktcpip_load_tcpip4(&back), INVALID_ARG);
}

TEST(TcpipDocs, Ipv6SettingsChecked) {
  TestRoot root;
  vk_route6_entry r{};
  std::strcpy(r.device, "eth0");
  std::strcpy(r.rede6, "2001:db8:1::");
  r.prefix = 48;
  std::strcpy(r.gateway6, "2001:db8::1");
  vk_tcpip6 t{};
  t.enabled = 1;
  std::strcpy(t.gateway6, "2001:db8::ff");
  t.routes6 = {1, &r};
  ASSERT_EQ(vktcpip_set_tcpip6(&t), 0);
  ASSERT_EQ(vktcpip_save_tcpip6(&t), 0);
  ASSERT_EQ(vktcpip_set_routes6(&t), 0);
  vk_tcpip6 back;
  ASSERT_EQ(vktcpip_load_tcpip6(&back), 0);
  EXPECT_STREQ(back.gateway6, "2001:db8::ff");
  ASSERT_EQ(back.routes6.route_size, 1u);
  EXPECT_EQ(back.routes6.routes[0].prefix, 48);
  vk_tcpip6_free(&back);
  EXPECT_EQ(VktcpipView::journal(), (std::vector<std::string>{"ipv6 on gateway=2001:db8::ff routes=1", "routes6 1"}));

  // The longest IPv6 prefix is 128. t.routes6 points at r, so the change shows through t, and 48
  // is restored before the gateway is spoiled.
  r.prefix = 129;
  EXPECT_EQ(vktcpip_set_tcpip6(&t), INVALID_ARG);
  r.prefix = 48;
  std::strcpy(t.gateway6, "10.0.0.1");
  EXPECT_EQ(vktcpip_save_tcpip6(&t), INVALID_ARG);
}

}  // namespace
