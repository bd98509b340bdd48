// The heartbeat configuration file, its resolution against the entity table,
// the member settings, the member-information writer and the cluster MAC
// file; the proxy-ARP swap of a save in a network namespace of the test's own.
#include "store/cluster/clfwpulse_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <set>

#include "clusterfix.h"
#include "fwpulsed/fwpulsedstandin.h"
#include "store/cluster/clfwpulse_info.h"
#include "store/cluster/clfwpulse_macs.h"
#include "support/daemon_recorder.h"

namespace {

using namespace clusterfix;
using rulefix::host;
using rulefix::host6;
using rulefix::network;

template <typename T>
void put(std::string* f, const T& v) {
  f->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The configuration folder has to exist before a test saves into it, so SetUp makes it under a
// root that belongs to one test alone. Fixtures that derive from this one run this SetUp before
// they store anything of their own.
class HeartFile : public ::testing::Test {
 protected:
  void SetUp() override { make_config_dir(); }
  TestRoot root;
};

// The layout is a 96-byte header, one 64-byte record per interface, then the name lists. Here that
// is 96 + 2 * 64 + 10 = 234 bytes, since "vip1" and "vip6" take five bytes each with their
// terminators and the second interface has no names.
TEST_F(HeartFile, TwoInterfacesSaveLoadAndSaveToTheSameBytes) {
  Conf conf("ctrl", {{"if-a", {"vip1", "vip6"}, 0xE0000012, 3}, {"if-b", {}, 0, 1}});
  // Heap addresses in the link slots must not reach the file.
  ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
  const std::string first = root.read(HEART_CONF_FILE);
  ASSERT_EQ(first.size(), 96u + 2 * 64 + std::string("vip1\0vip6\0", 10).size());
  // Pointers sit at byte 40 of the header and byte 8 of each record. They must be written as zero,
  // otherwise two saves of the same configuration would differ and the comparison at the end of
  // the test could not hold.
  EXPECT_EQ(first.substr(40, 8), std::string(8, '\0'));
  EXPECT_EQ(first.substr(96 + 8, 8), std::string(8, '\0'));
  EXPECT_EQ(first.substr(96 + 64 + 8, 8), std::string(8, '\0'));
  struct stat st;
  ASSERT_EQ(stat((root / HEART_CONF_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  HeartConfHD back;
  int noconf = 9;
  ASSERT_EQ(clfwpulse_load_conf_ex(&back, &noconf), 0);
  EXPECT_EQ(noconf, 0);
  ASSERT_EQ(back.nIfs, 2);
  EXPECT_STREQ(back.name, "member-a");
  EXPECT_EQ(back.weight, 3);
  EXPECT_EQ(back.ifs[0].mcast_ip, 0xE0000012u);
  // The length counts the ten bytes stored in the file. The loader puts one more zero byte behind
  // them in memory, so a walk over the names can stop at an empty name without consulting the
  // length.
  EXPECT_EQ(back.ifs[0].sIpVirtEnts, 10);
  EXPECT_EQ(std::string(back.ifs[0].ipVirtEnts, 11), std::string("vip1\0vip6\0\0", 11));  // ends with an empty name
  EXPECT_STREQ(back.ifs[1].ifEnt, "if-b");
  // Saving the loaded structure, with its own heap pointers in the link slots, has to reproduce
  // the file byte for byte. It must happen before the destroy call, which releases the lists that
  // the save reads.
  ASSERT_EQ(clfwpulse_save_conf(&back, 2), 0);
  clfwpulse_destroy_conf(&back);
  EXPECT_EQ(root.read(HEART_CONF_FILE), first);
}

// An absent configuration and a damaged one are kept apart. An empty or missing file loads with
// code 0, noconf 1 and a weight of 1, while a file that stops early or carries a negative count
// gives -2 with noconf 0, so damage is not mistaken for a member that was never configured.
TEST_F(HeartFile, ShortAndMissingFiles) {
  Conf conf("ctrl", {{"if-a", {"vip1"}}, {"if-b", {"vip2", "vip3"}}});
  std::string good;
  ASSERT_EQ(clfwpulse_conf_bytes(&conf.hd, &good), 0);
  std::string negative = good;
  const vki32 minus = -1;
  // The record count is the 32-bit value at byte 32 of the header.
  std::memcpy(&negative[32], &minus, 4);
  std::string negative_list = good;
  // Byte 96 + 64 = 160 is the start of the second record, whose first field is the length of its
  // name list. The first record stays intact, so the loader meets the bad length after it has
  // already accepted one interface.
  std::memcpy(&negative_list[96 + 64], &minus, 4);
  struct Case {
    const char* what;
    std::string content;
    int rc;
    int noconf;
  } cases[] = {
      {"empty file", "", 0, 1},
      {"header cut", good.substr(0, 95), -2, 0},
      {"one record of two", good.substr(0, 96 + 64), -2, 0},
      {"second name list cut", good.substr(0, good.size() - 1), -2, 0},
      {"negative record count", negative, -2, 0},
      {"negative list length", negative_list, -2, 0},
      {"whole", good, 0, 0},
  };
  for (const Case& c : cases) {
    root.write(HEART_CONF_FILE, c.content);
    HeartConfHD hd;
    // Starting from 9 shows that the loader sets the flag on success and on failure alike; a value
    // left untouched would match neither 0 nor 1.
    int noconf = 9;
    EXPECT_EQ(clfwpulse_load_conf_ex(&hd, &noconf), c.rc) << c.what;
    EXPECT_EQ(noconf, c.noconf) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(hd.ifs, nullptr) << c.what;
    }
    if (c.rc == 0 && c.noconf == 1) {
      EXPECT_EQ(hd.weight, 1) << c.what;
    }
    // The destroy call also runs after refused loads, so a failed load must leave a structure that
    // can be destroyed. The null interface pointer checked above is part of that contract.
    clfwpulse_destroy_conf(&hd);
  }
  std::filesystem::remove(root / HEART_CONF_FILE);
  HeartConfHD hd;
  int noconf = 0;
  EXPECT_EQ(clfwpulse_load_conf_ex(&hd, &noconf), 0);
  EXPECT_EQ(noconf, 1);
  EXPECT_EQ(hd.weight, 1);
  HeartConf easy;
  // The resolved form reports the absent configuration through its return value, 1, where the raw
  // loader uses its noconf flag. Asking for the cluster address still succeeds in that state and
  // answers with loopback.
  EXPECT_EQ(clfwpulse_load_easy_conf(&easy), 1);
  vku32 ip = 0;
  EXPECT_EQ(clfwpulse_get_my_cluster_ip(&ip), 0);
  EXPECT_EQ(ip_text(ip), "127.0.0.1");
}

// The table holds an entity for each name the tests resolve, plus a network that is a valid entity
// but the wrong kind for an interface or a virtual address. A cluster type is stored as well,
// because without one the resolved configuration comes back switched off and with no interfaces.
class Resolution : public HeartFile {
 protected:
  void SetUp() override {
    HeartFile::SetUp();
    rulefix::save_table({interface_ent("ctrl", "eth9"), interface_ent("if-a", "eth0"), host("vip1", "10.0.0.1"),
                         host6("vip6", "2001:db8::1"), network("net", "10.0.0.0", "255.255.255.0"),
                         interface_ent("if-b", "eth1")});
    set_cluster_type(FWPULSE_COOPERATIVE);
  }
};

TEST_F(Resolution, NamesBecomeDevicesAndAddresses) {
  Conf conf("ctrl", {{"if-a", {"vip1", "vip6"}, 0xE0000012, 5}, {"if-b", {}}});
  ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
  HeartConf c;
  ASSERT_EQ(clfwpulse_load_easy_conf(&c), 0);
  EXPECT_STREQ(c.ctrlIfName, "eth9");
  EXPECT_EQ(c.enabled, 1);
  EXPECT_EQ(c.weight, 3);
  ASSERT_EQ(c.nIfs, 2);
  EXPECT_STREQ(c.ifs[0].ifName, "eth0");
  EXPECT_EQ(c.ifs[0].flags, 5u);
  ASSERT_EQ(c.ifs[0].nIpVirt, 2);
  char t[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &c.ifs[0].ipVirt[0], t, sizeof t), "::ffff:10.0.0.1");
  EXPECT_STREQ(inet_ntop(AF_INET6, &c.ifs[0].ipVirt[1], t, sizeof t), "2001:db8::1");
  EXPECT_EQ(c.ifs[1].nIpVirt, 0);
  EXPECT_EQ(c.ifs[1].ipVirt, nullptr);
  clfwpulse_heartconf_free(&c);

  // The question is whether the stored configuration uses a name, be it as virtual address,
  // interface or control interface. "net" exists in the entity table but no part of the
  // configuration mentions it, hence 0.
  EXPECT_EQ(clfwpulse_check_ents("vip6"), 1);
  EXPECT_EQ(clfwpulse_check_ents("if-b"), 1);
  EXPECT_EQ(clfwpulse_check_ents("ctrl"), 1);
  EXPECT_EQ(clfwpulse_check_ents("net"), 0);

  vku32 virt = 1;
  in_addr a{}, m{};
  inet_pton(AF_INET, "10.0.0.77", &a);
  inet_pton(AF_INET, "255.255.255.0", &m);
  EXPECT_EQ(clfwpulse_get_virt_ip_fast(a.s_addr, m.s_addr, "eth0", &virt), 0);
  EXPECT_EQ(ip_text(virt), "10.0.0.1");
  EXPECT_EQ(clfwpulse_get_virt_ip_fast(a.s_addr, m.s_addr, "eth1", &virt), -9);
  EXPECT_EQ(virt, 0u);
}

// A name the table lacks gives -5 and an entity of the wrong kind gives -6, whether it stands for
// an interface, the control interface or a virtual address.
TEST_F(Resolution, MissingOrMistypedEntitiesAndNoCluster) {
  struct Case {
    const char* what;
    const char* ctrl;
    HeartIf iface;
    int rc;
  } cases[] = {
      {"a network as virtual address", "ctrl", {"if-a", {"vip1", "net"}}, -6},
      {"a host as interface", "ctrl", {"vip1", {}}, -6},
      {"a host as control interface", "vip1", {"if-a", {}}, -6},
      {"a missing virtual address", "ctrl", {"if-a", {"nobody"}}, -5},
      {"a missing control interface", "nobody", {"if-a", {}}, -5},
  };
  for (const Case& c : cases) {
    Conf conf(c.ctrl, {c.iface});
    // A mode 2 save accepts names that do not resolve, which is why the errors show up in the load
    // that follows and not here.
    ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
    HeartConf r;
    EXPECT_EQ(clfwpulse_load_easy_conf(&r), c.rc) << c.what;
    // In the first case "vip1" resolves before "net" fails. The caller still gets no interface
    // array, so a partly resolved configuration is not handed out and there is nothing to free.
    EXPECT_EQ(r.ifs, nullptr) << c.what;
    vku32 virt = 1;
    // The lookup passes on the load's code lowered by 10000, which keeps it apart from its own
    // codes such as -8 and -9: -6 arrives as -10006 and -5 as -10005.
    EXPECT_EQ(clfwpulse_get_virt_ip_fast(0, 0, "eth0", &virt), c.rc - 10000) << c.what;
  }
  // Without a cluster the heartbeat counts as off, whatever the file says.
  set_cluster_type(FWPULSE_NO_CLUSTER);
  HeartConf r;
  EXPECT_EQ(clfwpulse_load_easy_conf(&r), 0);
  EXPECT_EQ(r.enabled, 0);
  EXPECT_EQ(r.nIfs, 0);
  vku32 virt = 1;
  EXPECT_EQ(clfwpulse_get_virt_ip_fast(0, 0, "eth0", &virt), -8);
  vku32 ip = 0;
  EXPECT_EQ(clfwpulse_get_my_cluster_ip(&ip), 0);
  EXPECT_EQ(ip_text(ip), "127.0.0.1");
}

// ---- member settings, member information, cluster MACs

class Members : public HeartFile {
 protected:
  void SetUp() override {
    HeartFile::SetUp();
    ASSERT_EQ(pulse.start(root.path()), 0);
  }
  FwpulsedStandIn pulse;
};

// Builds a request that matches the stored header, so that a test can change one field and know
// what caused the effect. The copies take the size of the destination arrays, and the master and
// id fields stay zero.
fwpulse_cluster_specific settings_of(const HeartConfHD& hd) {
  fwpulse_cluster_specific s{};
  std::memcpy(s.name, hd.name, sizeof s.name);
  std::memcpy(s.ctrl_if, hd.ctrlIfEnt, sizeof s.ctrl_if);
  s.peso = static_cast<vki16>(hd.weight);
  s.enabled = static_cast<vki8>(hd.enabled);
  s.no = static_cast<vki8>(hd.no);
  return s;
}

TEST_F(Members, OnlyAChangedSettingRewritesTheFileAndWakesTheHeartbeat) {
  DaemonRecorder pulsed("fwpulsed");
  Conf conf("ctrl", {{"if-a", {}}}, 0);
  ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
  const std::string stored = root.read(HEART_CONF_FILE);

  fwpulse_cluster_specific s = settings_of(conf.hd);
  // These two fields are not part of the stored settings. A request that differs in them alone
  // must leave the file as it is and send no signal.
  s.master = 1;
  s.id = 77;
  EXPECT_EQ(clfwpulse_change_cluster_specific(&s), 0);
  EXPECT_EQ(root.read(HEART_CONF_FILE), stored);
  EXPECT_EQ(pulsed.take(), std::set<int>{});

  s.peso = 9;
  EXPECT_EQ(clfwpulse_change_cluster_specific(&s), 0);
  EXPECT_EQ(pulsed.take(), std::set<int>{SIGHUP});
  HeartConfHD back;
  ASSERT_EQ(clfwpulse_load_conf_ex(&back, nullptr), 0);
  EXPECT_EQ(back.weight, 9);
  EXPECT_EQ(back.nIfs, 1);  // the interfaces stay
  clfwpulse_destroy_conf(&back);

  // A member of a failover cluster cannot leave it.
  set_cluster_type(FWPULSE_FAILOVER_HA);
  s.enabled = 0;
  // The request to switch off is overruled under the high-availability type, and the stored file,
  // which had the heartbeat off until now, ends up with it on. The rest of the request still
  // counts, as the new number 4 shows.
  s.no = 4;
  EXPECT_EQ(clfwpulse_change_cluster_specific(&s), 0);
  ASSERT_EQ(clfwpulse_load_conf_ex(&back, nullptr), 0);
  EXPECT_EQ(back.enabled, 1);
  EXPECT_EQ(back.no, 4);
  clfwpulse_destroy_conf(&back);
}

TEST_F(Members, MemberInformationReadsAsNoMembersOnceTheStampChanges) {
  // The two addresses cover both forms: the first is IPv4-mapped, with FF FF at bytes 10 and 11,
  // and the second is plain IPv6. The second interface has no address, which checks that a node
  // with an empty list survives the round trip.
  vku8 addrs[2][16] = {};
  addrs[0][10] = addrs[0][11] = 0xFF;
  addrs[0][15] = 7;
  addrs[1][0] = 0x20;
  fwpulse_ip_list second{};
  std::snprintf(second.if_name, sizeof second.if_name, "eth1");
  fwpulse_ip_list first{};
  std::snprintf(first.if_name, sizeof first.if_name, "eth0");
  first.ips = addrs;
  first.n_ips = 2;
  first.prox = &second;
  fwpulse_info info[2] = {};
  info[0].ip = 0x0100000A;
  info[0].ip_list = &first;
  info[1].ip = 0x0200000A;
  info[1].no = 2;
  std::filesystem::create_directories(root / "/vekmar/bin/firewall/run");
  ASSERT_EQ(clfwpulse_save_info(info, 2), 0);
  std::string bytes;
  // Building the bytes with the status's conv_t reproduces the file, so the writer stamps it with
  // the value that the daemon currently shares.
  ASSERT_EQ(clfwpulse_info_bytes(info, 2, pulse.status().conv_t, &bytes), 0);
  EXPECT_EQ(root.read("/vekmar/bin/firewall/run/fwpulsed.info"), bytes);

  fwpulse_info* back = nullptr;
  int n = 0;
  ASSERT_EQ(clfwpulse_get_info(&back, &n), 0);
  ASSERT_EQ(n, 2);
  ASSERT_NE(back[0].ip_list, nullptr);
  EXPECT_STREQ(back[0].ip_list->if_name, "eth0");
  EXPECT_EQ(back[0].ip_list->n_ips, 2);
  EXPECT_EQ(std::memcmp(back[0].ip_list->ips, addrs, sizeof addrs), 0);
  ASSERT_NE(back[0].ip_list->prox, nullptr);
  EXPECT_EQ(back[0].ip_list->prox->n_ips, 0);
  EXPECT_EQ(back[1].ip_list, nullptr);
  EXPECT_EQ(back[1].no, 2);
  // Releasing takes two steps: the first call frees the address lists inside the records, and the
  // array itself is left to the caller.
  clfwpulse_free_info(back, n);
  std::free(back);

  // A changed conv_t makes the file stale. That is a success with no members, not an error.
  pulse.update([](fwpulse_status& st) { st.conv_t += 1; });
  ASSERT_EQ(clfwpulse_get_info(&back, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(back, nullptr);
  // The array holds two records, so the count has to be refused before any record is read.
  EXPECT_EQ(clfwpulse_save_info(info, FWPULSE_MAX_INFO + 1), -2);
  pulse.stop();
  EXPECT_EQ(clfwpulse_save_info(info, 2), -1);
}

TEST_F(Members, ClusterMacsFollowTheClusterTypeAndTheHeartbeat) {
  const std::string text = "eth0 00.11.22.33.44.55\neth1 00.11.22.33.44\n\neth2 0a.0B.0c.0d.0e.0f trailing\n";
  root.write(CLUSTER_MACS_FILE, text);
  ClusterMacs* macs = reinterpret_cast<ClusterMacs*>(1);
  EXPECT_EQ(clfwpulse_get_cluster_macs(&macs), 0);  // no cluster
  EXPECT_EQ(macs, nullptr);

  pulse.update([](fwpulse_status& st) { st.clusterType = FWPULSE_FAILOVER; });
  Conf off("ctrl", {}, 0);
  ASSERT_EQ(clfwpulse_save_conf(&off.hd, 2), 0);
  EXPECT_EQ(clfwpulse_get_cluster_macs(&macs), 0);  // heartbeat off
  EXPECT_EQ(macs, nullptr);
  // With the flag at 1 the file is read although the heartbeat is off.
  ASSERT_EQ(clfwpulse_get_cluster_macs_ex(&macs, 1), 0);
  ASSERT_NE(macs, nullptr);
  // Each line goes to the front; the five-octet line is passed over.
  EXPECT_STREQ(macs->if_name, "eth2");
  EXPECT_EQ(mac_text(macs->mac), "0a:0b:0c:0d:0e:0f");
  ASSERT_NE(macs->next, nullptr);
  EXPECT_STREQ(macs->next->if_name, "eth0");
  EXPECT_EQ(mac_text(macs->next->mac), "00:11:22:33:44:55");
  EXPECT_EQ(macs->next->next, nullptr);

  // Saving follows the list, so the order is the reverse of the file that was read. Octets come
  // out in lower case, and the trailing word and the skipped line are gone.
  ASSERT_EQ(clfwpulse_save_cluster_macs(macs), 0);
  EXPECT_EQ(root.read(CLUSTER_MACS_FILE), "eth2 0a.0b.0c.0d.0e.0f\neth0 00.11.22.33.44.55\n");
  clfwpulse_free_cluster_macs(macs);

  // Fifty bytes are less than the 96-byte header. The flag lifts the need for an active heartbeat,
  // but a configuration that does not load is still an error.
  root.write(HEART_CONF_FILE, std::string(50, 'x'));
  EXPECT_EQ(clfwpulse_get_cluster_macs_ex(&macs, 1), -12);
  pulse.stop();
  // The damaged configuration is still in place, so getting -4 instead of -12 shows that the
  // status is consulted first.
  EXPECT_EQ(clfwpulse_get_cluster_macs_ex(&macs, 1), -4);
  EXPECT_EQ(macs, nullptr);
}

// ---- the proxy-ARP swap, in a network namespace of the test's own

class HeartNet : public InOwnNetwork {
 protected:
  void SetUp() override {
    InOwnNetwork::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to check before it touches a network that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    rulefix::save_table({interface_ent("ctrl", "v0"), interface_ent("if-a", "v0"), host("vip-a", "10.0.0.5"),
                         host("vip-b", "10.0.0.6"), host("own", "10.0.0.1"), host6("vip6", "2001:db8::5")});
    set_cluster_type(FWPULSE_COOPERATIVE);
  }
  // Collects the IPv4 and IPv6 records as text in one set, which makes the comparisons independent
  // of record order. Each insert copies the text, so the buffer can be reused.
  std::set<std::string> entries() {
    std::set<std::string> s;
    for (const fwneigh_addr& r : arp_records(root)) s.insert(ip_text(r.ip));
    char t[INET6_ADDRSTRLEN];
    for (const fwneigh6_addr& r : arp6_records(root)) s.insert(inet_ntop(AF_INET6, r.ip6, t, sizeof t));
    return s;
  }
};

TEST_F(HeartNet, AModeOneSaveMovesTheEntriesToTheNewAddresses) {
  DaemonRecorder pulsed("fwpulsed");
  DaemonRecorder neighd("fwneighd");
  Conf first("ctrl", {{"if-a", {"vip-a", "own", "vip6"}}});
  ASSERT_EQ(clfwpulse_save_conf(&first.hd, 1), 0);
  EXPECT_EQ(entries(), (std::set<std::string>{"10.0.0.5", "2001:db8::5"}));  // none for an own address
  EXPECT_EQ(pulsed.take(), std::set<int>{SIGHUP});
  EXPECT_EQ(neighd.take(), (std::set<int>{SIGHUP, SIGUSR1}));

  Conf second("ctrl", {{"if-a", {"vip-b"}}});
  ASSERT_EQ(clfwpulse_save_conf(&second.hd, 1), 0);
  EXPECT_EQ(entries(), std::set<std::string>{"10.0.0.6"});
  EXPECT_EQ(pulsed.take(), std::set<int>{SIGHUP});

  vku32 ip = 0;
  EXPECT_EQ(clfwpulse_get_my_cluster_ip(&ip), -20);  // no interface list of the TCP/IP library

  // Refreshing a table that already agrees with the stored file changes nothing.
  EXPECT_EQ(clfwpulse_refresh_arp(), 0);
  EXPECT_EQ(entries(), std::set<std::string>{"10.0.0.6"});

  // Mode 2 leaves the entries alone; mode 0 adds those of the given one.
  ASSERT_EQ(clfwpulse_save_conf(&first.hd, 2), 0);
  EXPECT_EQ(entries(), std::set<std::string>{"10.0.0.6"});
  ASSERT_EQ(clfwpulse_save_conf(&first.hd, 0), 0);
  EXPECT_EQ(entries(), (std::set<std::string>{"10.0.0.6", "10.0.0.5", "2001:db8::5"}));
  EXPECT_EQ(pulsed.take(), std::set<int>{});

  // A name the entity table lacks: the file is replaced all the same.
  Conf bad("ctrl", {{"if-a", {"nobody"}}});
  EXPECT_EQ(clfwpulse_save_conf(&bad.hd, 1), -13);
  HeartConfHD back;
  ASSERT_EQ(clfwpulse_load_conf_ex(&back, nullptr), 0);
  EXPECT_STREQ(back.ifs[0].ipVirtEnts, "nobody");
  clfwpulse_destroy_conf(&back);
  EXPECT_EQ(pulsed.take(), std::set<int>{SIGHUP});

  // A stored file that does not read replaces nothing.
  root.write(HEART_CONF_FILE, std::string(50, 'x'));
  // Without a readable old configuration a mode 1 save cannot tell which entries to remove, so it
  // stops before replacing the file.
  EXPECT_EQ(clfwpulse_save_conf(&first.hd, 1), -22);
  EXPECT_EQ(root.read(HEART_CONF_FILE), std::string(50, 'x'));
}

TEST_F(HeartNet, ClearingRemovesTheClusterFilesAndLeavesEmptyTables) {
  DaemonRecorder pulsed("fwpulsed");
  Conf first("ctrl", {{"if-a", {"vip-a"}}});
  ASSERT_EQ(clfwpulse_save_conf(&first.hd, 1), 0);
  root.write(CLUSTER_MACS_FILE, "v0 00.11.22.33.44.55\n");
  root.write("/vekmar/bin/firewall/run/fwpulsed.info", "x");
  EXPECT_EQ(clfwpulse_clear_cluster(), 0);
  EXPECT_FALSE(std::filesystem::exists(root / CLUSTER_MACS_FILE));
  EXPECT_FALSE(std::filesystem::exists(root / CLUSTER_CONF_FILE));
  EXPECT_FALSE(std::filesystem::exists(root / "/vekmar/bin/firewall/run/fwpulsed.info"));
  EXPECT_TRUE(entries().empty());
  // The IPv6 table is emptied, not deleted; file_size would throw if the file were gone.
  EXPECT_EQ(std::filesystem::file_size(root / FWNEIGH_ARP6_FILE), 0u);
  HeartConfHD back;
  int noconf = 1;
  ASSERT_EQ(clfwpulse_load_conf_ex(&back, &noconf), 0);
  // The heartbeat file also remains as a real configuration, with no interfaces and a weight of 1.
  // That differs from a missing file, which would set noconf to 1.
  EXPECT_EQ(noconf, 0);
  EXPECT_EQ(back.nIfs, 0);
  EXPECT_EQ(back.weight, 1);
  EXPECT_EQ(pulsed.take(), std::set<int>{SIGHUP});
}

}  // namespace
