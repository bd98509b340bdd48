// The OpenVPN instances: their store (read back with gzip and xmllint), the
// interface file of each tunnel device (read back by the shell that sources
// it), the OpenVPN configuration file (read back by openvpn itself), the
// directory as bytes for the configuration client, and the replication
// request on a real datagram socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "modules/openvpn/clfwvpnlink.h"
#include "records/core/entity_doc.h"
#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/system/fwvpnlink_msg.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

// A plain description of one instance. The defaults let a test name only the fields it is about:
// no addresses, no peers, flags 0, and cipher 11, which the full configuration below shows as
// AES-256-CBC.
struct Inst {
  const char* name;
  const char* local = "";
  const char* remote = "";
  vku32 flags = 0;
  std::vector<const char*> nets = {};
  const char* peer1 = "";
  const char* peer2 = "";
  vku16 cipher = 11;
};

// Owns a list built from plain descriptions.
struct List {
  openvpn_instance_list l{};
  List() = default;
  // Builds the doubly linked list in the order of the descriptions, each instance with its own
  // doubly linked list of remote networks. Port and ping values are the same for all instances,
  // which is why the expected configuration has "port 1194" and "keepalive 10 60".
  explicit List(const std::vector<Inst>& v) {
    for (const Inst& d : v) {
      // The next links are not set for a new node, so the zeroed block is what ends both lists.
      auto* i = static_cast<openvpn_instance*>(rec_calloc(1, sizeof(openvpn_instance)));
      std::snprintf(i->name, sizeof i->name, "%s", d.name);
      std::snprintf(i->local_address, sizeof i->local_address, "%s", d.local);
      std::snprintf(i->remote_address, sizeof i->remote_address, "%s", d.remote);
      std::snprintf(i->remote_peer_1, sizeof i->remote_peer_1, "%s", d.peer1);
      std::snprintf(i->remote_peer_2, sizeof i->remote_peer_2, "%s", d.peer2);
      i->flags = d.flags;
      i->port = 1194;
      i->ping_interval = 10;
      i->ping_timeout = 60;
      i->cipher = d.cipher;
      for (const char* n : d.nets) {
        auto* r = static_cast<openvpn_remote_net*>(rec_calloc(1, sizeof(openvpn_remote_net)));
        std::snprintf(r->network_name, sizeof r->network_name, "%s", n);
        // Appends at the tail: the new node points back at the old last one, which points forward
        // to it, or the node becomes first when the list is empty. last must move only after both
        // links are made.
        r->prev = i->remote_nets.last;
        (i->remote_nets.last != nullptr ? i->remote_nets.last->next : i->remote_nets.first) = r;
        i->remote_nets.last = r;
      }
      i->prev = l.last;
      (l.last != nullptr ? l.last->next : l.first) = i;
      l.last = i;
    }
  }
  ~List() { libera_openvpn_instances(&l); }
  // A copy would hold the same nodes, and both destructors would release them.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

Entity host(const char* name, const char* ip) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = ENT_HOST;
  std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "%s", ip);
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "255.255.255.255");
  return e;
}

// The IPv6 counterpart of host(): the address goes into another member of the union, and a prefix
// of 128 takes the place of the full mask.
Entity host6(const char* name, const char* ip) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = ENT_IPV6_HOST;
  std::snprintf(e.u.net_ipv6.ipv6, sizeof e.u.net_ipv6.ipv6, "%s", ip);
  e.u.net_ipv6.prefix = 128;
  return e;
}

// Starts as a host and then replaces the type and the mask, so the address is stored in the same
// field for both.
Entity network(const char* name, const char* ip, const char* mask) {
  Entity e = host(name, ip);
  e.type = ENT_NETWORK;
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "%s", mask);
  return e;
}

// A group carries no address of its own, which makes it the entity that must yield neither an
// interface file nor a route.
Entity group(const char* name) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = ENT_GROUP;
  return e;
}

// The entity table as its writer stores it (sorted by name).
void save_entities(std::vector<Entity> ents) {
  std::sort(ents.begin(), ents.end(), [](const Entity& a, const Entity& b) { return comparaEnts(&a, &b) < 0; });
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, ents.data(), static_cast<vki32>(ents.size()), 1), 0);
  // The text is copied so that the packer's buffer can be released at once; a failed assertion
  // further down returns early and would otherwise leak it.
  const std::string doc(text != nullptr ? text : "", static_cast<size_t>(len));
  RecDoc::_xmlFree(text);
  fs::create_directories(vk_root_path("/vekmar/config/firewall"));
  ASSERT_EQ(save_gz_file(vk_root_path(kEntityFile).c_str(), vk_root_path("/vekmar/config/firewall/ent.tmp").c_str(),
                         0640, doc.data(), static_cast<int>(doc.size())),
            0);
}

// One table for most tests: an IPv4 pair and an IPv6 pair for tunnel ends, a host and a network
// for routes, and a group. The name no_such_entity used below is deliberately not in it.
std::vector<Entity> standard_entities() {
  return {host("fw_local", "10.1.1.1"),
          host("fw_remote", "10.1.1.2"),
          host6("fw_local6", "fd00::1"),
          host6("fw_remote6", "fd00::2"),
          host("branch_host", "192.168.7.9"),
          network("branch_lan", "192.168.5.0", "255.255.255.0"),
          group("branch_group")};
}

// The path as seen inside the root, built from a device name rather than an instance name: callers
// pass "tunsix" for the instance "six".
std::string ifcfg(const std::string& dev) { return std::string(OPENVPN_IFCFG_DIR) + "/ifcfg-" + dev; }

class Openvpn : public ::testing::Test {
 protected:
  // Only these directories are made beforehand. /etc/openvpn is left out, so a test that needs it
  // creates it or relies on the call under test to do so.
  void SetUp() override {
    for (const char* d : {"/tmp", "/etc", OPENVPN_IFCFG_DIR, "/vekmar/config/firewall"})
      fs::create_directories(root / d);
  }
  std::string store() const { return root / OPENVPN_STORE; }
  TestRoot root;
};

// ---- the store

TEST_F(Openvpn, StoreIsAGzipContainerOfTheXmlAndReadsBack) {
  // The first instance fills most fields and has two networks; the second leaves nearly everything
  // at its default. Together they show that full and sparse instances both survive the round trip,
  // in order.
  List list({{.name = "branchoffice01",
              .local = "fw_local",
              .remote = "fw_remote",
              .flags = 7,
              .nets = {"branch_lan", "branch_host"},
              .peer1 = "vpn.example.org"},
             {.name = "site2", .local = "fw_local6", .cipher = 3}});
  ASSERT_EQ(clfwvpnlink_save_conf(&list.l, 0), 0);

  struct stat st {};
  ASSERT_EQ(stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(run_tool({"gzip", "-t", store()}), 0);
  std::string plain;
  ASSERT_EQ(run_tool({"zcat", store()}, &plain), 0);
  ASSERT_GT(plain.size(), 4u);
  // The unpacked container is a four-byte length in the machine's byte order followed by the XML.
  // The declared length counts the XML alone, hence the size minus 4, and xmllint must be given
  // the text without those bytes.
  vki32 declared = 0;
  std::memcpy(&declared, plain.data(), 4);
  EXPECT_EQ(static_cast<size_t>(declared), plain.size() - 4);
  const std::string xml = plain.substr(4);
  std::string names;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", "//instance/name/text()", "-"}, &names, &xml), 0);
  EXPECT_EQ(names, "branchoffice01\nsite2\n");

  List back;
  ASSERT_EQ(clfwvpnlink_load_conf(&back.l), 0);
  ASSERT_NE(back.l.first, nullptr);
  const openvpn_instance* a = back.l.first;
  EXPECT_STREQ(a->name, "branchoffice01");
  EXPECT_STREQ(a->remote_peer_1, "vpn.example.org");
  EXPECT_EQ(a->flags, 7u);
  ASSERT_NE(a->remote_nets.first, nullptr);
  // Reading the name through last rather than first checks that the loader rebuilt the tail
  // pointer and kept the order of the networks.
  EXPECT_STREQ(a->remote_nets.last->network_name, "branch_host");
  ASSERT_NE(a->next, nullptr);
  EXPECT_STREQ(a->next->local_address, "fw_local6");
  EXPECT_EQ(a->next->cipher, 3u);
  EXPECT_EQ(a->next->next, nullptr);

  // A null list removes the store, twice over.
  EXPECT_EQ(clfwvpnlink_save_conf(nullptr, 0), 0);
  // The second removal finds no file and must still succeed, so removing can be repeated freely.
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(clfwvpnlink_save_conf(nullptr, 0), 0);
  // No store: success, and what the caller held stays.
  List kept({{.name = "kept"}});
  EXPECT_EQ(clfwvpnlink_load_conf(&kept.l), 0);
  ASSERT_NE(kept.l.first, nullptr);
  EXPECT_STREQ(kept.l.first->name, "kept");
}

TEST_F(Openvpn, DamagedStoreAndRefusedListsAreReported) {
  // The document is broken but its container is sound: the length matches and the gzip data is
  // whole. The -1 can thus come only from the XML, whereas the halved file below fails earlier, in
  // unpacking, with -2.
  const std::string bad_xml = "<data><openvpn_instances><instance>";
  char len[4];
  const vki32 n = static_cast<vki32>(bad_xml.size());
  std::memcpy(len, &n, 4);
  const std::string container = std::string(len, 4) + bad_xml;
  ASSERT_EQ(save_gz_file(store().c_str(), (root / OPENVPN_STORE_TEMP).c_str(), 0640, container.data(),
                         static_cast<int>(container.size())),
            0);
  List l1;
  EXPECT_EQ(clfwvpnlink_load_conf(&l1.l), -1);
  EXPECT_EQ(l1.l.first, nullptr);
  std::string gz = root.read(OPENVPN_STORE);
  root.write(OPENVPN_STORE, gz.substr(0, gz.size() / 2));  // cut
  EXPECT_EQ(clfwvpnlink_load_conf(&l1.l), -2);

  // Names that would leave their directory, cannot be a device, or share a
  // device: nothing saved, the old store kept.
  List good({{.name = "site"}});
  ASSERT_EQ(clfwvpnlink_save_conf(&good.l, 0), 0);
  const std::string before = root.read(OPENVPN_STORE);
  // Each bad name follows a good one, so a single refused instance must refuse the whole list, not
  // just drop out of it.
  for (const char* name : {"", ".", "..", "../etc", "a/b", "a b", "tab\tx", "x\ny", "-$(id)"}) {
    List bad({{.name = "site"}, {.name = name}});
    EXPECT_EQ(clfwvpnlink_save_conf(&bad.l, 0), -3) << name;
  }
  // The device is "tun" plus the first ten characters of the name. Both names here become
  // tunbranchoffi, and two instances cannot share one interface.
  List same_device({{.name = "branchoffice01"}, {.name = "branchoffice02"}});
  EXPECT_EQ(clfwvpnlink_save_conf(&same_device.l, 0), -3);
  // Compared once after all the refusals: a single write by one of them would show as changed
  // bytes.
  EXPECT_EQ(root.read(OPENVPN_STORE), before);

  // A plain file in the place of the directory makes the write itself fail. The list is the one
  // saved before, so -2 stands for the failed write and not for a refused list, which is -3.
  fs::remove_all(root / "/vekmar/config/firewall");
  root.write("/vekmar/config/firewall", "a file where the directory should be");
  EXPECT_EQ(clfwvpnlink_save_conf(&good.l, 0), -2);
}

// Under the administrator's lock the save is recorded as its own area; a
// lock fwledgerd never granted is reported after the store is in place.
TEST_F(Openvpn, SaveIsRecordedInTheChangeLog) {
  // The ledger has to run before a lock can be asked of it. The other tests pass 0 as the lock and
  // save without any ledger running.
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  List list({{.name = "site"}});
  EXPECT_EQ(clfwvpnlink_save_conf(&list.l, static_cast<int>(lock)), 0);
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLReg r;
  ASSERT_EQ(confl_get_next(&ctx, &r), 0);
  EXPECT_TRUE(confl_set_has(r.confs, CONFL_OPENVPN_CONF));
  confl_close(&ctx);

  // The store is removed first, so that finding it after the failing call proves this very call
  // wrote it. A nonzero result here therefore does not mean that nothing was saved.
  ASSERT_EQ(clfwvpnlink_save_conf(nullptr, 0), 0);
  EXPECT_NE(clfwvpnlink_save_conf(&list.l, static_cast<int>(lock + 1)), 0);
  EXPECT_TRUE(fs::exists(store()));
  // The lock is given back while the ledger is still there to take it.
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

// ---- interface files

TEST_F(Openvpn, InterfaceFilesForHostInstancesOnly) {
  save_entities(standard_entities());
  root.write(ifcfg("tunbranchoffi"), "BOOTPROTO=static\nIPADDR=10.9.9.9\n");
  // One instance for each kind of local address: IPv4 host, IPv6 host, network, group and a name
  // that is not in the table. The last three must be passed over without making the whole call
  // fail.
  List list({{.name = "branchoffice01", .local = "fw_local"},
             {.name = "six", .local = "fw_local6"},
             {.name = "onnet", .local = "branch_lan"},
             {.name = "ongroup", .local = "branch_group"},
             {.name = "nolocal", .local = "no_such_entity"}});
  ASSERT_EQ(clfwvpnlink_save_conf(&list.l, 0), 0);
  // The call takes no arguments, so the entity table and the instance store must both be on disk
  // before it.
  ASSERT_EQ(clfwvpnlink_create_ifcfgs(), 0);

  const std::string f = root / ifcfg("tunbranchoffi");
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"DEVICE", "tunbranchoffi"},    {"USERCTL", "no"},        {"ONBOOT", "no"},
      {"VK_CLUSTER_MONITOR", "no"},   {"VK_OPENVPN_DEV", "up"}, {"IPADDR", "10.1.1.1"},
      {"NETMASK", "255.255.255.255"}, {"MTU", "1400"},          {"POINTOPOINT", ""},
      {"BOOTPROTO", "static"}};
  // The values are read by sourcing the file in a shell, so quoting and layout may change as long
  // as the shell sees the same values.
  for (const auto& [key, value] : expected) EXPECT_EQ(shell_sourced_value(f, key), value) << key;
  EXPECT_EQ(shell_sourced_value(root / ifcfg("tunsix"), "IPADDR"), "fd00::1");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root / OPENVPN_IFCFG_DIR)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  // The whole directory is compared, which also catches a file made for a passed-over instance or
  // a temporary one left behind.
  EXPECT_EQ(files, (std::vector<std::string>{"ifcfg-tunbranchoffi", "ifcfg-tunsix"}));

  // Direct calls: null arguments, and what is no host.
  const Entity net = network("n", "10.0.0.0", "255.0.0.0");
  // Its type is host but its address does not parse, so it is refused with the same -2 as the
  // network; the type alone is not enough.
  const Entity bad = host("h", "not an address");
  EXPECT_EQ(clfwvpnlink_create_ifcfg(nullptr, &net), -1);
  EXPECT_EQ(clfwvpnlink_create_ifcfg(list.l.first, nullptr), -1);
  EXPECT_EQ(clfwvpnlink_create_ifcfg(list.l.first, &net), -2);
  EXPECT_EQ(clfwvpnlink_create_ifcfg(list.l.first, &bad), -2);
}

TEST_F(Openvpn, RemovalTakesTheCutAndTheWholeNameAndNothingElse) {
  // For branchoffice01 there is a file under the cut device name and one under the whole name, and
  // both must go. eth0 and tunother belong to no stored instance and must stay.
  for (const char* f : {"tunbranchoffi", "tunbranchoffice01", "tunsix", "eth0", "tunother"})
    root.write(ifcfg(f), "X=1\n");
  List list({{.name = "branchoffice01"}, {.name = "six"}});
  ASSERT_EQ(clfwvpnlink_save_conf(&list.l, 0), 0);
  // The names to remove come from the store, which is why the list is saved first.
  ASSERT_EQ(clfwvpnlink_remove_ifcfgs(), 0);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root / OPENVPN_IFCFG_DIR)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ifcfg-eth0", "ifcfg-tunother"}));

  root.write("/etc/sysconfig/network-scripts/x", "kept\n");
  // Names that are empty or contain a path are refused with -1 before anything is removed; the
  // file x is there to show that nothing outside was touched.
  for (const char* name : {"", "..", "../x", "a/b"}) EXPECT_EQ(clfwvpnlink_remove_ifcfg(name), -1) << name;
  EXPECT_EQ(clfwvpnlink_remove_ifcfg(nullptr), -1);
  EXPECT_EQ(root.read("/etc/sysconfig/network-scripts/x"), "kept\n");
  // A valid name without a file is success, so removal can be repeated.
  EXPECT_EQ(clfwvpnlink_remove_ifcfg("gone"), 0);
}

// Installing a directory takes the interface files of the stored instances
// away first and builds them again afterwards, whether the archive installs
// or not: an instance whose local address is no longer a host loses its file.
TEST_F(Openvpn, ReplacementRebuildsTheInterfaceFiles) {
  // The same setup runs with an archive that installs and one that does not, since the interface
  // files must end up the same either way.
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    std::vector<Entity> ents = standard_entities();
    // The instance "moved" names this entity as its local address. It is a network now, so its old
    // interface file is taken away and not built again.
    ents.push_back(network("was_host", "10.5.0.0", "255.255.0.0"));
    save_entities(ents);
    List list({{.name = "site", .local = "fw_local"}, {.name = "moved", .local = "was_host"}});
    ASSERT_EQ(clfwvpnlink_save_conf(&list.l, 0), 0);
    root.write(ifcfg("tunsite"), "IPADDR=10.9.9.9\n");
    root.write(ifcfg("tunmoved"), "IPADDR=10.9.9.8\n");
    root.write("/etc/openvpn/site/site.conf", "old\n");
    if (good) {
      // The good archive is packed from the directory as it stands, so site.conf reads "old"
      // whether it was installed again or never replaced.
      ASSERT_EQ(create_openvpn_dir_zip(), 0);
    } else {
      root.write(OPENVPN_CONF_ZIP, "not a zip archive");
    }
    EXPECT_EQ(replace_openvpn_conf_dir((root / OPENVPN_CONF_ZIP).c_str()), good ? 0 : 2);
    EXPECT_EQ(root.read("/etc/openvpn/site/site.conf"), "old\n");
    EXPECT_EQ(shell_sourced_value(root / ifcfg("tunsite"), "IPADDR"), "10.1.1.1");
    EXPECT_FALSE(fs::exists(root / ifcfg("tunmoved")));
    // The archive is used up by the call even when it could not be installed.
    EXPECT_FALSE(fs::exists(root / OPENVPN_CONF_ZIP));
  }
}

// ---- the OpenVPN configuration file

std::string conf_of(const TestRoot& root, const std::string& name) {
  // Directory and file carry the whole instance name; only the device is cut. For branchoffice01
  // the file is branchoffice01/branchoffice01.conf while its dev line says tunbranchoffi.
  return root.read("/etc/openvpn/" + name + "/" + name + ".conf");
}

TEST_F(Openvpn, ConfigurationLinesInTheirOrder) {
  save_entities(standard_entities());
  List list({{.name = "branchoffice01",
              .local = "fw_local",
              .remote = "fw_remote",
              .flags = 7,
              .nets = {"branch_lan", "branch_group", "branch_host", "no_such"},
              .peer1 = "vpn.example.org",
              .peer2 = "192.0.2.7"}});
  ASSERT_EQ(clfwvpnlink_parse_conf(list.l.first), 0);
  // The text is compared whole, so order counts as well as content. Of the four networks two give
  // routes: the network with its own mask and the host with a full one. The group and the unknown
  // name are left out without an error.
  EXPECT_EQ(conf_of(root, "branchoffice01"),
            "remote vpn.example.org\n"
            "remote 192.0.2.7\n"
            "ifconfig 10.1.1.1 10.1.1.2\n"
            "route 192.168.5.0 255.255.255.0\n"
            "route 192.168.7.9 255.255.255.255\n"
            "proto tcp-client\n"
            "dev tunbranchoffi\n"
            "dev-type tun\n"
            "port 1194\n"
            "comp-lzo\n"
            "secret /etc/openvpn/branchoffice01/static.key\n"
            "keepalive 10 60\n"
            "float\n"
            "persist-tun\n"
            "persist-key\n"
            "verb 4\n"
            "status /var/log/openvpn/branchoffice01-status.log\n"
            "log /var/log/openvpn/branchoffice01.log\n"
            "plugin /usr/lib/openvpn/plugins/fwvpnlink_plugin.so\n"
            "writepid /var/run/openvpn-branchoffice01.pid\n"
            "daemon\n"
            "cipher AES-256-CBC\n");
  struct stat st {};
  // The fixture did not make this directory, so the mode checked is the one the call gave it.
  ASSERT_EQ(stat((root / "/etc/openvpn/branchoffice01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Openvpn, ConfigurationVariants) {
  save_entities(standard_entities());
  // Each case lists pieces of text that must and must not appear. These are plain substring
  // searches: they say nothing about order, which the test above covers.
  struct Case {
    Inst inst;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Two of the absent texts depend on their last character. "remote \n" would be the line of an
  // empty second peer, while "remote p1" is wanted. "ifconfig " with its space tells the IPv4
  // directive from ifconfig-ipv6, which starts the same. A pair of mixed address families, or an
  // end that is a network, gives no ifconfig line at all.
  const std::vector<Case> cases = {
      {{.name = "c3", .flags = 3, .peer1 = "p1"}, {"remote p1\n", "proto tcp-client\n"}, {"remote \n", "comp-lzo"}},
      {{.name = "c2", .flags = 2, .peer1 = "p1"}, {"proto tcp-server\n"}, {"remote"}},
      {{.name = "c1", .flags = 1, .peer1 = "p1"}, {"proto udp\n"}, {}},
      {{.name = "c0", .cipher = 0}, {"proto udp\n", "cipher BF-CBC\n"}, {"remote", "ifconfig"}},
      {{.name = "v6", .local = "fw_local6", .remote = "fw_remote6"},
       {"ifconfig-ipv6 fd00::1 fd00::2\n"},
       {"ifconfig "}},
      {{.name = "mixed", .local = "fw_local", .remote = "fw_remote6"}, {}, {"ifconfig"}},
      {{.name = "nethosts", .local = "branch_lan", .remote = "fw_remote"}, {}, {"ifconfig"}},
      {{.name = "groupnet", .nets = {"branch_group"}}, {}, {"route"}},
  };
  for (const Case& c : cases) {
    // A list of one per case; the names differ, so each case reads its own file and not one left
    // by an earlier case.
    List list({c.inst});
    ASSERT_EQ(clfwvpnlink_parse_conf(list.l.first), 0) << c.inst.name;
    const std::string text = conf_of(root, c.inst.name);
    for (const std::string& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << c.inst.name << ": " << s;
    for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.inst.name << ": " << s;
  }
}

// A peer or name that would add a directive, a cipher beyond the table, or a
// connecting side without a peer: refused, and nothing written.
TEST_F(Openvpn, ConfigurationRefusals) {
  // The names come first, then peers with a line break, a space, quotes, or nothing at all, then a
  // bad second peer behind a good first one. Cipher 12 is one past 11, which the other tests use
  // with success.
  const std::vector<Inst> refused = {
      {.name = "..", .flags = 0},
      {.name = "a/b"},
      {.name = "s", .flags = 1, .peer1 = "host\nup /bin/sh"},
      {.name = "s", .flags = 1, .peer1 = "host 1194"},
      {.name = "s", .flags = 1, .peer1 = "\"q\""},
      {.name = "s", .flags = 1, .peer1 = ""},
      {.name = "s", .flags = 1, .peer1 = "ok", .peer2 = "bad;x"},
      {.name = "s", .cipher = 12},
  };
  for (const Inst& i : refused) {
    List list({i});
    EXPECT_EQ(clfwvpnlink_parse_conf(list.l.first), -2) << i.name << " " << i.peer1 << " " << i.peer2;
  }
  EXPECT_EQ(clfwvpnlink_parse_conf(nullptr), -2);
  // Most refusals use the name "s", so this one check shows that they did not even create the
  // directory: the checks come before any write.
  EXPECT_FALSE(fs::exists(root / "/etc/openvpn/s"));

  // The instance directory as a link elsewhere is not written through.
  fs::create_directories(root / "/etc/openvpn");
  fs::create_directories(root / "/elsewhere");
  // The name itself is valid here, so the refusal comes from the file system side and is -1 rather
  // than -2. The link's target must stay empty.
  fs::create_directory_symlink(root / "/elsewhere", root / "/etc/openvpn/linked");
  List linked({{.name = "linked"}});
  EXPECT_EQ(clfwvpnlink_parse_conf(linked.l.first), -1);
  EXPECT_TRUE(fs::is_empty(root / "/elsewhere"));
}

// openvpn reads the whole file and runs its crypto self-test with the static
// key, without opening a tunnel.  The system paths in the file point into the
// sandbox root for this, and the plug-in (not installed here) is left out.
TEST_F(Openvpn, OpenvpnAcceptsTheConfiguration) {
  save_entities(standard_entities());
  // The log, status and pid lines of the configuration point into these two directories, and
  // openvpn does not create them.
  fs::create_directories(root / "/var/log/openvpn");
  fs::create_directories(root / "/var/run");
  // The three cover different paths through the file: a connecting side with peers and routes, an
  // IPv6 tunnel with flags 2, and the plain default without addresses. Each uses a different
  // cipher.
  const std::vector<Inst> insts = {
      {.name = "branchoffice01",
       .local = "fw_local",
       .remote = "fw_remote",
       .flags = 7,
       .nets = {"branch_lan", "branch_host"},
       .peer1 = "192.0.2.1",
       .peer2 = "vpn.example.org"},
      {.name = "v6", .local = "fw_local6", .remote = "fw_remote6", .flags = 2, .cipher = 9},
      {.name = "udp", .flags = 0, .cipher = 10},
  };
  for (const Inst& i : insts) {
    List list({i});
    ASSERT_EQ(clfwvpnlink_parse_conf(list.l.first), 0);
    const std::string dir = root / ("/etc/openvpn/" + std::string(i.name));
    // The key goes where the secret line expects it. The directory exists only once
    // clfwvpnlink_parse_conf has run, so the order matters.
    ASSERT_EQ(run_tool({"openvpn", "--genkey", "secret", dir + "/static.key"}), 0);
    std::istringstream in(conf_of(root, i.name));
    std::string sandboxed;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("plugin ")) continue;
      for (const char* sys : {"/etc/openvpn/", "/var/log/openvpn/", "/var/run/"}) {
        const size_t at = line.find(sys);
        // The root's path is put in front of the system path in mid-line: "secret
        // /etc/openvpn/udp/static.key" becomes "secret " + root + "/etc/openvpn/udp/static.key".
        // Directives without such a path pass unchanged.
        if (at != std::string::npos) line.insert(at, root.path());
      }
      sandboxed += line + "\n";
    }
    root.write("/check.conf", sandboxed);
    EXPECT_EQ(run_tool({"openvpn", "--config", root / "/check.conf", "--test-crypto"}), 0)
        << i.name << "\n"
        << root.read("/var/log/openvpn/" + std::string(i.name) + ".log");
    // The log directive sends openvpn's messages to this file instead of its output, so the result
    // of the self-test has to be looked for here.
    EXPECT_NE(root.read("/var/log/openvpn/" + std::string(i.name) + ".log").find("self-test mode SUCCEEDED"),
              std::string::npos);
  }
}

// ---- the directory as bytes, and the replication request

TEST_F(Openvpn, EmptyDirectoryTravelsAsTheMarkerAlone) {
  fs::create_directories(root / OPENVPN_CONF_DIR);
  char* buf = nullptr;
  int len = 0;
  ASSERT_EQ(load_openvpn_dir_to_buffer(&buf, &len), 0);
  ASSERT_GT(len, 0);
  const std::string bytes(buf, static_cast<size_t>(len));
  std::free(buf);
  // The archive on disk is only a step on the way to the buffer and must not stay behind.
  EXPECT_FALSE(fs::exists(root / OPENVPN_CONF_ZIP));
  root.write("/copy.zip", bytes);
  std::string names;
  ASSERT_EQ(run_tool({"unzip", "-Z1", root / "/copy.zip"}, &names), 0);
  // The marker gives the archive one entry, so an empty directory still travels as real bytes and
  // is not mistaken for having nothing to install.
  EXPECT_EQ(names, "openvpn/.empty\n");

  // Installing replaces the directory instead of merging into it: the stale instance must go, and
  // the marker must not be left there either.
  root.write("/etc/openvpn/stale/stale.conf", "x\n");
  ASSERT_EQ(save_openvpn_dir_from_buffer(bytes.data(), static_cast<int>(bytes.size())), 0);
  EXPECT_TRUE(fs::is_directory(root / OPENVPN_CONF_DIR));
  EXPECT_TRUE(fs::is_empty(root / OPENVPN_CONF_DIR));
  EXPECT_FALSE(fs::exists(root / OPENVPN_CONF_ZIP));

  root.write("/etc/openvpn/keep.conf", "kept\n");
  // No bytes means nothing to install: success, with the directory untouched. That differs from
  // the archive of an empty directory above, which does clear it. Junk bytes give 2 and must also
  // leave keep.conf alone.
  EXPECT_EQ(save_openvpn_dir_from_buffer(nullptr, 0), 0);
  EXPECT_EQ(save_openvpn_dir_from_buffer(bytes.data(), 0), 0);
  EXPECT_EQ(save_openvpn_dir_from_buffer("junk", 4), 2);
  EXPECT_EQ(root.read("/etc/openvpn/keep.conf"), "kept\n");
  EXPECT_EQ(load_openvpn_dir_to_buffer(nullptr, &len), 1);
  fs::remove_all(root / OPENVPN_CONF_DIR);
  EXPECT_EQ(load_openvpn_dir_to_buffer(&buf, &len), 2);
  // buf still held the pointer released earlier, so null shows that the failing call cleared it
  // and a caller cannot free it twice.
  EXPECT_EQ(buf, nullptr);
}

TEST_F(Openvpn, ReplicationRequestIsOneZeroedMessage) {
  EXPECT_EQ(request_openvpn_dir_replication(), -2);  // nobody listening
  fs::create_directories(root / "/run");
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (root / FWVPNLINKD_SOCKET).c_str());
  // The socket must be bound before the request is made. The datagram then waits in its queue, so
  // one thread can send first and receive afterwards.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The result on success is the number of bytes sent, the same 2016 that arrive below.
  EXPECT_EQ(request_openvpn_dir_replication(), 2016);
  char buf[4096];
  // The buffer is larger than the message, so one longer than 2016 bytes would show up in n.
  // MSG_DONTWAIT makes a missing message fail the test instead of hanging it.
  const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
  close(s);
  ASSERT_EQ(n, 2016);
  EXPECT_EQ(buf[0], FWVPNLINK_CLUSTER_REPLICATION);
  // Only the first byte carries the request. The other 2015 must be zero, so that no leftover
  // memory of the sender travels with it.
  EXPECT_TRUE(std::all_of(buf + 1, buf + n, [](char c) { return c == 0; }));
}

}  // namespace
