// Shared pieces of the heartbeat and proxy-ARP tests: a network namespace of
// the test's own with a veth pair, heartbeat configurations built from entity
// names, and the entity table and cluster type as their writers store them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fwpulsed/fwpulsedstandin.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "store/cluster/clfwclusterconf.h"
#include "store/cluster/clfwpulse_conf.h"
#include "store/cluster/fwneigh.h"
#include "store/rules/rulefixtures.h"
#include "support/testroot.h"

namespace clusterfix {

inline int ip_cmd(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv = {access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv, out);
}

// Moves the calling thread (and the processes it starts) into a network
// namespace of its own with loopback up and the veth pair v0 / v1 up, v0
// holding 10.0.0.1/24 under the label v0:1 and 2001:db8::1/64: "" when done,
// else why not.
inline std::string own_network_with_veth() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  if (ip_cmd({"link", "set", "lo", "up"}) != 0) return "loopback cannot be brought up";
  if (ip_cmd({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0 ||
      ip_cmd({"addr", "add", "10.0.0.1/24", "dev", "v0", "label", "v0:1"}) != 0 ||
      ip_cmd({"-6", "addr", "add", "2001:db8::1/64", "dev", "v0", "nodad"}) != 0 ||
      ip_cmd({"link", "set", "v0", "up"}) != 0 || ip_cmd({"link", "set", "v1", "up"}) != 0)
    return "veth pair cannot be set up";
  return "";
}

// The MAC of a device as `ip -br link` shows it ("aa:bb:cc:dd:ee:ff").
inline std::string mac_of(const std::string& dev) {
  std::string out;
  if (ip_cmd({"-br", "link", "show", "dev", dev}, &out) != 0) return "";
  char name[64], state[32], mac[32];
  if (std::sscanf(out.c_str(), "%63s %31s %31s", name, state, mac) != 3) return "";
  return mac;
}

inline std::string mac_text(const vku8* m) {
  char t[18];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

inline Entity interface_ent(const char* name, const char* device) {
  Entity e = rulefix::typed(name, ENT_INTERFACE);
  std::snprintf(e.u.interf.device, sizeof e.u.interf.device, "%s", device);
  return e;
}

// A heartbeat interface: the entity of its device and its virtual-address
// entities.
struct HeartIf {
  std::string ifEnt;
  std::vector<std::string> virt;
  vku32 mcast = 0;
  vku8 flags = 0;
};

// A heartbeat configuration owning its records (released with
// clfwpulse_destroy_conf).
struct Conf {
  HeartConfHD hd{};
  Conf(const char* ctrl, std::vector<HeartIf> ifs, int enabled = 1) {
    std::snprintf(hd.name, sizeof hd.name, "member-a");
    std::snprintf(hd.ctrlIfEnt, sizeof hd.ctrlIfEnt, "%s", ctrl);
    hd.weight = 3;
    hd.enabled = static_cast<vku8>(enabled);
    hd.no = 1;
    hd.nIfs = static_cast<vki32>(ifs.size());
    hd.ifs = static_cast<HeartInterfaceHD*>(std::calloc(ifs.size() + 1, sizeof(HeartInterfaceHD)));
    for (size_t i = 0; i < ifs.size(); i++) {
      HeartInterfaceHD& r = hd.ifs[i];
      std::snprintf(r.ifEnt, sizeof r.ifEnt, "%s", ifs[i].ifEnt.c_str());
      r.mcast_ip = ifs[i].mcast;
      r.flags = ifs[i].flags;
      std::string list;
      for (const std::string& n : ifs[i].virt) list += n + '\0';
      r.sIpVirtEnts = static_cast<vki32>(list.size());
      r.ipVirtEnts = static_cast<char*>(std::calloc(list.size() + 1, 1));
      std::memcpy(r.ipVirtEnts, list.data(), list.size());
    }
  }
  ~Conf() { clfwpulse_destroy_conf(&hd); }
  Conf(const Conf&) = delete;
  Conf& operator=(const Conf&) = delete;
};

// The cluster type as its writer stores it (no change record without a lock).
inline void set_cluster_type(char type) { ASSERT_EQ(clfw_grava_cluster_conf(&type, 0), 0); }

inline void make_config_dir() { std::filesystem::create_directories(vk_root_path("/vekmar/config/firewall")); }

// The records of a stored proxy-ARP table.
inline std::vector<fwneigh_addr> arp_records(const TestRoot& root) {
  const std::string bytes = root.read(FWNEIGH_ARP_FILE);
  std::vector<fwneigh_addr> v;
  EXPECT_TRUE(fwneigh_parse_table(bytes.data(), bytes.size(), &v));
  return v;
}
inline std::vector<fwneigh6_addr> arp6_records(const TestRoot& root) {
  const std::string bytes = root.read(FWNEIGH_ARP6_FILE);
  std::vector<fwneigh6_addr> v;
  EXPECT_TRUE(fwneigh6_parse_table(bytes.data(), bytes.size(), &v));
  return v;
}

inline std::string ip_text(vku32 ip) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, t, sizeof t);
  return t;
}

// A test in a network namespace of its own (see own_network_with_veth), on a
// fresh root with the firewall's configuration folder and the heartbeat
// status of the fwpulsed stand-in.
class InOwnNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string why = own_network_with_veth();
    if (!why.empty()) GTEST_SKIP() << why;
    make_config_dir();
    ASSERT_EQ(pulse.start(root.path()), 0);
  }
  TestRoot root;
  FwpulsedStandIn pulse;
};

}  // namespace clusterfix
