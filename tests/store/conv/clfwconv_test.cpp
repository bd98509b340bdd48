// The NAT configuration: the rules as the kernel stand-in receives them, the
// stored files (checked with xmllint and byte for byte), the change log of
// the fwledgerd stand-in, the signals a recording child takes for fwxlatd,
// and the proxy-ARP entries of the translated addresses.
#include "store/conv/clfwconv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "convfix.h"
#include "runtime/sys/vkclock.h"
#include "store/cluster/clusterfix.h"
#include "store/cluster/fwneigh.h"
#include "store/profiles/profsupport.h"

// The rule specs name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace convfix;
using rulefix::group;
using rulefix::host;
using rulefix::network;
using rulefix::service;

fwneigh_addr arp_rec(const char* text) {
  fwneigh_addr r{};
  r.ip = ip(text);
  std::snprintf(r.dev, sizeof r.dev, "eth0");
  return r;
}

// Lays the raw records end to end with no header, the form that fwneigh_parse_table reads back in
// arp_ips. All are on eth0, so this table suits only tests that compare addresses.
std::string arp_bytes(const std::vector<const char*>& ips) {
  std::string s;
  for (const char* t : ips) {
    const fwneigh_addr r = arp_rec(t);
    s.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  return s;
}

// The set drops order and repeats, so a table holding one address twice compares equal to a table
// holding it once. A parse failure marks the test failed but does not stop it.
std::set<std::string> arp_ips(const std::string& bytes) {
  std::vector<fwneigh_addr> v;
  EXPECT_TRUE(fwneigh_parse_table(bytes.data(), bytes.size(), &v));
  std::set<std::string> out;
  for (const fwneigh_addr& r : v) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r.ip, t, sizeof t);
    out.insert(t);
  }
  return out;
}

// Fixture for the tests that need no real network. The virtual clock is reset both before and
// after each test so that time moved by one case does not carry into the next, and fwxlatd is
// watched so that signals() can report what it was sent.
class Conv : public proffix::StoreTest {
 protected:
  void SetUp() override {
    proffix::StoreTest::SetUp();
    watch({"fwxlatd"});
    vk_clock_reset();
    vk_clock_virtual_pauses(true);  // the clock stands still but where a test moves it
  }
  void TearDown() override {
    vk_clock_reset();
    proffix::StoreTest::TearDown();
  }
};

// The table every kernel test uses: sources, destinations, a group of two
// sources, a virtual host.
void save_nat_table() {
  // The group "two" names "gone", which has no entity here, so expanding it has to cope with a
  // missing member. The network d2 is 64 addresses wide, starting at 203.0.113.64.
  rulefix::save_table({host("d1", "203.0.113.1"), network("d2", "203.0.113.64", "255.255.255.192"),
                       host("s1", "198.51.100.1"), host("s2", "198.51.100.2"), host("s3", "198.51.100.3"),
                       group("two", {"s1", "s2", "gone"}), host("v1", "192.0.2.10")});
}

// Sends five rules in one save and follows them to nine kernel entries: 3 sources times 2
// destinations for the first, none for the disabled and ranged ones, 1 for the redirect and 2 for
// the balanced one.
TEST_F(Conv, RulesReachTheKernelNumberedPerDestination) {
  save_nat_table();
  store_params(false);
  vk_clock_advance(1000);
  // The version is twice the clock's seconds, hence even. It can be worked out before the save
  // because the clock stands still between here and there.
  const vku32 version = static_cast<vku32>(vk_time()) * 2;
  ConvSpec pairs{.type = 1,
                 .src = {group("two", {"s1", "s2", "gone"}), host("s3", "198.51.100.3")},
                 .dst = {host("d1", "203.0.113.1"), network("d2", "203.0.113.77", "255.255.255.192")},
                 .virt = host("v1", "192.0.2.10"),
                 .pesos = {2, 3, 4}};
  ConvSpec disabled{.type = 1, .src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}, .enabled = 0};
  // The second service spans two ports, 8080 to 8081, and there is no virtual host. The rule is
  // expected to add neither an entry nor a rule number.
  ConvSpec ranged{.type = 7,
                  .src = {host("s1", "198.51.100.1")},
                  .dst = {host("d1", "203.0.113.1")},
                  .services = {service("http", 0, 80, 80), service("alt", 0, 8080, 8081)}};
  // Here the second service is the single port 8080 and a virtual host is given, so the rule is
  // sent: port 80 is what it matches, 8080 what it translates to.
  ConvSpec redirect{.type = 7,
                    .src = {host("s1", "198.51.100.1")},
                    .dst = {host("d1", "203.0.113.1")},
                    .services = {service("http", 0, 80, 80), service("alt", 0, 8080, 8080)},
                    .virt = host("v1", "192.0.2.10")};
  ConvSpec balanced{.type = 5,
                    .src = {host("s1", "198.51.100.1"), host("s2", "198.51.100.2")},
                    .dst = {host("d1", "203.0.113.1")},
                    .pesos = {3, 1},
                    .alg_bal = 2,
                    .persist_t = 300};
  ConvRules rules({pairs, disabled, ranged, redirect, balanced});
  ASSERT_EQ(fw_grava_conv(rules.r, rules.n, 0, static_cast<int>(lock)), 0);

  const std::vector<regra_conv> e = nat_entries(kernel);
  ASSERT_EQ(e.size(), 6u + 1 + 2);
  // The number grows with each destination sent, not with each rule: 1 and 2 for the two
  // destinations of the first rule, 3 for the redirect, 4 for both sources of the balanced rule.
  // Rules that send nothing leave no gap.
  const vku32 numbers[] = {1, 1, 1, 2, 2, 2, 3, 4, 4};
  for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(e[i].n_regra, numbers[i]) << i;
  // Groups expanded in place (the missing member left out), destinations masked.
  EXPECT_EQ(rules.r[0].n_source_ents, 3);
  // Entries 0 to 2 are the sources s1, s2 and s3 towards d1, and entries 3 to 5 repeat them
  // towards d2.
  EXPECT_EQ(e[0].ip_origem, ip("198.51.100.1"));
  EXPECT_EQ(e[2].ip_origem, ip("198.51.100.3"));
  EXPECT_EQ(e[2].mask_origem, 0xFFFFFFFFu);
  // ip() gives network byte order, so these comparisons also check the byte order of what is sent.
  EXPECT_EQ(e[3].ip_destino, ip("203.0.113.64"));
  EXPECT_EQ(e[3].mask_destino, ip("255.255.255.192"));
  EXPECT_EQ(e[0].ip_virtual, ip("192.0.2.10"));
  EXPECT_EQ(e[0].mask_virtual, 0u);
  // The weights follow the expanded source list, not the caller's two items: s1 has 2, s2 has 3
  // and s3 has 4, which makes the total of 9.
  EXPECT_EQ(e[0].p_total, 9u);
  EXPECT_EQ(e[1].peso, 3u);
  EXPECT_EQ(e[2].ativa, 1u);
  // The port translation as the module knows it.
  EXPECT_EQ(e[6].tipo_conv, 4u);
  EXPECT_EQ(e[6].porta_virt, 8080);
  // Balancing: every source sent, the first alone active.
  EXPECT_EQ(e[7].tipo_conv, 5u);
  // The total is 3 + 1, over both sources, although only one of them starts active.
  EXPECT_EQ(e[7].p_total, 4u);
  EXPECT_EQ(e[7].ativa, 1u);
  EXPECT_EQ(e[8].ativa, 0u);
  EXPECT_EQ(e[8].peso, 1u);
  EXPECT_EQ(e[8].persist_t, 300u);
  EXPECT_EQ(e[8].alg_bal, 2u);
  // One port range in all, the redirect's.
  const std::vector<KernelEntry> ports = kernel.table(16);
  ASSERT_EQ(ports.size(), 1u);
  const portas_conv_envio pc = ports[0].as<portas_conv_envio>();
  EXPECT_EQ(pc.total, 1);
  EXPECT_EQ(pc.a_portas[0].lower, 80);
  EXPECT_EQ(pc.a_portas[0].upper, 80);
  EXPECT_EQ(pc.a_portas[0].protocolo, 6);

  // The flush and the version come before the first entry.
  const std::vector<KernelRequestSeen> seen = kernel.requests();
  // Gives the position of the first matching request, or the number of requests when there is
  // none. A negative table accepts any table, for requests where that header field is of no
  // interest.
  auto first = [&seen](unsigned long rq, int pred_table) {
    for (size_t i = 0; i < seen.size(); i++) {
      vku16 t = 0;
      // The record is plain bytes, so the field is copied out instead of being read through a cast
      // pointer that might be misaligned.
      std::memcpy(&t, seen[i].rq.record.data() + offsetof(tipo_cab_carga, tabela), sizeof t);
      if (seen[i].rq.request == rq && (pred_table < 0 || t == pred_table)) return i;
    }
    return seen.size();
  };
  // A missing flush gives the largest position and fails here. A missing version request fails on
  // the next line for the same reason, so the pair proves presence as well as order.
  EXPECT_LT(first(FW_IOC_FLUSH, 5), first(FW_IOC_PARAMETRO, -1));
  EXPECT_LT(first(FW_IOC_PARAMETRO, -1), first(FW_IOC_INCLUI, 5));
  auto par = kernel.parameter(27);
  ASSERT_TRUE(par.has_value());
  vku32 sent = 0;
  std::memcpy(&sent, par->data(), sizeof sent);
  EXPECT_EQ(sent, version);
  EXPECT_EQ(sent % 2, 0u);

  // The stored files, the change record, the monitor told.
  EXPECT_EQ(root.read(FW_CONV_VERSION_FILE), std::to_string(version) + "\n");
  struct stat st;
  ASSERT_EQ(stat((root / FW_CONV_VERSION_FILE).c_str(), &st), 0);
  // The version file is for its owner alone, while the rules file below is readable by its group
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((root / FW_CONV_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / FW_CONV_FILE}), 0);
  EXPECT_TRUE(proffix::logged(CONFL_NAT));
  // Exactly one SIGHUP is expected for the whole save, however many rules it holds.
  EXPECT_EQ(signals(), (proffix::Sigs{{"fwxlatd", {SIGHUP}}}));

  // The stored list reads back with its groups, as the caller handed it.
  Conv_rule_def* back = nullptr;
  int n = 0;
  ASSERT_EQ(fw_carrega_conv(&back, &n), 0);
  ASSERT_EQ(n, 5);
  // The caller's array now has three expanded sources in this rule, but the stored copy still has
  // two, the group and s3. Storing the expanded form would freeze the group's membership at the
  // time of the save.
  EXPECT_EQ(back[0].n_source_ents, 2);
  EXPECT_EQ(back[0].source_ents[0].type, ENT_GROUP);
  rec_release(&kConvDoc, back, n);
}

// A reload keeps the version of the last save, so that the number stays the same while the rules
// do. Only when the file gives no number is a new one made and written.
TEST_F(Conv, AReloadSendsTheStoredVersionOrMakesOne) {
  save_nat_table();
  store_params(false);
  vk_clock_advance(500);
  const vku32 fresh = static_cast<vku32>(vk_time()) * 2;
  // A leading blank or a missing newline still gives a number, as " 77" shows. Text that is no
  // number, an empty file and an absent file all fall back to the clock.
  struct Case {
    const char* file;  // null: none
    vku32 version;
    bool rewritten;
  } cases[] = {
      {"1234\n", 1234, false}, {" 77", 77, false}, {"junk\n", fresh, true}, {"", fresh, true}, {nullptr, fresh, true}};
  ConvRules rules({ConvSpec{.src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}}});
  for (const Case& c : cases) {
    const std::string label = c.file != nullptr ? c.file : "(none)";
    if (c.file != nullptr)
      root.write(FW_CONV_VERSION_FILE, c.file, 0600);
    else
      std::remove((root / FW_CONV_VERSION_FILE).c_str());
    // The array is reused for every case, which works because its one source and one destination
    // are plain hosts that expansion leaves as they are.
    ASSERT_EQ(fw_grava_conv(rules.r, rules.n, 1, 0), 0) << label;
    vku32 sent = 0;
    // The optional is read without a check, so this leans on the assertion above that the reload
    // succeeded and sent its version.
    std::memcpy(&sent, kernel.parameter(27)->data(), sizeof sent);
    EXPECT_EQ(sent, c.version) << label;
    if (c.rewritten) {
      EXPECT_EQ(root.read(FW_CONV_VERSION_FILE), std::to_string(fresh) + "\n") << label;
    }
    // The same entries again: the table was flushed first.
    EXPECT_EQ(nat_entries(kernel).size(), 1u) << label;
  }
  // Only a save stores rules, records the change and tells the monitor.
  EXPECT_FALSE(std::filesystem::exists(root / FW_CONV_FILE));
  EXPECT_FALSE(proffix::logged(CONFL_NAT));
  EXPECT_TRUE(signals().empty());
}

TEST_F(Conv, ARefreshSavesTheStoredRulesAgainWithoutAChangeRecord) {
  save_nat_table();
  store_params(false);
  ConvRules rules({ConvSpec{.src = {group("two", {"s1", "s2"})}, .dst = {host("d1", "203.0.113.1")}}});
  // Writes the file directly, with no signal and no change record, so whatever is seen below comes
  // from the refresh alone.
  store_rules(rules);
  const std::string stored = root.read(FW_CONV_FILE);
  ASSERT_EQ(fw_refresh_conv(), 0);
  // The group of two sources is expanded for the kernel, giving two entries towards d1.
  EXPECT_EQ(nat_entries(kernel).size(), 2u);
  EXPECT_EQ(root.read(FW_CONV_FILE), stored);  // stored with its group, not expanded
  EXPECT_FALSE(proffix::logged(CONFL_NAT));
  EXPECT_EQ(signals(), (proffix::Sigs{{"fwxlatd", {SIGHUP}}}));

  // The outer element is never closed, so this is not well-formed XML and the rules cannot be
  // loaded.
  root.write(FW_CONV_FILE, "<convRules><n_convRule>1</n_convRule>", 0640);
  // Load errors are expected strictly between -200 and -100, which keeps them apart from the small
  // positive codes of a failed save. The damaged file must be left untouched, not replaced by an
  // empty list.
  EXPECT_LT(fw_refresh_conv(), -100);
  EXPECT_GT(fw_refresh_conv(), -200);
  EXPECT_EQ(root.read(FW_CONV_FILE), "<convRules><n_convRule>1</n_convRule>");
}

TEST_F(Conv, RefusalsAndUntranslatableRules) {
  save_nat_table();
  store_params(false);
  ConvRules good({ConvSpec{.src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}}});
  // An EIO on the flush, on the version and on the entry itself must each end the reload with 1.
  // None of them may be passed over, or the kernel would hold a table that does not match its
  // version.
  kernel.fail(FW_IOC_FLUSH, 5, EIO);
  EXPECT_EQ(fw_grava_conv(good.r, good.n, 1, 0), 1);
  kernel.fail(FW_IOC_PARAMETRO, -1, EIO);
  EXPECT_EQ(fw_grava_conv(good.r, good.n, 1, 0), 1);
  kernel.fail(FW_IOC_INCLUI, 5, EIO);
  EXPECT_EQ(fw_grava_conv(good.r, good.n, 1, 0), 1);

  // A virtual entity or a balancing target that is no address.
  vku32 counter = 1;
  ConvRules bad(
      {ConvSpec{
           .src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}, .virt = service("http", 0, 80, 80)},
       ConvSpec{.type = 5,
                .src = {host("s1", "198.51.100.1")},
                .dst = {host("d1", "203.0.113.1")},
                .targets = {{"http", "link1"}}}});
  // The table holds only the service "http", so the second rule's target is found by name but has
  // no address to translate to.
  const Entity tbl[] = {service("http", 0, 80, 80)};
  // Drops the requests of the reloads above, so that the empty check below speaks only of the two
  // expansions.
  kernel.clear_requests();
  EXPECT_EQ(fw_expande_rule_conv(tbl, 1, &bad.r[0], &counter), 2);
  EXPECT_EQ(fw_expande_rule_conv(tbl, 1, &bad.r[1], &counter), 2);
  EXPECT_TRUE(kernel.requests().empty());
  // A refused rule must not use up a number, or the rules after it would be numbered with a gap.
  EXPECT_EQ(counter, 1u);
}

// Covers the four outcomes of a balancing target: an interface, a network, a host and a name that
// is not in the table.
TEST_F(Conv, TargetsBecomeLinksWithThePolicy) {
  const Entity tbl[] = {iface_ent("out", "eth1"), network("pool", "192.0.2.128", "255.255.255.248"),
                        host("t1", "192.0.2.200")};
  ConvRules rules({ConvSpec{.type = 5,
                            .src = {host("s1", "198.51.100.1")},
                            .dst = {host("d1", "203.0.113.1")},
                            .virt = iface_ent("out", "eth1"),
                            .targets = {{"out", "a"}, {"pool", "b"}, {"t1", "c"}, {"missing", "d"}},
                            .policy = "round"}});
  vku32 counter = 1;
  ASSERT_EQ(fw_expande_rule_conv(tbl, 3, &rules.r[0], &counter), 0);
  const std::vector<regra_conv> e = nat_entries(kernel);
  ASSERT_EQ(e.size(), 1u);
  // An interface has no fixed address, so address and mask are sent as all ones and the device
  // name says which interface is meant.
  EXPECT_EQ(e[0].ip_virtual, 0xFFFFFFFFu);
  EXPECT_EQ(e[0].mask_virtual, 0xFFFFFFFFu);
  EXPECT_STREQ(e[0].if_virtual.if_name, "eth1");
  const std::vector<KernelEntry> links = kernel.table(36);
  ASSERT_EQ(links.size(), 1u);
  const ip_virts_conv_envio iv = links[0].as<ip_virts_conv_envio>();
  // The missing target is counted too. It keeps its place with address 0, so the targets before
  // and after it stay at the positions the rule gives them.
  EXPECT_EQ(iv.total, 4);
  EXPECT_STREQ(iv.policy, "round");
  EXPECT_EQ(iv.ip_virts[0], 0xFFFFFFFFu);
  EXPECT_STREQ(iv.if_virtual[0].if_name, "eth1");
  EXPECT_EQ(iv.ip_virts[1], ip("192.0.2.128"));
  // A network target carries its mask along with its address, here eight addresses starting at
  // 192.0.2.128.
  EXPECT_EQ(iv.mask_virts[1], ip("255.255.255.248"));
  EXPECT_EQ(iv.ip_virts[2], ip("192.0.2.200"));
  EXPECT_EQ(iv.ip_virts[3], 0u);
}

// The source count is an unsigned short. Two groups of 40000 make 80000, which would wrap to 14464
// if it were stored unchecked.
TEST_F(Conv, AListGrownPastSixteenBitsSendsNothing) {
  // Two groups of 40000 members each (all the same host) in one source list.
  std::vector<const char*> many(40000, "s1");
  std::vector<Entity> tbl = {group("g1", many), group("g2", many), host("s1", "198.51.100.1")};
  // The valid rule comes first on purpose: with nothing sent for it either, the sizes are proven
  // to be checked before the first request goes out.
  ConvRules rules({ConvSpec{.src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}},
                   ConvSpec{.src = {group("g1", many), group("g2", many)}, .dst = {host("d1", "203.0.113.1")}}});
  EXPECT_EQ(fw_expande_conjuntos_conv(rules.r, rules.n, tbl.data(), static_cast<int>(tbl.size())), 1);
  EXPECT_TRUE(kernel.requests().empty());
  EXPECT_EQ(rules.r[1].n_source_ents, 2);  // as it was
  // These entities belong to the local table and not to a ConvRules, so nothing else releases
  // their member lists.
  for (Entity& e : tbl) libera_entity_parts(&e);
}

// ---- the proxy-ARP table around a save

// A child process that holds the IPv4 proxy-ARP table until told to let go.
class ArpHolder {
 public:
  // Returns only after the child has reported whether it got the table, so a save started
  // afterwards cannot run ahead of the lock. If the fork fails, no writer is left on the pipe, the
  // read ends at once and held() stays false.
  ArpHolder() {
    if (pipe(go_) != 0 || pipe(ready_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(go_[1]);  // so that the parent's close is the end of the pipe
      char c = fw_init_arp() == 0 ? 'y' : 'n';
      if (write(ready_[1], &c, 1) != 1) _exit(2);
      // Blocks until the parent closes its end. End of file returns 0 and counts as the order to
      // let go; only a read error leaves early.
      if (read(go_[0], &c, 1) < 0) _exit(2);
      _exit(fw_discard_arp() == 0 ? 0 : 1);
    }
    close(go_[0]);
    // With the parent's copy closed, a child that dies before answering ends the read below
    // instead of leaving it waiting.
    close(ready_[1]);
    char c = 0;
    held_ = read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  // Closing the pipe tells the child to let go, and waiting for it makes sure the table is
  // released before the next statement of the test runs.
  ~ArpHolder() {
    close(go_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    close(ready_[0]);
  }
  bool held() const { return held_; }

 private:
  int go_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// Stands in for the writer of the rules file and fails before any text exists, so a save is
// stopped after it has taken the proxy-ARP table.
int failing_packer(char** text, int* len, const Conv_rule_def*, int) {
  *text = nullptr;
  *len = 0;
  return -1;
}

// Fails a save in two ways, once because another process holds the proxy-ARP table and once
// because the rules cannot be packed. After both, files, log, signals and kernel must be as they
// were.
TEST_F(Conv, AFailedSaveLeavesTheStoredRulesAndTheProxyArpTable) {
  save_nat_table();
  store_params(false);
  ConvRules old_rules({ConvSpec{
      .src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}, .virt = host("v1", "192.0.2.10")}});
  store_rules(old_rules);
  const std::string old_file = root.read(FW_CONV_FILE);
  const std::string arp = arp_bytes({"192.0.2.10", "192.0.2.99"});
  root.write(FWNEIGH_ARP_FILE, arp, 0600);
  root.write(FW_CONV_VERSION_FILE, "8\n", 0600);
  ConvRules fresh({ConvSpec{.src = {host("s2", "198.51.100.2")}, .dst = {host("d1", "203.0.113.1")}}});

  {
    // The braces limit the holder's life: it must be gone before the next save, which would
    // otherwise return 2 again instead of reaching the packer.
    ArpHolder other;
    ASSERT_TRUE(other.held());
    EXPECT_EQ(fw_grava_conv(fresh.r, fresh.n, 0, static_cast<int>(lock)), 2);
  }
  // The packer is shared by the whole process. The previous one is kept and put back at once,
  // since the last save of this test has to pack for real.
  const FwConvPacker real = fw_conv_set_packer(&failing_packer);
  EXPECT_EQ(fw_grava_conv(fresh.r, fresh.n, 0, static_cast<int>(lock)), 4);
  fw_conv_set_packer(real);
  EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), arp);
  EXPECT_EQ(root.read(FW_CONV_FILE), old_file);
  EXPECT_EQ(root.read(FW_CONV_VERSION_FILE), "8\n");
  EXPECT_FALSE(proffix::logged(CONFL_NAT));
  EXPECT_TRUE(signals().empty());
  EXPECT_TRUE(kernel.requests().empty());

  // The table is free again, and a save that succeeds drops the old rules' entry.
  ASSERT_EQ(fw_grava_conv(fresh.r, fresh.n, 0, static_cast<int>(lock)), 0);
  // The new rule has no virtual address and translation is off, so nothing is added. Only the
  // entry that no rule claims is left.
  EXPECT_EQ(arp_ips(root.read(FWNEIGH_ARP_FILE)), std::set<std::string>{"192.0.2.99"});
}

// Shows which addresses count as a rule's own: all of the network for type 9, the entity's address
// alone for type 1, the targets instead of the virtual entity for type 5, and none for type 0 or a
// disabled rule.
TEST_F(Conv, RemovalWalksEveryTranslatedAddress) {
  const Entity tbl[] = {iface_ent("out", "eth1"), host("t1", "10.9.0.1"),
                        network("tnet", "10.9.1.0", "255.255.255.254")};
  ConvRules rules({
      ConvSpec{.type = 9, .virt = network("top", "255.255.255.252", "255.255.255.252")},
      ConvSpec{.type = 1, .virt = network("net", "10.8.0.0", "255.255.255.0")},  // its own address only
      ConvSpec{.type = 0, .virt = host("zero", "10.7.0.1")},
      ConvSpec{.type = 1, .virt = host("off", "10.7.0.2"), .enabled = 0},
      ConvSpec{.type = 5, .virt = host("unused", "10.7.0.3"), .targets = {{"t1", ""}, {"tnet", ""}, {"out", ""}}},
  });
  const std::vector<const char*> gone = {"255.255.255.252", "255.255.255.253", "255.255.255.254", "255.255.255.255",
                                         "10.8.0.0",        "10.9.0.1",        "10.9.1.0",        "10.9.1.1"};
  // Each of these lies just outside what a rule covers: one past a network, or the virtual address
  // of a rule that must be skipped.
  const std::vector<const char*> kept = {"10.8.0.1", "10.7.0.1", "10.7.0.2", "10.7.0.3", "10.9.1.2"};
  std::vector<const char*> all = gone;
  all.insert(all.end(), kept.begin(), kept.end());
  root.write("/vekmar/config/firewall/.keep", "");
  root.write(FWNEIGH_ARP_FILE, arp_bytes(all), 0600);
  // Entries are changed in the opened table, and the file is compared only after the close that
  // writes them back.
  ASSERT_EQ(fw_init_arp(), 0);
  EXPECT_EQ(fwconv_remove_arps(rules.r, rules.n, tbl, 3), 0);
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_EQ(arp_ips(root.read(FWNEIGH_ARP_FILE)), std::set<std::string>(kept.begin(), kept.end()));
}

// Rules whose proxy-ARP walk would pass the bound, or whose translated
// address or mask cannot be read, are refused whole: nothing stored, sent,
// recorded or changed in the proxy-ARP table.  The bound is the setting
// file's, else 65536 addresses.
TEST_F(Conv, ProxyArpWalksPastTheBoundOrOverBadTextsAreRefused) {
  rulefix::save_table({host("s1", "198.51.100.1"), host("d1", "203.0.113.1"), network("wide", "10.0.0.0", "255.0.0.0"),
                       network("k1", "10.1.0.0", "255.255.252.0"), network("k2", "10.2.0.0", "255.255.252.0"),
                       network("badmask", "10.3.0.0", "255.255.255")});
  store_params(false);
  ConvRules old_rules({ConvSpec{.virt = host("v1", "192.0.2.10")}});
  store_rules(old_rules);
  const std::string old_file = root.read(FW_CONV_FILE);
  const std::string arp = arp_bytes({"192.0.2.10"});
  root.write(FWNEIGH_ARP_FILE, arp, 0600);
  root.write(FW_CONV_VERSION_FILE, "8\n", 0600);
  const std::string setting = FW_CONV_ARP_MAX_FILE;
  // Type 9 walks the whole network of its virtual entity, so the mask passed in decides how many
  // addresses the rule costs.
  auto nat9 = [](Entity v) {
    return ConvSpec{.type = 9, .src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}, .virt = v};
  };
  auto balanced = [](std::vector<std::pair<const char*, const char*>> targets) {
    return ConvSpec{
        .type = 5, .src = {host("s1", "198.51.100.1")}, .dst = {host("d1", "203.0.113.1")}, .targets = targets};
  };
  // The bound is inclusive: a /16 is exactly 65536 addresses and passes, a /15 is 131072 and does
  // not. The networks k1 and k2 have 1024 addresses each, so together they just fit 2048, and one
  // host more makes 2049. Spread over two rules, 1024 + 1025 is refused in the same way.
  struct Case {
    const char* what;
    const char* setting;  // null: no setting file
    std::vector<ConvSpec> rules;
    int rc;
  } cases[] = {
      {"a /16 is the default bound", nullptr, {nat9(network("n", "10.4.0.0", "255.255.0.0"))}, 0},
      {"a /15 passes it", nullptr, {nat9(network("n", "10.4.0.0", "255.254.0.0"))}, 5},
      {"0.0.0.0/0", nullptr, {nat9(network("n", "0.0.0.0", "0.0.0.0"))}, 5},
      {"a mask of three bytes", nullptr, {nat9(network("n", "10.4.0.0", "255.255.255"))}, 5},
      {"an address that is no address", nullptr, {nat9(network("n", "10.4.0.x", "255.255.255.0"))}, 5},
      {"a host that is no address", nullptr, {ConvSpec{.type = 1, .virt = host("h", "192.0.2.300")}}, 5},
      {"a balancing target of a /8", nullptr, {balanced({{"wide", ""}})}, 5},
      {"a target with a bad mask", nullptr, {balanced({{"badmask", ""}})}, 5},
      {"two targets within the setting", "2048\n", {balanced({{"k1", ""}, {"k2", ""}})}, 0},
      {"the same targets and one host more", "2048\n", {balanced({{"k1", ""}, {"k2", ""}, {"s1", ""}})}, 5},
      {"the bound counts every rule", "2048\n", {balanced({{"k1", ""}}), balanced({{"k2", ""}, {"d1", ""}})}, 5},
      {"a damaged setting gives the default", "lots\n", {nat9(network("n", "10.4.0.0", "255.255.0.0"))}, 0},
      {"a setting of 0 gives the default", "0", {nat9(network("n", "10.4.0.0", "255.255.0.0"))}, 0},
      {"a disabled rule is not walked",
       "1",
       {ConvSpec{.type = 9, .virt = network("n", "0.0.0.0", "0.0.0.0"), .enabled = 0}},
       0},
  };
  for (Case& c : cases) {
    // Removes the setting of the case before, so that a null setting really means the default.
    unlink((root / setting).c_str());
    if (c.setting != nullptr) root.write(setting, c.setting);
    kernel.clear_requests();
    // The specs are moved out of the case, which is why the loop variable is not const and why
    // c.rules is not used again.
    ConvRules rules(std::move(c.rules));
    ASSERT_EQ(fw_grava_conv(rules.r, rules.n, 0, static_cast<int>(lock)), c.rc) << c.what;
    if (c.rc == 0) {
      store_rules(old_rules);  // the next case starts from the same rules
      root.write(FWNEIGH_ARP_FILE, arp, 0600);
      root.write(FW_CONV_VERSION_FILE, "8\n", 0600);
      // Takes the signals of the accepted save off the record, otherwise the next refused case
      // would find them and fail its empty check.
      signals();
      continue;
    }
    EXPECT_EQ(root.read(FW_CONV_FILE), old_file) << c.what;
    EXPECT_EQ(root.read(FW_CONV_VERSION_FILE), "8\n") << c.what;
    EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), arp) << c.what;
    EXPECT_TRUE(kernel.requests().empty()) << c.what;
    EXPECT_TRUE(signals().empty()) << c.what;
    // A reload of the stored rules in another mode is refused as well.
    EXPECT_EQ(fw_grava_conv(rules.r, rules.n, 1, 0), 5) << c.what;
    EXPECT_TRUE(kernel.requests().empty()) << c.what;
  }

  // Stored by an older writer: the switch's refresh refuses them too, and
  // the entry calls leave the open table as it was.
  unlink((root / setting).c_str());
  // A /8 has 16777216 addresses, far past the default of 65536.
  ConvRules wide({nat9(network("n", "10.0.0.0", "255.0.0.0"))});
  store_rules(wide);
  EXPECT_EQ(fwconv_refresh_arps(1, 0), -6);
  EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), arp);
  ASSERT_EQ(fw_init_arp(), 0);
  // Adding and removing must refuse the rule before touching the first entry, since the table
  // stays open and is written by the close below.
  EXPECT_EQ(fwconv_acrescenta_arps(wide.r, wide.n, nullptr, 0), 1);
  EXPECT_EQ(fwconv_remove_arps(wide.r, wide.n, nullptr, 0), 1);
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_EQ(arp_ips(root.read(FWNEIGH_ARP_FILE)), std::set<std::string>{"192.0.2.10"});
}

// A source or destination whose address or mask cannot be read would go to
// the kernel as 0 (every address): the rule is refused before any entry.
TEST_F(Conv, UnreadableSidesSendNothing) {
  struct Case {
    const char* what;
    Entity src, dst;
  } cases[] = {
      {"source mask", network("s", "198.51.100.0", "255.255.255"), host("d1", "203.0.113.1")},
      {"destination address", host("s1", "198.51.100.1"), host("d", "203.0.113")},
  };
  for (const Case& c : cases) {
    // On each side a readable entity comes first. Sending pair by pair would already have passed
    // s1 and d0 to the kernel before reaching the bad one, so an empty request list proves that
    // the whole rule is read beforehand.
    ConvRules rules({ConvSpec{.src = {host("s1", "198.51.100.1"), c.src}, .dst = {host("d0", "203.0.113.9"), c.dst}}});
    vku32 counter = 1;
    kernel.clear_requests();
    EXPECT_EQ(fw_expande_rule_conv(nullptr, 0, &rules.r[0], &counter), 2) << c.what;
    EXPECT_TRUE(kernel.requests().empty()) << c.what;
    EXPECT_EQ(counter, 1u) << c.what;
  }
}

// ---- balancing timers and the usage check

TEST_F(Conv, BalancingTimersDefaultAndStoreAsTenLittleEndianBytes) {
  // No file exists yet, so the first read returns the defaults and also creates the file with
  // them.
  nat_bal_reg r{};
  ASSERT_EQ(fw_recebe_par_bal(&r), 0);
  EXPECT_EQ(std::vector<int>({r.time_ping, r.time_ping_timeout, r.time_ping_grace, r.time_http, r.time_http_timeout}),
            std::vector<int>({2, 8, 10, 5, 15}));
  // The explicit length of 10 is needed because the text holds zero bytes, at which a plain string
  // would stop.
  EXPECT_EQ(root.read(FW_CONV_BAL_FILE), std::string("\x02\0\x08\0\x0a\0\x05\0\x0f\0", 10));
  struct stat st;
  ASSERT_EQ(stat((root / FW_CONV_BAL_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The values show byte order and sign: 300 is 0x012c and is stored as 2c 01, -2 becomes fe ff,
  // and 0x1234 becomes 34 12.
  const nat_bal_reg mine{300, -2, 0x1234, 7, 9};
  ASSERT_EQ(fw_grava_par_bal(&mine, static_cast<int>(lock)), 0);
  EXPECT_EQ(root.read(FW_CONV_BAL_FILE), std::string("\x2c\x01\xfe\xff\x34\x12\x07\0\x09\0", 10));
  EXPECT_TRUE(proffix::logged(CONFL_CONV_1_N));
  // New timers are announced with SIGUSR1, where saved rules use SIGHUP.
  EXPECT_EQ(signals(), (proffix::Sigs{{"fwxlatd", {SIGUSR1}}}));
  ASSERT_EQ(fw_recebe_par_bal(&r), 0);
  EXPECT_EQ(std::memcmp(&r, &mine, sizeof r), 0);

  // A file of another size is replaced by the defaults.
  root.write(FW_CONV_BAL_FILE, std::string(11, '\x01'), 0640);
  ASSERT_EQ(fw_recebe_par_bal(&r), 0);
  EXPECT_EQ(r.time_http_timeout, 15);
  EXPECT_EQ(root.read(FW_CONV_BAL_FILE).size(), 10u);
}

TEST_F(Conv, UsageCheckFindsEveryNamedEntityButATypeZeroVirtual) {
  const Entity probe = host("virt", "192.0.2.10");
  EXPECT_EQ(fw_check_conv_ents(&probe), 0);  // no rules stored
  ConvRules rules({ConvSpec{.type = 1,
                            .src = {host("src", "198.51.100.1"), group("grp", {"member"})},
                            .dst = {host("dst", "203.0.113.1")},
                            .services = {service("svc", 0, 80, 80)},
                            .virt = host("virt", "192.0.2.10")},
                   ConvSpec{.type = 0, .virt = host("zero-virt", "192.0.2.11"), .targets = {{"target", ""}}}});
  store_rules(rules);
  struct Case {
    const char* name;
    int found;
  } cases[] = {{"virt", 1}, {"src", 1},       {"dst", 1},    {"svc", 1},   {"member", 1},
               {"grp", 1},  {"zero-virt", 0}, {"target", 0}, {"nobody", 0}};
  for (const Case& c : cases) {
    // The probe is a host in every case, yet the service "svc" and the group "grp" are found, so
    // the name decides and not the type. "member" is found inside its group.
    const Entity e = rulefix::typed(c.name, ENT_HOST);
    EXPECT_EQ(fw_check_conv_ents(&e), c.found) << c.name;
  }
}

// ---- in a network namespace of the test's own

class NatNet : public clusterfix::InOwnNetwork {
 protected:
  void SetUp() override {
    clusterfix::InOwnNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(clusterfix::ip_cmd({"addr", "add", "192.168.10.2/24", "dev", "v0"}), 0);
    ASSERT_EQ(kernel.start(root.path()), 0);
    ASSERT_EQ(fw_init(), 0);
    rulefix::save_table({host("s1", "198.51.100.1"), host("d1", "203.0.113.1")});
  }
  // GoogleTest also calls this after a SetUp that skipped or failed, so both calls can run with
  // nothing started. The order is the reverse of the start.
  void TearDown() override {
    fw_close();
    kernel.stop();
  }
  std::set<std::string> arp() { return arp_ips(root.read(FWNEIGH_ARP_FILE)); }
  // Starts from the default parameters, so translation is the only setting that differs between
  // two calls.
  int switch_nat(int on) {
    parametro_reg p{};
    fw_par_defaults(&p);
    p.conversor_ativo = static_cast<vki16>(on);
    return fw_envia_par(&p, 0, 8, 0);
  }
  ConvSpec translating(Entity virt) {
    // A network gets type 9, so that all its addresses are answered for; type 1 would take only
    // the network's own address.
    return ConvSpec{.type = virt.type == ENT_NETWORK ? 9 : 1,
                    .src = {host("s1", "198.51.100.1")},
                    .dst = {host("d1", "203.0.113.1")},
                    .virt = virt};
  }
  KernelStandIn kernel;
};

TEST_F(NatNet, TranslatedAddressesAnswerUnlessOwnedAndFollowTheSwitch) {
  store_params(false);
  ConvRules net({translating(network("natnet", "192.168.10.0", "255.255.255.252"))});
  ASSERT_EQ(fw_grava_conv(net.r, net.n, 0, 0), 0);
  EXPECT_TRUE(arp().empty());  // translation off: nothing added

  ASSERT_EQ(switch_nat(1), 0);
  EXPECT_EQ(arp(), (std::set<std::string>{"192.168.10.0", "192.168.10.1", "192.168.10.3"}));
  for (const fwneigh_addr& r : clusterfix::arp_records(root)) EXPECT_STREQ(r.dev, "v0");
  const std::string once = root.read(FWNEIGH_ARP_FILE);
  ASSERT_EQ(switch_nat(1), 0);  // no change of the switch: nothing again
  EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), once);

  ConvRules one({translating(host("natone", "192.168.10.9"))});
  ASSERT_EQ(fw_grava_conv(one.r, one.n, 0, 0), 0);
  // Translation is still on, so this one save removes the three entries of the old network and
  // adds the new host.
  EXPECT_EQ(arp(), std::set<std::string>{"192.168.10.9"});

  // Turns translation off in the file alone, without the cleanup that the switch does. The entry
  // for .9 is therefore still there when the next save runs.
  store_params(false);
  ConvRules other({translating(host("nattwo", "192.168.10.20"))});
  ASSERT_EQ(fw_grava_conv(other.r, other.n, 0, 0), 0);
  EXPECT_TRUE(arp().empty());  // the old entry removed, none added

  ASSERT_EQ(switch_nat(1), 0);
  EXPECT_EQ(arp(), std::set<std::string>{"192.168.10.20"});
  ASSERT_EQ(switch_nat(0), 0);
  EXPECT_TRUE(arp().empty());
}

TEST_F(NatNet, WithoutTheHeartbeatStatusNoEntryIsAdded) {
  pulse.stop();
  // Translation is on here, so the stopped heartbeat is the only thing that can keep the entry
  // out.
  store_params(true);
  ConvRules one({translating(host("natone", "192.168.10.9"))});
  ASSERT_EQ(fw_grava_conv(one.r, one.n, 0, 0), 0);
  EXPECT_TRUE(arp().empty());
  EXPECT_EQ(nat_entries(kernel).size(), 1u);  // the kernel is loaded all the same
}

}  // namespace
