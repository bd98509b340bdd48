// The virtual-address table built from the TCP/IP library's stand-in and the
// heartbeat configuration, and a connection made under the virtual address
// with the kernel stand-in holding the redirection.
#include "store/cluster/clfwpulse_virt_ips.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "clusterfix.h"
#include "kernel/kernelstandin.h"
#include "store/kernel/fwclcarg.h"

namespace {

using namespace clusterfix;
using rulefix::host;
using rulefix::host6;

vk_interface iface(const char* name, const char* ip, const char* mask,
                   std::vector<std::pair<const char*, const char*>> aliases = {}) {
  vk_interface r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.ipv4, sizeof r.ipv4, "%s", ip);
  std::snprintf(r.ipv4_mask, sizeof r.ipv4_mask, "%s", mask);
  for (size_t i = 0; i < aliases.size(); i++) {
    std::snprintf(r.aliases[i + 3], sizeof r.aliases[i + 3], "%s", aliases[i].first);  // unused slots before it
    std::snprintf(r.aliases_mask[i + 3], sizeof r.aliases_mask[i + 3], "%s", aliases[i].second);
  }
  return r;
}

// The spec only points into v, so the array has to live until the save returns. A failed assertion
// ends just this helper; the calling test is marked failed but carries on.
void save_interfaces(std::vector<vk_interface> v) {
  vk_tcpip_spec spec{v.data(), static_cast<vku32>(v.size())};
  ASSERT_EQ(vktcpip_save_tcpip_specific(&spec), 0);
}

vku32 addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

class VirtTable : public ::testing::Test {
 protected:
  void SetUp() override {
    make_config_dir();
    // The heartbeat configurations below refer to these names. eth3 has an entity but no saved
    // interface, and eth2 has an interface but no entity.
    rulefix::save_table({interface_ent("ctrl", "eth0"), interface_ent("if-0", "eth0"), interface_ent("if-1", "eth1"),
                         interface_ent("if-3", "eth3"), host("v100", "10.1.1.100"), host("vg", "192.168.0.1"),
                         host("v172", "172.16.0.100"), host("v2", "10.2.2.50"), host("v9", "10.9.9.9"),
                         host("v3", "10.3.3.3"), host6("v6", "2001:db8::10")});
    set_cluster_type(FWPULSE_COOPERATIVE);
    save_interfaces({iface("eth0", "10.1.1.1", "255.255.255.0", {{"172.16.0.2", "255.255.0.0"}}),
                     iface("eth1", "10.2.2.1", "255.255.255.0"), iface("eth2", "10.3.3.1", "255.255.255.0")});
  }
  TestRoot root;
};

TEST_F(VirtTable, LocalAddressesFindTheVirtualAddressOfTheirNetwork) {
  // The list of if-0 starts with an IPv6 host and an address outside both eth0 networks, so the
  // search has to pass over entries that don't fit before it reaches v172 and v100.
  Conf conf("ctrl", {{"if-0", {"v6", "vg", "v172", "v100", "v2"}}, {"if-1", {"v9"}}, {"if-3", {"v3"}}});
  ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
  ASSERT_EQ(clfwpulse_update(), 0);
  struct Case {
    const char* local;
    int rc;
    const char* virt;
  } cases[] = {
      {"10.1.1.5", 0, "10.1.1.100"},
      {"172.16.5.5", 0, "172.16.0.100"},  // through the alias, the primary network not matching
      {"10.2.2.7", -1, "0.0.0.0"},        // eth1's own list only: eth0's 10.2.2.50 is not eth1's
      {"10.3.3.7", -1, "0.0.0.0"},        // eth3 is configured nowhere, eth2 is no heartbeat interface
      {"192.168.0.9", -1, "0.0.0.0"},     // a virtual address in no local network
  };
  for (const Case& c : cases) {
    // Starting from 1 shows that a failed lookup writes zero into the result instead of leaving it
    // alone.
    vku32 virt = 1;
    EXPECT_EQ(clfwpulse_get_virt_ip(addr(c.local), &virt), c.rc) << c.local;
    EXPECT_EQ(ip_text(virt), c.virt) << c.local;
  }
  // The control entity ctrl names eth0, whose primary address is the answer, not its alias
  // 172.16.0.2.
  vku32 ip = 0;
  EXPECT_EQ(clfwpulse_get_my_cluster_ip(&ip), 0);
  EXPECT_EQ(ip_text(ip), "10.1.1.1");
}

TEST_F(VirtTable, OnlyACooperativeClusterWithTheHeartbeatOnHasATable) {
  Conf on("ctrl", {{"if-0", {"v100"}}});
  Conf off("ctrl", {{"if-0", {"v100"}}}, 0);
  // Having no table is no error for the update: outside a cooperative cluster it returns 0 and the
  // lookup then gives -2. The first case leaves a table behind, so the second also shows that an
  // update drops the old one.
  struct Case {
    const char* what;
    char type;
    const Conf* conf;
    int build;
    int lookup;
  } cases[] = {
      {"cooperative", FWPULSE_COOPERATIVE, &on, 0, 0},
      {"no cluster", FWPULSE_NO_CLUSTER, &on, 0, -2},
      {"failover", FWPULSE_FAILOVER, &on, 0, -2},
      {"heartbeat off", FWPULSE_COOPERATIVE, &off, 0, -2},
      {"no heartbeat configuration", FWPULSE_COOPERATIVE, nullptr, -3, -2},
  };
  for (const Case& c : cases) {
    set_cluster_type(c.type);
    if (c.conf != nullptr)
      ASSERT_EQ(clfwpulse_save_conf(&c.conf->hd, 2), 0);
    else
      std::filesystem::remove(root / HEART_CONF_FILE);
    EXPECT_EQ(clfwpulse_ip_virt_update(), c.build) << c.what;
    vku32 virt = 0;
    EXPECT_EQ(clfwpulse_ip_virt_get(addr("10.1.1.5"), &virt), c.lookup) << c.what;
  }
  // The last case already removed the heartbeat file, so -2 here instead of -3 shows which error
  // is reported when both files are absent.
  std::filesystem::remove(root / "/vekmar/config/vktcpip/tcpip-specific.tab");
  set_cluster_type(FWPULSE_COOPERATIVE);
  EXPECT_EQ(clfwpulse_ip_virt_update(), -2);
  clfwpulse_ip_virt_destroy();
  vku32 virt = 0;
  EXPECT_EQ(clfwpulse_ip_virt_get(addr("10.1.1.5"), &virt), -2);
}

TEST_F(VirtTable, AConnectionUnderTheVirtualAddressLeavesTheRedirectionWithTheKernel) {
  rulefix::save_table({interface_ent("ctrl", "lo"), interface_ent("if-lo", "lo"), host("vip", "127.0.0.2")});
  save_interfaces({iface("lo", "127.0.0.1", "255.0.0.0")});
  Conf conf("ctrl", {{"if-lo", {"vip"}}});
  ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
  ASSERT_EQ(clfwpulse_update(), 0);
  fw_close();
  KernelStandIn kernel;
  ASSERT_EQ(kernel.start(root.path()), 0);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof peer;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The bind used port 0, so the kernel chose the port; reading it back into peer gives the
  // connection below its target.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&peer), &len), 0);

  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(clfwpulse_connect_as_virt(sock, &peer, 1, 1), 0);
  const int served = accept(listener, nullptr, nullptr);
  EXPECT_GE(served, 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &len), 0);

  const std::vector<CoopClustOpCtl> ops = kernel.cluster_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, static_cast<vku32>(COOP_CLUST_ADD_REDIR));
  EXPECT_EQ(ip_text(ops[0].d.redir.ip_virt), "127.0.0.2");
  EXPECT_EQ(ip_text(ops[0].d.redir.ip_peer), "127.0.0.1");
  // Both ports are compared in network byte order, with no conversion on either side.
  EXPECT_EQ(ops[0].d.redir.port_peer, peer.sin_port);
  EXPECT_EQ(ops[0].d.redir.port_fw, mine.sin_port);
  EXPECT_EQ(ops[0].d.redir.proto, IPPROTO_TCP);

  // Without a virtual address for the local one, nothing reaches the kernel.
  set_cluster_type(FWPULSE_NO_CLUSTER);
  ASSERT_EQ(clfwpulse_update(), 0);
  const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(clfwpulse_connect_as_virt(other, &peer, 0, 0), -2);
  EXPECT_EQ(kernel.cluster_ops().size(), 1u);
  // The cluster type is set back so that the address lookup succeeds again and the -10 comes from
  // the refused kernel call, unlike the -2 above.
  kernel.fail(FW_IOC_COOP_CLUST, -1, EPERM);
  set_cluster_type(FWPULSE_COOPERATIVE);
  ASSERT_EQ(clfwpulse_update(), 0);
  EXPECT_EQ(clfwpulse_connect_as_virt(other, &peer, 0, 0), -10);
  for (int fd : {listener, sock, served, other}) close(fd);
  kernel.stop();
  fw_close();
}

}  // namespace
