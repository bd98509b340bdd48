// The live operations of the TCP/IP configuration library, run twice: on
// real interfaces in a network namespace of the test's own (checked against
// what `ip -j` shows) and on a recorded table seeded like that namespace
// (checked against the table the library keeps).  Both runs must give the
// same answers.
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvktcpip/vktcpiplive.h"
#include "libvktcpip/vktcpipview.h"
#include "standin/netns.h"
#include "store/vktcpip/vktcpipifc.h"
#include "support/testroot.h"

namespace {

// The parameter of LiveOps: SetUp prepares the system by it, and seen() picks the matching
// observer.
enum class Mode { recorded, netns };
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace that holds
// Mode.
void PrintTo(Mode m, std::ostream* os) { *os << (m == Mode::recorded ? "recorded" : "namespace"); }

// What the system shows of a device, in the form both observers give.
struct Seen {
  // Lower-case hex pairs with colons, as ip prints them; seen_in_table formats its bytes to match.
  std::string mac;
  bool up = false;
  unsigned mtu = 0;
  std::vector<std::string> v4;  // "address/prefix label"
};
// Looking up a missing name in links with [] inserts an empty Seen, which reads as a device that
// is down and has no address. To test that a device is absent, use count, as is done for eth9.
struct World {
  std::map<std::string, Seen> links;
  std::vector<std::string> routes;  // "dst/prefix via gateway"
};

using boost::property_tree::ptree;

ptree ip_json(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(run_tool(argv, &out), 0);
  ptree t;
  std::istringstream in(out);
  // Throws when the output is not JSON, so a run of ip that printed nothing ends the test here.
  boost::property_tree::read_json(in, t);
  return t;
}

// Merges three ip queries into one World. The property tree turns a JSON array into children with
// empty keys, which is why the loops ignore the key and use the value.
World seen_in_kernel() {
  World w;
  for (const auto& [_, link] : ip_json({"link", "show"})) {
    Seen& s = w.links[link.get<std::string>("ifname")];
    s.mac = link.get<std::string>("address", "");
    s.mtu = link.get<unsigned>("mtu", 0);
    // The flag names are compared whole: a link with a carrier also lists LOWER_UP, which a
    // substring search would take for UP.
    for (const auto& [__, f] : link.get_child("flags", ptree()))
      if (f.data() == "UP") s.up = true;
  }
  for (const auto& [_, link] : ip_json({"addr", "show"}))
    for (const auto& [__, a] : link.get_child("addr_info", ptree()))
      if (a.get<std::string>("family", "") == "inet")
        w.links[link.get<std::string>("ifname")].v4.push_back(
            a.get<std::string>("local") + "/" + a.get<std::string>("prefixlen") + " " + a.get<std::string>("label"));
  for (const auto& [_, r] : ip_json({"route", "show"})) {
    const std::string gw = r.get<std::string>("gateway", "");
    // The kernel adds a route without a gateway for each connected network; leaving those out
    // keeps the list to routes the tests added.
    if (gw.empty()) continue;
    std::string dst = r.get<std::string>("dst");
    if (dst.find('/') == std::string::npos) dst += "/32";
    w.routes.push_back(dst + " via " + gw);
  }
  return w;
}

World seen_in_table() {
  World w;
  LiveTable t;
  EXPECT_TRUE(VktcpipView::live(&t));
  for (const LiveLink& l : t.links) {
    Seen s;
    // Six pairs and five colons make 17 characters, plus the terminator.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", l.mac[0], l.mac[1], l.mac[2], l.mac[3], l.mac[4],
                  l.mac[5]);
    s.mac = mac;
    s.mtu = l.mtu;
    s.up = (l.flags & IFF_UP) != 0;
    for (const LiveAddr& a : l.addrs)
      if (a.family == AF_INET) s.v4.push_back(a.addr + "/" + std::to_string(a.prefix) + " " + a.label);
    w.links[l.name] = s;
  }
  for (const LiveRoute& r : t.routes) {
    char dst[16], gw[16];
    inet_ntop(AF_INET, &r.dst, dst, sizeof dst);
    inet_ntop(AF_INET, &r.gateway, gw, sizeof gw);
    w.routes.push_back(std::string(dst) + "/" + std::to_string(r.prefix) + " via " + gw);
  }
  return w;
}

// The recorded table standing for the namespace the other run builds.
const char* kSeed =
    "link lo index=1 mtu=65536 mac=00:00:00:00:00:00 type=772 flags=0x49\n"
    "link d0 index=2 mtu=1500 mac=52:54:00:12:34:56 type=1 flags=0x1002\n"
    "link d0.100 index=3 mtu=1500 mac=52:54:00:12:34:56 type=1 flags=0x1002 kind=vlan parent=d0 vlan=100\n"
    "link br0 index=4 mtu=1500 mac=52:54:00:aa:bb:cc type=1 flags=0x1002 kind=bridge\n"
    "addr lo 127.0.0.1/8\n";

// The result is in network byte order, as inet_pton writes it and the route calls take it. The
// parse is not checked, so pass valid dotted quads.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A null pointer gives "-", which is how the missing broadcast address of lo appears in the
// expected lists. Whatever is not AF_INET is read as IPv6, so pass no other family.
std::string sa_text(const sockaddr* sa) {
  if (sa == nullptr) return "-";
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// One device of a live query: its IPv4 addresses as "label addr mask brd".
std::map<std::string, std::vector<std::string>> ifinfo(int family, int aliases) {
  std::map<std::string, std::vector<std::string>> out;
  vktcpip_ifi_list list;
  EXPECT_EQ(vktcpip_get_ifinfo(&list, family, aliases), 0);
  unsigned n = 0;
  // n counts the nodes walked, so that the chain and the list's own nelem can be compared
  // afterwards.
  for (const vktcpip_ifi* i = list.first; i != nullptr; i = i->next, ++n) {
    auto& v = out[i->ifi_name];
    for (const vktcpip_ifi_addr* a = i->ifi_addrs.first; a != nullptr; a = a->next)
      if (a->ifi_addr->sa_family == AF_INET)
        v.push_back(std::string(a->ifi_label) + " " + sa_text(a->ifi_addr) + " " + sa_text(a->ifi_netmask) + " " +
                    sa_text(a->ifi_ifu.ifi_brdaddr));
  }
  EXPECT_EQ(n, list.nelem);
  // The texts were copied into out before this point, since the nodes go away here; the call must
  // also reset first to null.
  vktcpip_free_ifinfo(&list);
  EXPECT_EQ(list.first, nullptr);
  return out;
}

// Runs each test on both systems. The recorded run just seeds the table; the namespace run moves
// the thread into a new namespace, builds the same devices with ip and then switches the library
// over. Tests observe through seen() and consult has_vlan_ before relying on d0.100.
class LiveOps : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::recorded) {
      VktcpipView::seed_live(kSeed);
      has_vlan_ = true;
      return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "namespace mode needs root (as CI runs it); skipped";
    const std::string why = standin_own_network();
    if (!why.empty()) GTEST_SKIP() << "no network namespace of our own: " << why;
    // A dummy device where the kernel has the module, else one end of a
    // veth pair (its peer up, so the link has a carrier).
    if (run_tool({"ip", "link", "add", "d0", "type", "dummy"}) != 0) {
      ASSERT_EQ(run_tool({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"}), 0);
      ASSERT_EQ(run_tool({"ip", "link", "set", "d0p", "up"}), 0);
    }
    // The address d0 has in kSeed. It is set before the VLAN is added because a VLAN device takes
    // its parent's address when it is created.
    ASSERT_EQ(run_tool({"ip", "link", "set", "d0", "address", "52:54:00:12:34:56"}), 0);
    has_vlan_ = run_tool({"ip", "link", "add", "link", "d0", "name", "d0.100", "type", "vlan", "id", "100"}) == 0;
    if (!has_vlan_) std::fprintf(stderr, "the 8021q module cannot be loaded here: the VLAN steps are skipped\n");
    ASSERT_EQ(run_tool({"ip", "link", "add", "br0", "type", "bridge"}), 0);
    // Comes after standin_own_network, because the library accepts only the namespace the calling
    // thread is in at that moment, and not the one the process started in.
    ASSERT_EQ(vktcpip_live_use_namespace(vktcpip_thread_netns()), 0);
  }
  // The library's mode is shared by the whole process and outlives the fixture. gtest also runs
  // TearDown after a skipped SetUp, so the next test starts in recorded mode either way.
  void TearDown() override { vktcpip_live_use_recorded(); }

  World seen() const { return GetParam() == Mode::netns ? seen_in_kernel() : seen_in_table(); }

  TestRoot root_;
  bool has_vlan_ = false;
};

TEST_P(LiveOps, HardwareAddressStateAndVlan) {
  if (has_vlan_) {
    char parent[16];
    int id = -1;
    ASSERT_EQ(vktcpip_get_vlan_info("d0.100", parent, &id), 0);
    EXPECT_STREQ(parent, "d0");
    EXPECT_EQ(id, 100);
  }
  char parent[16];
  int id = 0;
  EXPECT_NE(vktcpip_get_vlan_info("d0", parent, &id), 0);
  EXPECT_NE(vktcpip_get_vlan_info("br0", parent, &id), 0);

  const unsigned char mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  ASSERT_EQ(vktcpip_set_hwaddr("d0", mac), 0);
  unsigned char back[6] = {};
  ASSERT_EQ(vktcpip_get_hwaddr("d0", back), 0);
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
  EXPECT_EQ(seen().links["d0"].mac, "02:00:5e:10:20:30");
  // The lowest bit of the first octet marks a group address: 0x01 has it set and is refused, 0x02
  // in mac above has it clear. The second look at d0 shows that the refusal left the old address
  // in place.
  const unsigned char multicast[6] = {0x01, 0, 0x5e, 0, 0, 1};
  EXPECT_NE(vktcpip_set_hwaddr("d0", multicast), 0);
  EXPECT_EQ(seen().links["d0"].mac, "02:00:5e:10:20:30");

  ASSERT_EQ(vktcpip_set_ifup("d0", 1), 0);
  EXPECT_TRUE(seen().links["d0"].up);
  ASSERT_EQ(vktcpip_set_ifup("d0", 0), 0);
  EXPECT_FALSE(seen().links["d0"].up);

  // The configured-interface views: bridges apart, loopback left out.
  vk_tcpip_spec spec{nullptr, 0};
  ASSERT_EQ(vktcpip_get_interfaces(&spec), 0);
  std::vector<std::string> names;
  for (vku32 i = 0; i < spec.n_interf; ++i) names.push_back(spec.interf[i].name);
  EXPECT_NE(std::find(names.begin(), names.end(), "d0"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "lo"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "br0"), names.end());
  // Not a fixed number, because the devices differ between runs: d0.100 may be missing, and the
  // veth fallback adds d0p. The bridge is appended to the same spec, so it lands at index before.
  const vku32 before = spec.n_interf;
  ASSERT_EQ(vktcpip_get_bridge_interfaces(&spec), 0);
  ASSERT_EQ(spec.n_interf, before + 1);
  EXPECT_STREQ(spec.interf[before].name, "br0");
  ASSERT_EQ(vktcpip_get_bridge_interfaces(&spec), 0);  // named already: not twice
  EXPECT_EQ(spec.n_interf, before + 1);
  vk_tcpip_spec_free(&spec);
}

TEST_P(LiveOps, AddressesMasksAndAliases) {
  ASSERT_EQ(vktcpip_set_ifup("d0", 1), 0);
  // The address has to come before the mask: setting it brings in the mask of its class, /8 for a
  // first octet below 128, and the next call narrows that to /24.
  ASSERT_EQ(vktcpip_set_addr4("d0", "10.0.0.1"), 0);
  EXPECT_EQ(seen().links["d0"].v4, std::vector<std::string>{"10.0.0.1/8 d0"});  // the mask of its class
  ASSERT_EQ(vktcpip_set_netmask4("d0", "255.255.255.0"), 0);
  // d0:1 is a label for a second address on d0, not a device of its own, so both addresses are
  // seen under d0.
  ASSERT_EQ(vktcpip_set_addr4("d0:1", "192.168.7.1"), 0);
  ASSERT_EQ(vktcpip_set_netmask4("d0:1", "255.255.255.128"), 0);
  EXPECT_EQ(seen().links["d0"].v4, (std::vector<std::string>{"10.0.0.1/24 d0", "192.168.7.1/25 d0:1"}));
  EXPECT_NE(vktcpip_set_netmask4("d0", "255.0.255.0"), 0);
  EXPECT_NE(vktcpip_set_netmask4("d0:7", "255.255.255.0"), 0);  // no such alias
  EXPECT_NE(vktcpip_set_addr4("d0", "10.0.0.300"), 0);

  auto v4 = ifinfo(AF_INET, 0);
  EXPECT_EQ(v4.count("d0.100"), 0u);  // no IPv4 address: not in the IPv4 list
  EXPECT_EQ(v4["d0"], std::vector<std::string>{"d0 10.0.0.1 255.255.255.0 10.0.0.255"});
  EXPECT_EQ(v4["lo"], std::vector<std::string>{"lo 127.0.0.1 255.0.0.0 -"});
  v4 = ifinfo(AF_INET, 1);
  EXPECT_EQ(v4["d0"], (std::vector<std::string>{"d0 10.0.0.1 255.255.255.0 10.0.0.255",
                                                "d0:1 192.168.7.1 255.255.255.128 192.168.7.127"}));
  const auto all = ifinfo(0, 0);
  EXPECT_EQ(all.count("br0"), 1u);
  if (has_vlan_) {
    EXPECT_EQ(all.count("d0.100"), 1u);
  }

  vk_interface rec;
  ASSERT_EQ(vktcpip_load_tcpip_interface("d0", &rec), 0);
  EXPECT_STREQ(rec.ipv4, "10.0.0.1");
  EXPECT_STREQ(rec.ipv4_mask, "255.255.255.0");
  // The alias labelled d0:1 is loaded into slot 0, so on loading the slot is not the label's
  // number.
  EXPECT_STREQ(rec.aliases[0], "192.168.7.1");
  EXPECT_STREQ(rec.aliases_mask[0], "255.255.255.128");
  EXPECT_EQ(rec.flags & VKTCPIP_IF_UP, VKTCPIP_IF_UP);
  EXPECT_EQ(rec.mtu, 1500u);

  // Down on an alias label takes that alias away; clearing takes all.
  ASSERT_EQ(vktcpip_set_ifup("d0:1", 0), 0);
  EXPECT_EQ(seen().links["d0"].v4, std::vector<std::string>{"10.0.0.1/24 d0"});
  ASSERT_EQ(vktcpip_set_addr4("d0:2", "172.16.0.1"), 0);
  ASSERT_EQ(vktcpip_clear_ipv4("d0"), 0);
  EXPECT_TRUE(seen().links["d0"].v4.empty());
  // d0 is still up, but without an IPv4 address it drops out of the AF_INET list.
  EXPECT_EQ(ifinfo(AF_INET, 1).count("d0"), 0u);
}

TEST_P(LiveOps, HostRoutesThroughAGateway) {
  const uint32_t host = ip("198.51.100.7"), mask = ip("255.255.255.255"), gw = ip("10.0.0.254");
  ASSERT_EQ(vktcpip_set_ifup("d0", 1), 0);
  errno = 0;
  EXPECT_EQ(vktcpip_add_rt4(host, mask, gw, 0), VKTCPIP_ROUTE_REFUSED);  // no network holds the gateway yet
  EXPECT_EQ(errno, ENETUNREACH);

  ASSERT_EQ(vktcpip_set_addr4("d0", "10.0.0.1"), 0);
  ASSERT_EQ(vktcpip_set_netmask4("d0", "255.255.255.0"), 0);
  ASSERT_EQ(vktcpip_add_rt4(host, mask, gw, 0), 0);
  EXPECT_EQ(seen().routes, std::vector<std::string>{"198.51.100.7/32 via 10.0.0.254"});
  errno = 0;
  EXPECT_EQ(vktcpip_add_rt4(host, mask, gw, 0), VKTCPIP_ROUTE_REFUSED);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(vktcpip_add_rt4(ip("198.51.100.7"), ip("255.255.255.0"), gw, 0), INVALID_ARG);  // host bits set
  EXPECT_EQ(vktcpip_add_rt4(host, ip("255.0.255.255"), gw, 0), INVALID_ARG);

  ASSERT_EQ(vktcpip_del_rt4(host, mask, gw), 0);
  EXPECT_TRUE(seen().routes.empty());
  errno = 0;
  EXPECT_EQ(vktcpip_del_rt4(host, mask, gw), VKTCPIP_ROUTE_REFUSED);
  EXPECT_EQ(errno, ESRCH);

  // A device going down takes the routes through it along.
  ASSERT_EQ(vktcpip_add_rt4(host, mask, gw, 0), 0);
  ASSERT_EQ(vktcpip_set_ifup("d0", 0), 0);
  EXPECT_TRUE(seen().routes.empty());
}

TEST_P(LiveOps, MemberRecordsApplied) {
  vk_interface mine{}, other{}, absent{};
  std::strcpy(mine.name, "d0");
  mine.id = 7;
  mine.flags = VKTCPIP_IF_UP;
  mine.mtu = 1400;
  const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(mine.mac_addr, mac, 6);
  std::strcpy(mine.ipv4, "10.1.0.1");
  std::strcpy(mine.ipv4_mask, "255.255.0.0");
  std::strcpy(mine.aliases[3], "10.2.0.1");
  std::strcpy(mine.aliases_mask[3], "255.255.255.0");
  other = mine;
  other.id = 8;
  std::strcpy(other.ipv4, "10.9.0.1");
  absent = mine;
  std::strcpy(absent.name, "eth9");
  std::vector<vk_interface> recs = {other, mine, absent};
  const vk_tcpip_spec spec{recs.data(), 3};
  ASSERT_EQ(vktcpip_set_spec_byid_cluster(&spec, 7, 1), 0);

  const Seen d0 = seen().links["d0"];
  // Slot 3 of the aliases becomes the label d0:3, and the masks become the lengths 16 and 24.
  EXPECT_EQ(d0.v4, (std::vector<std::string>{"10.1.0.1/16 d0", "10.2.0.1/24 d0:3"}));
  EXPECT_EQ(d0.mac, "02:11:22:33:44:55");
  EXPECT_EQ(d0.mtu, 1400u);
  EXPECT_TRUE(d0.up);
  EXPECT_EQ(seen().links.count("eth9"), 0u);

  // A record that cannot be applied says so: the caller then stores nothing.
  recs[1].mtu = 20;
  EXPECT_EQ(vktcpip_set_spec_byid_cluster(&spec, 7, 1), INVALID_ARG);
}

TEST_P(LiveOps, BadNamesAreRefused) {
  // The long name has 16 characters, one more than fits beside the terminator in an interface
  // name. nope0 is well formed but names no device; the last two lack the alias number or the
  // device.
  const char* const bad[] = {"", "a/b", "has space", "0123456789abcdef", "tab\t", "nl\n", "nope0", "d0:", ":1"};
  unsigned char mac[6];
  char parent[16];
  int id;
  vk_interface rec;
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vktcpip_get_hwaddr(name, mac), INVALID_ARG);
    EXPECT_EQ(vktcpip_set_ifup(name, 1), INVALID_ARG);
    EXPECT_EQ(vktcpip_set_addr4(name, "10.0.0.1"), INVALID_ARG);
    EXPECT_EQ(vktcpip_clear_ipv4(name), INVALID_ARG);
    EXPECT_NE(vktcpip_get_vlan_info(name, parent, &id), 0);
    EXPECT_EQ(vktcpip_load_tcpip_interface(name, &rec), INVALID_ARG);
  }
  EXPECT_EQ(vktcpip_get_hwaddr(nullptr, mac), INVALID_ARG);
  vktcpip_ifi_list list;
  EXPECT_EQ(vktcpip_get_ifinfo(&list, 10, 0), INVALID_ARG);
  EXPECT_EQ(vktcpip_get_ifinfo(&list, 0, 2), INVALID_ARG);
  // After a refusal the list is empty, so the caller has nothing to free.
  EXPECT_EQ(list.first, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothModes, LiveOps, ::testing::Values(Mode::recorded, Mode::netns),
                         [](const auto& info) { return info.param == Mode::recorded ? "Recorded" : "Namespace"; });

// Namespace mode acts only on a namespace the caller made: never on the one
// the process started in, and never for a thread outside it.
TEST(LiveMode, NamespaceModeOnlyInANamespaceOfOurOwn) {
  TestRoot root;
  const ino_t here = vktcpip_thread_netns();
  ASSERT_NE(here, 0u);
  // The two can differ when an earlier test in this process moved the thread into a namespace of
  // its own; the check would then not apply.
  if (here == vktcpip_process_netns()) {
    EXPECT_EQ(vktcpip_live_use_namespace(here), INVALID_ARG);  // where the process started
  }
  EXPECT_EQ(vktcpip_live_use_namespace(here + 1), INVALID_ARG);  // not this thread's
  // Still recorded: an empty root has no interfaces.
  vktcpip_ifi_list list;
  ASSERT_EQ(vktcpip_get_ifinfo(&list, 0, 1), 0);
  EXPECT_EQ(list.nelem, 0u);

  if (geteuid() != 0) GTEST_SKIP() << "the namespace half needs root (as CI runs it); skipped";
  // Seeded before the switch, so that the last check can find d0 once recorded mode is back.
  VktcpipView::seed_live(kSeed);
  bool switched = false;
  // A thread enters a namespace for itself alone, so the helper switches while this thread stays
  // outside. The join ends the helper before switched is read, so the flag needs no lock.
  std::thread([&] {
    if (!standin_own_network().empty()) return;
    switched = vktcpip_live_use_namespace(vktcpip_thread_netns()) == 0;
  }).join();
  if (!switched) GTEST_SKIP() << "no network namespace of our own; skipped";
  // This thread is outside the namespace switched to: it may not act.
  unsigned char mac[6];
  // lo is present in the seeded table and in any network namespace, so the refusal comes from the
  // calling thread and not from an unknown name.
  EXPECT_EQ(vktcpip_get_hwaddr("lo", mac), INVALID_ARG);
  EXPECT_EQ(vktcpip_set_ifup("lo", 1), INVALID_ARG);
  vktcpip_live_use_recorded();
  // The seeded d0 answers again, so the time in namespace mode did not discard the recorded table.
  EXPECT_EQ(vktcpip_get_hwaddr("d0", mac), 0);
}

}  // namespace
