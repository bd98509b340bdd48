// Link balancing settings applied: the kernel's link table and its share
// masks as the kernel stand-in took them, the probe routes at the libvktcpip
// stand-in, the link monitor's signals, the stored files and their rollback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libvktcpip/vktcpipview.h"
#include "modules/ballink/clfwballink.h"
#include "modules/modfixtures.h"
#include "records/libera.h"
#include "support/daemon_recorder.h"

namespace {

using namespace modfix;

BalLink link(const char* name, const char* gw, const char* c1, const char* c2 = "", const char* c3 = "",
             int enabled = 1, int type = 0, const char* subnet = "") {
  BalLink l{};
  std::snprintf(l.lk_name, sizeof l.lk_name, "%s", name);
  std::snprintf(l.lk_gw, sizeof l.lk_gw, "%s", gw);
  std::snprintf(l.lk_subnet, sizeof l.lk_subnet, "%s", subnet);
  std::snprintf(l.lk_ip_check_1, sizeof l.lk_ip_check_1, "%s", c1);
  std::snprintf(l.lk_ip_check_2, sizeof l.lk_ip_check_2, "%s", c2);
  std::snprintf(l.lk_ip_check_3, sizeof l.lk_ip_check_3, "%s", c3);
  l.lk_enabled = static_cast<vki8>(enabled);
  l.lk_up = 1;
  l.lk_weight = 1;
  l.type = static_cast<vki8>(type);
  return l;
}

// Policies as the reader hands them out, members in a linked list.
struct Policies {
  std::vector<group_policies> v;
  std::vector<std::vector<links_weights>> members;
  Policies(std::vector<std::pair<const char*, std::vector<std::pair<const char*, int>>>> specs) {
    members.reserve(specs.size());
    for (auto& [name, ms] : specs) {
      group_policies p{};
      std::snprintf(p.name, sizeof p.name, "%s", name);
      members.emplace_back(ms.size());
      auto& m = members.back();
      for (size_t i = 0; i < ms.size(); i++) {
        m[i].weight = ms[i].second;
        std::snprintf(m[i].link_name, sizeof m[i].link_name, "%s", ms[i].first);
        m[i].prev = i > 0 ? &m[i - 1] : nullptr;
        m[i].next = i + 1 < ms.size() ? &m[i + 1] : nullptr;
      }
      p.links.first = m.empty() ? nullptr : &m.front();
      p.links.last = m.empty() ? nullptr : &m.back();
      v.push_back(p);
    }
  }
};

std::vector<Entity> ents() {
  return {host("gw1", "10.0.0.1"),    host("gw2", "10.0.0.2"), network("lan", "10.0.0.0", "255.255.255.0"),
          host("p1", "8.8.8.8"),      host("p2", "1.1.1.1"),   host("near", "10.0.0.50"),
          host("far", "192.168.99.1")};
}

// What a record sent to table 35 says about its share: the policy, the
// weight, and the run of mask bits (first bit and count; -1 when the bits
// set do not form one run).
struct Share {
  std::string policy;
  vku32 peso;
  int first, bits;
  bool operator==(const Share&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Share& s) {
  return o << "{" << s.policy << " peso " << s.peso << " bits " << s.first << "+" << s.bits << "}";
}

Share share_of(const fw_ballink_envio& k) {
  Share s{std::string(k.policy, strnlen(k.policy, sizeof k.policy)), k.peso, -1, 0};
  int last = -2;
  bool run = true;
  for (int b = 0; b < 256; b++) {
    if ((k.resp_mask[b / 8] & (1u << (b % 8))) == 0) continue;
    if (s.first < 0) s.first = b;
    if (last >= 0 && b != last + 1) run = false;
    last = b;
    s.bits++;
  }
  if (!run) s.first = -1;
  return s;
}

class KernelLinks : public KernelTest {};

TEST_F(KernelLinks, EachLinkGetsItsRunOfTheMask) {
  save_table(ents());
  struct Case {
    const char* what;
    std::vector<BalLink> links;
    Policies pols;
    std::vector<Share> want;
  } cases[] = {
      {"two links of weight 1",
       {link("a", "gw1", "p1"), link("b", "gw2", "p1")},
       Policies({{"P", {{"a", 1}, {"b", 1}}}}),
       {{"P", 1, 0, 128}, {"P", 1, 128, 128}}},
      {"three links of weight 1, the remainder passing a half at the second",
       {link("a", "gw1", "p1"), link("b", "gw2", "p1"), link("c", "gw1", "p2")},
       Policies({{"P", {{"a", 1}, {"b", 1}, {"c", 1}}}}),
       {{"P", 1, 0, 85}, {"P", 1, 85, 86}, {"P", 1, 171, 85}}},
      {"a policy of total weight 0 still sends its links",
       {link("a", "gw1", "p1"), link("b", "gw2", "p1")},
       Policies({{"Z", {{"a", 0}, {"b", 0}}}}),
       {{"Z", 0, -1, 0}, {"Z", 0, -1, 0}}},
      {"a link in no policy goes last with weight 1 and no name",
       {link("lone", "gw1", "p1"), link("a", "gw2", "p1")},
       Policies({{"P", {{"a", 3}}}}),
       {{"P", 3, 0, 256}, {"", 1, -1, 0}}},
      {"a disabled member still counts in the total",
       {link("a", "gw1", "p1"), link("b", "gw2", "p1", "", "", 0)},
       Policies({{"P", {{"a", 1}, {"b", 1}}}}),
       {{"P", 1, 0, 128}}},
      {"weights share out by their ratio, members without a link included",
       {link("a", "gw1", "p1"), link("b", "gw2", "p1")},
       Policies({{"P", {{"a", 3}, {"ghost", 2}, {"b", 1}}}}),
       {{"P", 3, 0, 128}, {"P", 1, 128, 43}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel.clear_requests();
    FwblMaskState fresh;
    ASSERT_EQ(clfwballink_update_links_kernel_in(&fresh, c.pols.v.data(), static_cast<int>(c.pols.v.size()),
                                                 c.links.data(), static_cast<int>(c.links.size())),
              0);
    std::vector<Share> got;
    for (const fw_ballink_envio& k : sent<fw_ballink_envio>(kernel, 35)) got.push_back(share_of(k));
    EXPECT_EQ(got, c.want);
    // The table was flushed before the links went.
    EXPECT_FALSE(kernel.requests_of(FW_IOC_FLUSH, 35).empty());
  }
  // The probe hosts and the network travel with each link.
  kernel.clear_requests();
  std::vector<BalLink> one = {link("a", "gw1", "p1", "", "p2", 1, 2, "lan")};
  FwblMaskState fresh;
  ASSERT_EQ(clfwballink_update_links_kernel_in(&fresh, nullptr, 0, one.data(), 1), 0);
  const auto k = sent<fw_ballink_envio>(kernel, 35);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].ip_check[0], inet_addr("8.8.8.8"));
  EXPECT_EQ(k[0].ip_check[1], 0u);
  EXPECT_EQ(k[0].ip_check[2], inet_addr("1.1.1.1"));
  EXPECT_EQ(k[0].subnet_ip, inet_addr("10.0.0.0"));
  EXPECT_EQ(k[0].subnet_mask, inet_addr("255.255.255.0"));
  EXPECT_EQ(k[0].type, 2u);
  // A link that does not resolve sends nothing: the resolution's code less 100.
  std::vector<BalLink> bad = {link("a", "nothing", "p1")};
  EXPECT_EQ(clfwballink_update_links_kernel_in(&fresh, nullptr, 0, bad.data(), 1), -110);
}

TEST(MaskState, RemainderRunsOnAcrossPoliciesAndTheBitPositionStartsAgain) {
  FwblMaskState st;
  EXPECT_EQ(fwblmsk_get_mask_n_bits_in(&st, 1.0 / 3), 85);
  EXPECT_EQ(fwblmsk_get_mask_n_bits_in(&st, 1.0 / 3), 86);
  EXPECT_NEAR(st.remainder, -1.0 / 3, 1e-9);
  fw_ballink_envio k{};
  st.next_bit = 250;
  fwblmsk_set_mask_bits_in(&st, &k, 20);  // never past bit 255
  EXPECT_EQ(share_of(k), (Share{"", 0, 250, 6}));
  EXPECT_EQ(st.next_bit, 256);
  EXPECT_EQ(fwblmsk_calculate_one_pol_in(&st, nullptr, &k, 1), -2);
  EXPECT_EQ(fwblmsk_calculate_weight_percentage(-1, 3), -2);
  EXPECT_EQ(fwblmsk_calculate_weight_percentage(1, 0), 0);
  EXPECT_EQ(fwblmsk_calculate_weight_percentage(5, 3), 1);
}

// Link saves at the libvktcpip stand-in (recorded mode) and fwuplinkd's
// recorder, with fwledgerd for the change log.
class LinkSave : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    save_table(ents());
    VktcpipView::seed_live(
        "link lo index=1 mtu=65536 mac=00:00:00:00:00:00 type=772 flags=0x49\n"
        "link eth1 index=2 mtu=1500 mac=52:54:00:12:34:56 type=1 flags=0x1043\n"
        "addr lo 127.0.0.1/8\naddr eth1 10.0.0.9/24\n");
  }
  static std::set<std::string> routes() {
    LiveTable t;
    EXPECT_TRUE(VktcpipView::live(&t));
    std::set<std::string> out;
    for (const LiveRoute& r : t.routes) {
      char d[16], g[16];
      inet_ntop(AF_INET, &r.dst, d, sizeof d);
      inet_ntop(AF_INET, &r.gateway, g, sizeof g);
      out.insert(std::string(d) + "/" + std::to_string(r.prefix) + " via " + g);
    }
    return out;
  }
  static std::string bytes(const char* file) {
    std::ifstream in(vk_root_path(file), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int save(std::vector<BalLink> v, int opt) {
    return clfwballink_save_conf(v.data(), static_cast<int>(v.size()), opt, lock_num());
  }
};

TEST_F(LinkSave, ProbeRoutesFilesAndSignalsFollowEachSave) {
  DaemonRecorder uplinkd("fwuplinkd");
  // Second probe 0: routes for the first and third.  A probe inside the
  // link's network gets one only on a link whose type is not 0.
  ASSERT_EQ(save({link("wan1", "gw1", "p1", "", "p2", 1, 0, "lan"), link("wan2", "gw2", "near", "", "", 1, 1, "lan"),
                  link("wan3", "gw1", "near", "", "", 1, 0, "lan")},
                 0),
            0);
  EXPECT_EQ(routes(),
            (std::set<std::string>{"8.8.8.8/32 via 10.0.0.1", "1.1.1.1/32 via 10.0.0.1", "10.0.0.50/32 via 10.0.0.2"}));
  EXPECT_EQ(uplinkd.take(), (std::set<int>{SIGHUP}));
  EXPECT_TRUE(logged(CONFL_BALLINK));
  for (const char* f : {kBalLinkFile, kBalLinkEasyFile}) {
    EXPECT_EQ(run_tool({"gzip", "-t", vk_root_path(f)}), 0) << f;
    EXPECT_EQ(mode_of(vk_root_path(f)), 0640u) << f;
  }
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkBackup)));
  BalLinkEasy* easy = nullptr;
  int n = 0;
  ASSERT_EQ(clfwballink_load_easy_conf(&easy, &n), 0);
  EXPECT_EQ(n, 3);
  clfwballink_free_easy(&easy, &n);

  // A save that fails at the resolution puts both files back byte for byte
  // and reapplies them: the old routes stand again.
  const std::string named = bytes(kBalLinkFile), resolved = bytes(kBalLinkEasyFile);
  EXPECT_EQ(save({link("wan1", "gw1", "p2"), link("bad", "nothing", "p1")}, 0), -10 - 300);
  EXPECT_EQ(bytes(kBalLinkFile), named);
  EXPECT_EQ(bytes(kBalLinkEasyFile), resolved);
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkBackup)));
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkEasyBackup)));
  EXPECT_EQ(routes().size(), 3u);
  EXPECT_EQ(uplinkd.take(), (std::set<int>{SIGHUP}));  // from the reapplying refresh

  // Keep the files: the routes are still replaced and the monitor told.
  ASSERT_EQ(save({link("wan1", "gw2", "p2", "", "", 1, 0, "lan")}, BALLINK_KEEP_FILES), 0);
  EXPECT_EQ(routes(), (std::set<std::string>{"1.1.1.1/32 via 10.0.0.2"}));
  EXPECT_EQ(bytes(kBalLinkFile), named);
  EXPECT_EQ(uplinkd.take(), (std::set<int>{SIGHUP}));
  // Everything off but the removal of the old routes (those of the stored
  // resolved list).
  ASSERT_EQ(save({link("wan1", "gw2", "p2", "", "", 1, 0, "lan")}, 7), 0);
  EXPECT_EQ(routes(), (std::set<std::string>{"1.1.1.1/32 via 10.0.0.2"}));
  EXPECT_EQ(bytes(kBalLinkFile), named);
  EXPECT_TRUE(uplinkd.take().empty());
  EXPECT_EQ(save({}, 8), -1);
  EXPECT_EQ(save({}, -1), -1);

  // A gateway out of reach: the system refuses the route.
  errno = 0;
  EXPECT_EQ(save({link("wan1", "far", "p1", "", "", 1, 0, "lan")}, BALLINK_KEEP_FILES), -221);
  EXPECT_EQ(errno, ENETUNREACH);

  // No links: both files go.
  ASSERT_EQ(save({}, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkFile)));
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkEasyFile)));
}

TEST_F(LinkSave, AFirstSaveThatFailsLeavesNoFiles) {
  // An empty list saved where nothing was stored is no change to log.
  ASSERT_EQ(save({}, BALLINK_NO_SIGNAL), 0);
  EXPECT_FALSE(logged(CONFL_BALLINK));
  EXPECT_EQ(save({link("bad", "gw1", "lan")}, 0), -17 - 300);
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkFile)));
  EXPECT_FALSE(std::filesystem::exists(vk_root_path(kBalLinkEasyFile)));
}

TEST_F(LinkSave, PoliciesAndProbeTimersRoundTrip) {
  DaemonRecorder uplinkd("fwuplinkd");
  probe_parameters p{};
  ASSERT_EQ(clfwballink_load_probe_param(&p), 0);
  EXPECT_EQ(p.probing_interval, 5);
  EXPECT_EQ(p.deactivate_after, 3);
  EXPECT_EQ(p.activate_after, 3);
  EXPECT_EQ(p.rebalance_time, 5);
  const probe_parameters set{7, 2, 4, 9};
  ASSERT_EQ(clfwballink_save_probe_param(&set, lock_num()), 0);
  EXPECT_EQ(uplinkd.take(), (std::set<int>{SIGALRM}));
  EXPECT_TRUE(logged(CONFL_BALLINK_PROBE));
  EXPECT_EQ(run_tool({"gzip", "-t", vk_root_path(kBalProbeFile)}), 0);
  ASSERT_EQ(clfwballink_load_probe_param(&p), 0);
  EXPECT_EQ(std::memcmp(&p, &set, sizeof p), 0);

  group_policies* got = nullptr;
  int n = -1;
  ASSERT_EQ(clfwballink_load_policies(&got, &n), 0);
  EXPECT_EQ(n, 0);
  Policies pols({{"P", {{"a", 2}, {"b", 1}}}, {"Q", {{"b", 5}}}});
  ASSERT_EQ(clfwballink_save_policies(pols.v.data(), 2, lock_num()), 0);
  EXPECT_TRUE(logged(CONFL_BALLINK_POLICIES));
  ASSERT_EQ(clfwballink_load_policies(&got, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(got[1].name, "Q");
  ASSERT_NE(got[0].links.first, nullptr);
  ASSERT_NE(got[0].links.first->next, nullptr);
  EXPECT_STREQ(got[0].links.first->next->link_name, "b");
  EXPECT_EQ(got[0].links.first->weight, 2);
  libera_balpolicies(&got, &n);
}

}  // namespace
