// The proxy-ARP tables: the lock between processes, torn and failed files,
// the signals on close, and, in a network namespace of the test's own with a
// veth pair, the device and MAC found for each address.
#include "store/cluster/fwneigh.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <set>

#include "clusterfix.h"
#include "fwpulsed/fwpulsedstandin.h"
#include "store/cluster/clfwpulse_macs.h"
#include "store/conv/clfwconv.h"
#include "support/daemon_recorder.h"

namespace {

using namespace clusterfix;

fwneigh_addr rec4(const char* ip, const char* dev, vku8 last) {
  fwneigh_addr r{};
  inet_pton(AF_INET, ip, &r.ip);
  std::snprintf(r.dev, sizeof r.dev, "%s", dev);
  // With last = 1 the MAC is 01:11:21:31:41:51, so records made with different values can be told
  // apart by it. Fields not set here stay zero, which whole-record byte comparisons rely on.
  for (int i = 0; i < 6; i++) r.mac[i] = static_cast<vku8>(0x10 * i + last);
  return r;
}

// The stored table is its records back to back with no header, so the vector's memory is exactly
// the expected file content.
std::string bytes_of(const std::vector<fwneigh_addr>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(fwneigh_addr));
}

// Runs `fn` in a child process: its result (0 to 255), or -1 when it did not
// end normally.
template <typename F>
int in_child(F fn) {
  const pid_t pid = fork();
  // _exit ends the child without running destructors or exit handlers, so objects copied by the
  // fork, such as the test's root folder, are not torn down twice. Only the low 8 bits come back:
  // a -1 from fn would be seen as 255.
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child process started now, with this process's state as it is now, that
// runs `fn` when asked: a process that opened no table itself.
class LaterChild {
 public:
  template <typename F>
  explicit LaterChild(F fn) {
    if (pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char c;
      // If the child kept its own copy of the write end, its read would never end when the parent
      // goes away without asking. With it closed, read returns 0 and the child exits with 99.
      close(go_[1]);
      _exit(read(go_[0], &c, 1) == 1 ? fn() : 99);
    }
    close(go_[0]);
  }
  // Its result (0 to 255), or -1 when it did not end normally.
  int run() {
    const char c = 'g';
    if (write(go_[1], &c, 1) != 1) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  ~LaterChild() { close(go_[1]); }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class ArpTable : public ::testing::Test {
 protected:
  void SetUp() override { make_config_dir(); }
  TestRoot root;
};

TEST_F(ArpTable, AnotherProcessWaitsNotWhileTheTableIsOpen) {
  // This child has to be forked before the table is opened here. One forked later would inherit
  // the open state and get 10, not the 1 that means another process holds the lock.
  LaterChild other([] { return fw_init_arp(); });
  ASSERT_EQ(fw_init_arp(), 0);
  EXPECT_EQ(fw_init_arp(), 10);  // open here already
  EXPECT_EQ(other.run(), 1);
  EXPECT_EQ(in_child([] { return fw_init_arp6(); }), 0);  // the other table has its own lock
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_EQ(fw_close_arp(), -1);
  // The close put a new file at the path: the next writer locks that one.
  EXPECT_EQ(in_child([] { return fw_init_arp() == 0 && fw_close_arp() == 0 ? 0 : 1; }), 0);
  struct stat st;
  ASSERT_EQ(stat((root / FWNEIGH_ARP_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ArpTable, WholeTablesAreKeptAndTornOnesRefusedUntouched) {
  const std::vector<fwneigh_addr> two = {rec4("10.0.0.7", "eth0", 1), rec4("10.0.0.8", "eth1", 2)};
  const std::string good = bytes_of(two);
  struct Case {
    std::string content;
    int rc;
  } cases[] = {{good, 0}, {good + std::string(2, 'x'), 3}, {good.substr(0, 23), 3}};
  // Neither damaged length is a whole number of records: one has two bytes too many, the other is
  // cut at 23 bytes. Only the successful open is followed by a close.
  for (const Case& c : cases) {
    root.write(FWNEIGH_ARP_FILE, c.content, 0600);
    ASSERT_EQ(fw_init_arp(), c.rc) << c.content.size();
    if (c.rc == 0) {
      ASSERT_EQ(fw_close_arp(), 0);
    }
    EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), c.content) << c.content.size();
  }
  // After a refusal nothing stays open or locked.
  EXPECT_EQ(in_child([] { return fw_init_arp(); }), 3);
}

TEST_F(ArpTable, RemovingAnAddressRemovesEveryEntryOfItAndKeepsTheOrder) {
  // The address appears at positions 0 and 2 with different devices, so the removal must go by
  // address alone and continue after the first hit. Records 1 and 3 remain.
  const std::vector<fwneigh_addr> recs = {rec4("10.0.0.7", "eth0", 1), rec4("10.0.0.8", "eth0", 2),
                                          rec4("10.0.0.7", "eth1", 3), rec4("10.0.0.9", "eth1", 4)};
  root.write(FWNEIGH_ARP_FILE, bytes_of(recs), 0600);
  ASSERT_EQ(fw_init_arp(), 0);
  EXPECT_EQ(fw_remove_arp("10.0.0.7"), 0);
  EXPECT_EQ(fw_remove_arp("10.0.0.99"), 0);
  // Removing an absent address, or text that is no address, returns 0 and changes nothing.
  EXPECT_EQ(fw_remove_arp("not an address"), 0);
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), bytes_of({recs[1], recs[3]}));
}

TEST_F(ArpTable, AFailedWriteKeepsTheStoredTableAndSignalsNobody) {
  const std::vector<fwneigh_addr> three = {rec4("10.0.0.7", "eth0", 1), rec4("10.0.0.8", "eth0", 2),
                                           rec4("10.0.0.9", "eth0", 3)};
  root.write(FWNEIGH_ARP_FILE, bytes_of(three), 0600);
  DaemonRecorder neighd("fwneighd");
  // A file-size limit below the table makes the write fail.
  EXPECT_EQ(in_child([] {
              // Writing beyond the limit raises SIGXFSZ, which would kill the child; when it is
              // ignored, the write fails with an error that the close can report as 1. The limit
              // is set in the child, so the test process keeps its own. A result of 9 marks a
              // failed setup.
              signal(SIGXFSZ, SIG_IGN);
              rlimit lim{48, 48};
              if (setrlimit(RLIMIT_FSIZE, &lim) != 0 || fw_init_arp() != 0) return 9;
              return fw_close_arp();
            }),
            1);
  EXPECT_EQ(root.read(FWNEIGH_ARP_FILE), bytes_of(three));
  EXPECT_EQ(neighd.take(), std::set<int>{});
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "/vekmar/config/firewall"))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ArpTable, ClosingSignalsTheDaemonsThatReadTheTables) {
  DaemonRecorder neighd("fwneighd");
  DaemonRecorder roamlinkd("fwroamlinkd");
  // Nothing is changed between open and close, yet the signals are sent. The IPv4 table signals
  // both daemons; the IPv6 table signals only fwneighd, with a different signal.
  ASSERT_EQ(fw_init_arp(), 0);
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_EQ(neighd.take(), std::set<int>{SIGHUP});
  EXPECT_EQ(roamlinkd.take(), std::set<int>{SIGUSR2});
  ASSERT_EQ(fw_init_arp6(), 0);
  ASSERT_EQ(fw_close_arp6(), 0);
  EXPECT_EQ(neighd.take(), std::set<int>{SIGUSR1});
  EXPECT_EQ(roamlinkd.take(), std::set<int>{});
}

TEST(PrefixMatch, FirstBitsAgree) {
  in6_addr net{}, a{};
  // The third group holds bits 33 to 48, so /40 ends after the byte ab and bit 41 is the top bit
  // of the next byte: 0xff has it set and differs from 0x00, while 0x7f does not. A prefix above
  // 128 acts as 128, and one of zero or less matches everything.
  inet_pton(AF_INET6, "2001:db8:ab00::", &net);
  struct Case {
    const char* addr;
    int prefix;
    int in;
  } cases[] = {
      {"2001:db8:ab00::1", 40, 1},
      {"2001:db8:abff::1", 40, 1},
      {"2001:db8:abff::1", 41, 0},
      {"2001:db8:ab7f::", 41, 1},
      {"2001:db8:ab00::", 128, 1},
      {"2001:db8:ab00::1", 128, 0},
      {"2001:db8:ab00::1", 500, 0},
      {"ffff::", 0, 1},
      {"ffff::", -3, 1},
  };
  for (const Case& c : cases) {
    inet_pton(AF_INET6, c.addr, &a);
    EXPECT_EQ(vkip_is_in_net(net.s6_addr, c.prefix, a.s6_addr), c.in) << c.addr << "/" << c.prefix;
  }
}

TEST(IfInet6, LinesGiveAddressPrefixAndDevice) {
  // The prefix is hexadecimal: 80 is 128 and 40 is 64. Three of the five lines come out: the one
  // without a device is kept with prefix -1 and an empty name, while the bad address and the cut
  // last line are dropped.
  const std::string text =
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "20010db8000000000000000000000001 1a3 40 00 80 veth-long\n"  // an index wider than two digits
      "fe80000000000000020000fffe000001 02 40 20 80\n"             // no device
      "zz800000000000000000000000000001 02 40 20 80     eth0\n"    // not an address
      "2001";
  const std::vector<FwIfInet6> v = fwneigh_parse_if_inet6(text.data(), text.size());
  ASSERT_EQ(v.size(), 3u);
  char t[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &v[0].addr, t, sizeof t), "::1");
  EXPECT_EQ(v[0].prefix, 128);
  EXPECT_EQ(v[0].dev, "lo");
  EXPECT_STREQ(inet_ntop(AF_INET6, &v[1].addr, t, sizeof t), "2001:db8::1");
  EXPECT_EQ(v[1].prefix, 64);
  EXPECT_EQ(v[1].dev, "veth-long");
  EXPECT_EQ(v[2].prefix, -1);
  EXPECT_EQ(v[2].dev, "");

  TestRoot root;
  root.write("/proc-net-if_inet6", text);
  in6_addr* ips = nullptr;
  int n = 0;
  // The same text read from a file gives the addresses in the same order, including the one
  // without a device. The array belongs to the caller, who releases it with free.
  ASSERT_EQ(fw_retorna_ips_6_at((root / "/proc-net-if_inet6").c_str(), &ips, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::memcmp(&ips[1], &v[1].addr, 16), 0);
  std::free(ips);
  // ips still holds the freed pointer here, so the null check afterwards shows that a failed read
  // resets it.
  EXPECT_EQ(fw_retorna_ips_6_at((root / "/missing").c_str(), &ips, &n), 1);
  EXPECT_EQ(ips, nullptr);
}

// ---- in a network namespace of the test's own

class NeighNet : public InOwnNetwork {
 protected:
  // A cooperative cluster whose heartbeat is on and whose MAC file names v0.
  void cluster_mac_for_v0(const char* mac_line) {
    pulse.update([](fwpulse_status& st) { st.clusterType = FWPULSE_COOPERATIVE; });
    // No interface is listed, but enabled defaults to 1, so the stored configuration has the
    // heartbeat on.
    Conf conf("ctrl", {});
    ASSERT_EQ(clfwpulse_save_conf(&conf.hd, 2), 0);
    root.write(CLUSTER_MACS_FILE, mac_line);
  }
};

TEST_F(NeighNet, AnAddressGetsTheDeviceAndMacOfTheNetworkThatHoldsIt) {
  const std::string own_mac = mac_of("v0");
  ASSERT_FALSE(own_mac.empty());
  ASSERT_EQ(fw_init_arp(), 0);
  EXPECT_EQ(fw_acrescenta_arp("10.0.0.5"), 0);
  EXPECT_EQ(fw_acrescenta_arp("10.0.0.5"), 0);   // not looked for: a second entry
  EXPECT_EQ(fw_acrescenta_arp("10.0.1.5"), 1);   // outside every network
  EXPECT_EQ(fw_acrescenta_arp("127.0.0.2"), 1);  // loopback answers for nobody
  EXPECT_EQ(fw_acrescenta_arp("10.0.0.300"), 1);
  ASSERT_EQ(fw_close_arp(), 0);
  std::vector<fwneigh_addr> v = arp_records(root);
  ASSERT_EQ(v.size(), 2u);
  for (const fwneigh_addr& r : v) {
    EXPECT_STREQ(r.dev, "v0");  // the label's alias suffix cut
    EXPECT_EQ(mac_text(r.mac), own_mac);
    EXPECT_EQ(ip_text(r.ip), "10.0.0.5");
    EXPECT_EQ(r.if_index, 0);
  }
  ASSERT_EQ(fw_init_arp(), 0);
  // One removal takes out both entries made above, so the stored table ends up empty.
  EXPECT_EQ(fw_remove_arp("10.0.0.5"), 0);
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_TRUE(arp_records(root).empty());

  ASSERT_EQ(fw_init_arp6(), 0);
  EXPECT_EQ(fw_acrescenta_arp6("2001:db8::5"), 0);
  EXPECT_EQ(fw_acrescenta_arp6("2001:db9::5"), 1);
  ASSERT_EQ(fw_close_arp6(), 0);
  std::vector<fwneigh6_addr> v6 = arp6_records(root);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_STREQ(v6[0].dev, "v0");
  EXPECT_EQ(mac_text(v6[0].mac), own_mac);
}

TEST_F(NeighNet, TheClusterMacOfTheDeviceIsAnnouncedInstead) {
  // v1 comes first in the file, so taking the first line would give the MAC ending in 66; the
  // lookup has to match the device name. The dotted text comes out as six raw bytes at the start
  // of sa_data.
  cluster_mac_for_v0("v1 00.11.22.33.44.66\nv0 00.11.22.33.44.55\n");
  sockaddr hw{};
  char dev[FWNEIGH_DEV_SIZE] = {};
  in_addr a{};
  inet_pton(AF_INET, "10.0.0.5", &a);
  ASSERT_EQ(get_ether_addr(a.s_addr, &hw, dev), 1);
  EXPECT_STREQ(dev, "v0");
  EXPECT_EQ(mac_text(reinterpret_cast<const vku8*>(hw.sa_data)), "00:11:22:33:44:55");
  in6_addr a6{};
  inet_pton(AF_INET6, "2001:db8::9", &a6);
  ASSERT_EQ(get_ether_addr6(&a6, &hw, dev), 1);
  EXPECT_EQ(mac_text(reinterpret_cast<const vku8*>(hw.sa_data)), "00:11:22:33:44:55");
}

TEST_F(NeighNet, WithoutTheHeartbeatStatusNoEntryCanBeAdded) {
  pulse.stop();
  ASSERT_EQ(fw_init_arp(), 0);
  EXPECT_EQ(fw_acrescenta_arp("10.0.0.5"), 1);
  ASSERT_EQ(fw_close_arp(), 0);
  EXPECT_TRUE(arp_records(root).empty());
}

TEST_F(NeighNet, EthernetSocketsAndOwnAddresses) {
  const int fd = fwneigh_open_eth_sock("v0");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // lo exists but is no Ethernet device, which gives -5; a name with no device gives -4.
  EXPECT_EQ(fwneigh_open_eth_sock("lo"), -5);
  EXPECT_EQ(fwneigh_open_eth_sock("nosuchdev"), -4);

  vku32* ips = nullptr;
  int n = 0;
  ASSERT_EQ(fw_retorna_ips(&ips, &n), 0);
  std::set<std::string> got;
  for (int i = 0; i < n; i++) got.insert(ip_text(ips[i]));
  std::free(ips);
  // The new namespace holds exactly these two IPv4 addresses. For IPv6 only presence is checked
  // below, since the kernel may give v0 and v1 link-local addresses of their own.
  EXPECT_EQ(got, (std::set<std::string>{"127.0.0.1", "10.0.0.1"}));

  in6_addr* ips6 = nullptr;
  ASSERT_EQ(fw_retorna_ips_6(&ips6, &n), 0);
  std::set<std::string> got6;
  char t[INET6_ADDRSTRLEN];
  for (int i = 0; i < n; i++) got6.insert(inet_ntop(AF_INET6, &ips6[i], t, sizeof t));
  std::free(ips6);
  EXPECT_TRUE(got6.count("::1") == 1 && got6.count("2001:db8::1") == 1) << n;
}

}  // namespace
