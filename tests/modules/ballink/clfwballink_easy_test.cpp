// Resolved balancing links: resolution against the entity table, interface
// data from real interfaces in a namespace of the test's own and lease
// files, the XML form and its stored file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/ballink/clfwballink.h"
#include "modules/modfixtures.h"
#include "records/filters/ballink_doc.h"
#include "standin/netns.h"
#include "store/vktcpip/vktcpipt.h"

namespace {

using namespace modfix;

// The result stays in network order, as the resolved links hold it. A text that does not parse
// fails the test and yields 0.
vku32 a4(const char* s) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
  return a.s_addr;
}

// The fixed numbers all differ from one another, so a value resolved into the wrong field shows up
// in the comparisons.
BalLink link(const char* name, const char* gw, const char* subnet, const char* c1, const char* c2 = "",
             const char* c3 = "", int enabled = 1) {
  BalLink l{};
  std::snprintf(l.lk_name, sizeof l.lk_name, "%s", name);
  std::snprintf(l.lk_gw, sizeof l.lk_gw, "%s", gw);
  std::snprintf(l.lk_subnet, sizeof l.lk_subnet, "%s", subnet);
  std::snprintf(l.lk_ip_check_1, sizeof l.lk_ip_check_1, "%s", c1);
  std::snprintf(l.lk_ip_check_2, sizeof l.lk_ip_check_2, "%s", c2);
  std::snprintf(l.lk_ip_check_3, sizeof l.lk_ip_check_3, "%s", c3);
  l.lk_enabled = static_cast<vki8>(enabled);
  l.lk_up = 1;
  l.lk_weight = 3;
  l.type = 2;
  l.lk_metric = 4;
  l.lk_port = 8080;
  return l;
}

// Owns a list handed out by the code under test and frees it at the end of the scope, also when an
// ASSERT leaves the test early. It starts out empty so that a failed call leaves nothing to free.
struct Easy {
  BalLinkEasy* v = nullptr;
  int n = 0;
  ~Easy() { clfwballink_free_easy(&v, &n); }
};

// Holds a host, a network and a service so that each field of a link can be given an entity of the
// wrong kind as well as an unknown name.
std::vector<Entity> base_ents() {
  return {host("gw1", "10.0.0.1"), network("lan1", "10.0.0.0", "255.255.255.0"), host("p1", "8.8.8.8"),
          host("p2", "1.1.1.1"),   network("net2", "172.16.0.0", "255.240.0.0"), service("svc", 6, 80, 80)};
}

class ResolveLinks : public KernelTest {};

TEST_F(ResolveLinks, HostGatewayLinkTakesEveryNumber) {
  save_table(base_ents());
  // The second check address is left empty and the third given: the gap must stay 0 in its own
  // place and p2 must not move up.
  const BalLink in[] = {link("off", "gw1", "", "p1", "", "", 0), link("wan1", "gw1", "lan1", "p1", "", "p2")};
  Easy e;
  ASSERT_EQ(link_2_easylink(&e.v, &e.n, in, 2), 0);
  ASSERT_EQ(e.n, 1);  // the disabled link takes no slot
  EXPECT_STREQ(e.v[0].lke_name, "wan1");
  EXPECT_EQ(e.v[0].lke_gw, a4("10.0.0.1"));
  EXPECT_EQ(e.v[0].lke_subnet_ip, a4("10.0.0.0"));
  EXPECT_EQ(e.v[0].lke_subnet_mask, a4("255.255.255.0"));
  EXPECT_EQ(e.v[0].lke_ip_check_1, a4("8.8.8.8"));
  EXPECT_EQ(e.v[0].lke_ip_check_2, 0u);
  EXPECT_EQ(e.v[0].lke_ip_check_3, a4("1.1.1.1"));
  EXPECT_EQ(e.v[0].lke_weight, 3);
  EXPECT_EQ(e.v[0].type, 2);
  EXPECT_EQ(e.v[0].lke_metric, 4);
  EXPECT_EQ(e.v[0].lke_port, 8080);
  EXPECT_EQ(e.v[0].lke_up, 1);

  // The second link names a gateway that does not exist, yet the result is 0: disabled links are
  // passed over before their names are looked up.
  const BalLink off[] = {link("a", "gw1", "", "p1", "", "", 0), link("b", "nothing", "", "p1", "", "", 0)};
  Easy none;
  EXPECT_EQ(link_2_easylink(&none.v, &none.n, off, 2), 0);
  EXPECT_EQ(none.v, nullptr);
  EXPECT_EQ(none.n, 0);
}

TEST_F(ResolveLinks, EachBadNameEndsTheConversionWithItsCode) {
  save_table(base_ents());
  // Each field has one code for a name not found and the next for an entity of the wrong kind: -10
  // and -11 for the gateway, -13 and -14 for the subnet, then pairs from -16 to -21 for the three
  // checks. An empty first check counts as not found, while the subnet and the other checks may be
  // empty.
  struct Case {
    BalLink l;
    int rc;
  } cases[] = {
      {link("x", "nothing", "", "p1"), -10},
      {link("x", "lan1", "", "p1"), -11},
      {link("x", "svc", "", "p1"), -11},
      {link("x", "gw1", "nothing", "p1"), -13},
      {link("x", "gw1", "p2", "p1"), -14},
      {link("x", "gw1", "", ""), -16},
      {link("x", "gw1", "", "nothing"), -16},
      {link("x", "gw1", "", "lan1"), -17},
      {link("x", "gw1", "", "p1", "nothing"), -18},
      {link("x", "gw1", "", "p1", "net2"), -19},
      {link("x", "gw1", "", "p1", "", "nothing"), -20},
      {link("x", "gw1", "", "p1", "", "net2"), -21},
  };
  for (const Case& c : cases) {
    // A good link before the bad one: nothing of the conversion is handed out.
    const BalLink in[] = {link("good", "gw1", "", "p1"), c.l};
    // Declared inside the loop so that every case starts from an empty list.
    Easy e;
    EXPECT_EQ(link_2_easylink(&e.v, &e.n, in, 2), c.rc) << c.l.lk_gw << "/" << c.l.lk_subnet;
    EXPECT_EQ(e.v, nullptr);
    EXPECT_EQ(e.n, 0);
  }
}

TEST(LeaseLines, RouterOfEachLineAndTheLastLineWins) {
  // A line is taken when it has the leading spaces, the keyword and a ';'. What stands between
  // them need not be an address: such a line is still taken and gives 0.
  struct Case {
    const char* line;
    bool taken;
    const char* gw;
  } cases[] = {
      {"  option routers 10.0.0.1;", true, "10.0.0.1"},
      {"  option routers 10.0.0.1, 10.0.0.2;", true, "10.0.0.1"},
      {"  option routers    192.168.7.254  ;", true, "192.168.7.254"},
      {"  option routers 10.0.0.1", false, "0.0.0.0"},
      {"  option routers not-an-address;", true, "0.0.0.0"},
      {"  option routers;", true, "0.0.0.0"},
      {"option routers 10.0.0.1;", false, "0.0.0.0"},
      {"  option subnet-mask 255.255.255.0;", false, "0.0.0.0"},
      {"", false, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    vku32 gw = 0;
    EXPECT_EQ(clfwballink_lease_router(c.line, std::strlen(c.line), &gw), c.taken) << c.line;
    // For a line that is not taken, the value left in gw is not checked.
    if (c.taken) {
      EXPECT_EQ(gw, a4(c.gw)) << c.line;
    }
  }
  // Only the first 127 characters of a line count: a ';' past them does not.
  const std::string longline = "  option routers 10.0.0.1" + std::string(120, ' ') + ";";
  vku32 gw = 0;
  // The text has 25 characters and 120 spaces follow, so the ';' stands at offset 145, outside the
  // part that is read.
  EXPECT_FALSE(clfwballink_lease_router(longline.data(), longline.size(), &gw));

  // Two leases in one file, as a DHCP client appends them: the router of the later one is the
  // current gateway.
  const std::string lease =
      "lease {\n  interface \"d0\";\n  option routers 10.0.0.1;\n}\nlease {\n  option routers 10.0.0.9;\n"
      "  option domain-name-servers 8.8.8.8;\n}\n";
  EXPECT_EQ(clfwballink_lease_gateway(lease.data(), lease.size()), a4("10.0.0.9"));
  EXPECT_EQ(clfwballink_lease_gateway("", 0), 0u);
}

TEST(EasyDoc, AddressesAsDecimalWordsAndMissingElementsTakeDefaults) {
  // Zeroed first because the whole struct is compared after the round trip, and snprintf leaves
  // the bytes behind the name's zero as they were.
  BalLinkEasy l{};
  std::snprintf(l.lke_name, sizeof l.lke_name, "wan1");
  l.lke_gw = a4("192.168.1.1");
  l.lke_subnet_ip = a4("255.255.255.255");
  l.lke_ip_check_1 = a4("8.8.8.8");
  l.lke_weight = -1;
  l.lke_up = 0;
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_ballink_easy(&text, &len, &l, 1), 0);
  const std::string doc(text, static_cast<size_t>(len));
  // The text comes from the XML library's allocator and must go back through its own free
  // function; doc keeps a copy.
  RecDoc::_xmlFree(text);
  // The address word is written as the host reads it: bytes 192, 168, 1, 1 are 0x0101A8C0 on a
  // little-endian machine, which is 16885952.
  EXPECT_NE(doc.find("<lke_gw>16885952</lke_gw>"), std::string::npos) << doc;
  // Address words are unsigned, so all ones must not turn into -1, while the weight keeps its
  // sign.
  EXPECT_NE(doc.find("<lke_subnet_ip>4294967295</lke_subnet_ip>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<lke_weight>-1</lke_weight>"), std::string::npos) << doc;
  Easy back;
  ASSERT_EQ(desempacota_ballink_easy(doc.data(), static_cast<int>(doc.size()), &back.v, &back.n), 0);
  ASSERT_EQ(back.n, 1);
  EXPECT_EQ(std::memcmp(&back.v[0], &l, sizeof l), 0);

  // The item lacks the first check address and the weight. Together with the tail it holds every
  // required element, and alone it must be refused.
  const std::string item = "<lke_name>w</lke_name><lke_subnet_ip>1</lke_subnet_ip><lke_gw>2</lke_gw>";
  const std::string tail = "<lke_ip_check_1>3</lke_ip_check_1><lke_weight>4</lke_weight>";
  const std::string sparse =
      "<data><ballink_easys><ballink_easy>" + item + tail + "</ballink_easy></ballink_easys></data>";
  Easy s;
  ASSERT_EQ(desempacota_ballink_easy(sparse.data(), static_cast<int>(sparse.size()), &s.v, &s.n), 0);
  ASSERT_EQ(s.n, 1);
  // The one default here that is not 0: a link without this element counts as up.
  EXPECT_EQ(s.v[0].lke_up, 1);
  EXPECT_EQ(s.v[0].lke_ip_check_2, 0u);
  EXPECT_EQ(s.v[0].lke_subnet_mask, 0u);
  EXPECT_EQ(s.v[0].lke_port, 0);
  // Without a required element the document does not read, and no list.
  const std::string bad = "<data><ballink_easys><ballink_easy>" + item + "</ballink_easy></ballink_easys></data>";
  Easy b;
  EXPECT_NE(desempacota_ballink_easy(bad.data(), static_cast<int>(bad.size()), &b.v, &b.n), 0);
  EXPECT_EQ(b.v, nullptr);

  // An empty list is no text; a list that disagrees with its count is refused.
  EXPECT_EQ(empacota_ballink_easy(&text, &len, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_ballink_easy(&text, &len, nullptr, 2), -2);
  EXPECT_EQ(empacota_ballink_easy(&text, &len, &l, 0), -2);
  EXPECT_EQ(empacota_ballink_easy(nullptr, &len, &l, 1), -2);
}

class EasyFile : public KernelTest {};

TEST_F(EasyFile, SavedListReadsBackWithTheRealToolsAndAnEmptyListRemovesIt) {
  save_table(base_ents());
  const BalLink named[] = {link("wan1", "gw1", "lan1", "p1")};
  Easy e;
  ASSERT_EQ(link_2_easylink(&e.v, &e.n, named, 1), 0);
  ASSERT_EQ(clfwballink_save_easy_conf_to_xml(e.v, e.n), 0);
  const std::string path = vk_root_path(kBalLinkEasyFile);
  EXPECT_EQ(mode_of(path), 0640u);
  // Lets gzip check the stored checksum and length, so the file is proven readable outside the
  // code that wrote it.
  EXPECT_EQ(run_tool({"gzip", "-t", path}), 0);
  // The container's 4-byte length first, then the document.
  std::string plain;
  ASSERT_EQ(run_tool({"zcat", path}, &plain), 0);
  ASSERT_GT(plain.size(), 4u);
  // The length prefix is not XML and would make xmllint reject the document.
  const std::string doc = plain.substr(4);
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, nullptr, &doc), 0);

  Easy back;
  ASSERT_EQ(clfwballink_load_easy_conf_with_update(&back.v, &back.n, 0), 0);
  ASSERT_EQ(back.n, 1);
  EXPECT_EQ(std::memcmp(&back.v[0], &e.v[0], sizeof(BalLinkEasy)), 0);

  ASSERT_EQ(clfwballink_save_easy_conf_to_xml(nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing a file that is already gone is no failure, so saving an empty list can be repeated.
  EXPECT_EQ(clfwballink_save_easy_conf_to_xml(nullptr, 0), 0);
  Easy none;
  // A missing file loads as an empty list with result 0, unlike a damaged one, which gives -7
  // below.
  EXPECT_EQ(clfwballink_load_easy_conf_with_update(&none.v, &none.n, 0), 0);
  EXPECT_EQ(none.n, 0);
  EXPECT_EQ(clfwballink_load_easy_conf_with_update(nullptr, &none.n, 0), -2);

  // Stored through the regular gzip writer, so the container is sound and the refusal can come
  // only from the unfinished document inside.
  const std::string broken = "<data><ballink_easys>";
  ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, broken.data(), static_cast<int>(broken.size())), 0);
  EXPECT_EQ(clfwballink_load_easy_conf_with_update(&none.v, &none.n, 0), -7);
}

// Real interfaces in a network namespace of the test's own.
class IfData : public KernelTest {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so the tests below can count on
    // the devices being there.
    if (geteuid() != 0) GTEST_SKIP() << "interfaces of our own need root (as CI runs it); skipped";
    const std::string why = standin_own_network();
    if (!why.empty()) GTEST_SKIP() << "no network namespace of our own: " << why;
    // Comes after the skips, once the process has its own network, so the devices added next do
    // not touch the machine's real interfaces.
    KernelTest::SetUp();
    ASSERT_TRUE(add_link("d0"));
    ASSERT_EQ(ip({"addr", "add", "10.1.2.3/24", "dev", "d0"}), 0);
    ASSERT_EQ(ip({"link", "set", "d0", "up"}), 0);
    // d1 gets an address but is left down on purpose; with DHCP set and a lease written, being
    // down is all that stands in its way.
    ASSERT_TRUE(add_link("d1"));
    ASSERT_EQ(ip({"addr", "add", "10.5.0.1/16", "dev", "d1"}), 0);
    ASSERT_TRUE(add_link("d2"));
    ASSERT_EQ(ip({"addr", "add", "10.6.0.1/16", "dev", "d2"}), 0);
    ASSERT_EQ(ip({"link", "set", "d2", "up"}), 0);
    // Creating a tun device may fail where the kernel offers none, so the result is remembered
    // instead of asserted.
    has_tun_ = ip({"tuntap", "add", "tun7", "mode", "tun"}) == 0;
    if (has_tun_) {
      ASSERT_EQ(ip({"addr", "add", "10.9.0.1", "peer", "10.9.0.2", "dev", "tun7"}), 0);
      ASSERT_EQ(ip({"link", "set", "tun7", "up"}), 0);
    } else {
      std::fprintf(stderr, "no tun device here: the point-to-point steps are skipped\n");
    }
    // d0 and d1 take their addresses by DHCP, d2 does not.
    vk_interface ifs[3] = {};
    const char* names[3] = {"d0", "d1", "d2"};
    for (int i = 0; i < 3; i++) {
      std::snprintf(ifs[i].name, sizeof ifs[i].name, "%s", names[i]);
      ifs[i].flags = i < 2 ? 4 : 0;
    }
    // Neither lo nor tun7 is listed. For lo that is the refusal under test, while the
    // point-to-point device must resolve without an entry.
    vk_tcpip_spec spec{ifs, 3};
    ASSERT_EQ(vktcpip_save_tcpip_specific(&spec), 0);
  }
  // A dummy device where the kernel has the module, else one end of a veth
  // pair (its peer up, so the link has a carrier).
  static bool add_link(const std::string& name) {
    if (ip({"link", "add", name, "type", "dummy"}) == 0) return true;
    // The peer takes the device's name with a "p" added, d0 and d0p, and must itself be created
    // and set up for the call to succeed.
    return ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) == 0 &&
           ip({"link", "set", name + "p", "up"}) == 0;
  }
  static int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run_tool(args);
  }
  void lease(const char* dev, const std::string& text) {
    const std::string dir = vk_root_path("/var/lib/dhclient");
    std::filesystem::create_directories(dir);
    // Opening truncates, so each call replaces the device's earlier leases. The stream is a
    // temporary that closes at the end of the statement, so the text is on disk before the next
    // call reads it.
    std::ofstream(dir + "/dhclient-" + dev + ".leases") << text;
  }
  bool has_tun_ = false;
};

TEST_F(IfData, EachInterfaceKindGivesItsNumbersOrItsCode) {
  vku32 ip_ = 0, mask = 0, gw = 0;
  EXPECT_EQ(clfwballink_get_if_data("d0", &ip_, &mask, &gw), -9);  // no lease yet
  lease("d0", "lease {\n  option routers 10.1.2.1;\n}\nlease {\n  option routers 10.1.2.254;\n}\n");
  ASSERT_EQ(clfwballink_get_if_data("d0", &ip_, &mask, &gw), 0);
  EXPECT_EQ(ip_, a4("10.1.2.3"));
  EXPECT_EQ(mask, a4("255.255.255.0"));
  EXPECT_EQ(gw, a4("10.1.2.254"));

  lease("d1", "  option routers 10.5.0.254;\n");
  // The lease just written would give a gateway, so -3 shows that the state of the interface
  // decides here.
  EXPECT_EQ(clfwballink_get_if_data("d1", &ip_, &mask, &gw), -3);  // down
  // d2 has no lease file either; the answer is -8 and not -9, so the DHCP setting is examined
  // before the lease.
  EXPECT_EQ(clfwballink_get_if_data("d2", &ip_, &mask, &gw), -8);  // not DHCP
  EXPECT_EQ(clfwballink_get_if_data("lo", &ip_, &mask, &gw), -7);  // not configured
  EXPECT_EQ(clfwballink_get_if_data("nosuch", &ip_, &mask, &gw), -2);
  lease("d0", "lease {\n  option domain-name \"x\";\n}\n");
  // The lease file exists but names no router, which has a code of its own, apart from the -9 for
  // having no file.
  EXPECT_EQ(clfwballink_get_if_data("d0", &ip_, &mask, &gw), -10);

  if (has_tun_) {
    // No lease file for it, and none needed.
    ASSERT_EQ(clfwballink_get_if_data("tun7", &ip_, &mask, &gw), 0);
    EXPECT_EQ(ip_, a4("10.9.0.1"));
    // On a point-to-point device the peer's address serves as the gateway and the mask covers the
    // single address.
    EXPECT_EQ(mask, 0xffffffffu);
    EXPECT_EQ(gw, a4("10.9.0.2"));
  }
}

TEST_F(IfData, InterfaceLinksResolveAndRefresh) {
  lease("d0", "  option routers 10.1.2.1;\n");
  lease("d1", "  option routers 10.5.0.254;\n");
  std::vector<Entity> ents = base_ents();
  ents.push_back(iface("if0", "d0"));
  ents.push_back(iface("if1", "d1"));
  save_table(ents);
  const BalLink in[] = {link("up", "if0", "", "p1"), link("down", "if1", "", "p1")};
  Easy e;
  ASSERT_EQ(link_2_easylink(&e.v, &e.n, in, 2), 0);
  ASSERT_EQ(e.n, 1);  // the link through the interface that is down is left out
  EXPECT_EQ(e.v[0].lke_subnet_ip, a4("10.1.2.0"));
  EXPECT_EQ(e.v[0].lke_subnet_mask, a4("255.255.255.0"));
  EXPECT_EQ(e.v[0].lke_gw, a4("10.1.2.1"));

  const BalLink with_subnet[] = {link("up", "if0", "lan1", "p1")};
  Easy r;
  // A gateway that is an interface brings its own subnet, so naming one as well is refused.
  EXPECT_EQ(link_2_easylink(&r.v, &r.n, with_subnet, 1), -12);

  // A stored list refreshed: the interface that is down gives all ones, the
  // host link takes its gateway's new address.
  BalLinkEasy stored[3] = {};
  // The stored order differs from the named links, which begin with "up", so entries have to be
  // paired by name and not by position.
  std::snprintf(stored[0].lke_name, 64, "down");
  std::snprintf(stored[1].lke_name, 64, "up");
  std::snprintf(stored[2].lke_name, 64, "byhost");
  BalLink named[] = {in[0], in[1], link("byhost", "gw1", "lan1", "p1")};
  stored[2].lke_weight = 9;
  BalLinkConf blc{named, stored, 3, 3};
  ASSERT_EQ(clfwballink_refresh_conf(&blc), 0);
  // In a refresh a link that is down keeps its entry and is marked with all ones, whereas the
  // conversion above leaves it out.
  EXPECT_EQ(stored[0].lke_subnet_ip, 0xffffffffu);
  EXPECT_EQ(stored[0].lke_subnet_mask, 0xffffffffu);
  EXPECT_EQ(stored[0].lke_gw, 0xffffffffu);
  EXPECT_EQ(stored[1].lke_gw, a4("10.1.2.1"));
  EXPECT_EQ(stored[2].lke_gw, a4("10.0.0.1"));
  EXPECT_EQ(stored[2].lke_subnet_mask, a4("255.255.255.0"));
  // The named link has weight 3, so the 9 shows that a refresh leaves the stored weight alone; the
  // type below did come from the named link, as it was 0 before.
  EXPECT_EQ(stored[2].lke_weight, 9);  // not touched
  EXPECT_EQ(stored[2].type, 2);

  // A stored entry whose name matches none of the three named links makes the refresh fail with
  // -1.
  BalLinkEasy unknown{};
  std::snprintf(unknown.lke_name, 64, "gone");
  BalLinkConf bad{named, &unknown, 3, 1};
  EXPECT_EQ(clfwballink_refresh_conf(&bad), -1);
}

}  // namespace
