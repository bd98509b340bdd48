/*
 * Checks how byte counters from a /proc/net/dev text become rates per second for each network
 * interface. Starting records a first reading in a linked list, each later reading turns the
 * difference into a rate, and finishing or clearing releases the list. The fixture tests rewrite
 * one file and pass the time in as a number, so the expected rates are exact. Table tests drive
 * the line parser and the rate arithmetic alone, and the last test measures real ping traffic
 * between two network namespaces.
 */
#include "runtime/sys/vkifstat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/sys/vkprocess.h"
#include "support/testroot.h"

namespace {

// One past the largest 32-bit counter value, for placing readings just below the wrap.
constexpr vku64 k32 = 1ULL << 32;

struct Iface {
  std::string name;
  vku64 in, out;
};

// A /proc/net/dev text as the kernel writes it.
std::string dev_text(const std::vector<Iface>& ifs) {
  std::string t =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const auto& i : ifs) {
    char line[400];
    // Bytes received are the first number and bytes sent the ninth. The packet columns always hold
    // 11 and 22, so a parser that reads the wrong column shows itself.
    std::snprintf(line, sizeof line, "%6s: %7llu 11 0 0 0 0 0 0 %8llu 22 0 0 0 0 0 0\n", i.name.c_str(),
                  static_cast<unsigned long long>(i.in), static_cast<unsigned long long>(i.out));
    t += line;
  }
  return t;
}

// The length is capped at 16 because a name that long can fill its field with no zero byte after
// it.
std::vector<std::string> names(const FWInterfacesStat& h) {
  std::vector<std::string> v;
  for (FWIfStat* n = h.interfaces; n != nullptr; n = n->prox) v.emplace_back(n->name, strnlen(n->name, 16));
  return v;
}

// Returns null for a name that is not in the list; most callers use the result unchecked, so they
// must ask for an interface that was present at the start.
const FWIfStat* node(const FWInterfacesStat& h, const std::string& name) {
  for (FWIfStat* n = h.interfaces; n != nullptr; n = n->prox)
    if (name == std::string(n->name, strnlen(n->name, 16))) return n;
  return nullptr;
}

// Samples a fixture file under a root: the file is rewritten in place between
// readings, as the kernel's would change.
class IfStatFixture : public ::testing::Test {
 protected:
  TestRoot root;
  const std::string file = root / "/proc-net-dev";
  FWInterfacesStat head{};
  // Set only by a successful init, so TearDown never finishes a list that was not started.
  bool started = false;

  void write(const std::vector<Iface>& ifs) { root.write("/proc-net-dev", dev_text(ifs)); }
  // Writes the first reading and starts at time 100.0, so a later sample at 101.0 covers exactly
  // one second.
  int init(const std::vector<Iface>& ifs, double now = 100.0) {
    write(ifs);
    int rc = ifstat_init_at(&head, file.c_str(), now);
    started = rc == 0;
    return rc;
  }
  void TearDown() override {
    if (started) ifstat_finish(&head);
  }
};

// With nothing but loopback and bridges the count is 0, yet starting still fails. A count of -1 is
// kept for a file that cannot be read.
TEST_F(IfStatFixture, LoopbackAndBridgesAreNotMeasured) {
  write({{"lo", 1, 1}, {"bridge0", 2, 2}});
  EXPECT_EQ(ifstat_getifnumber_path(file.c_str()), 0);
  EXPECT_EQ(init({{"lo", 1, 1}, {"bridge0", 2, 2}}), -1);
  EXPECT_EQ(head.ifcount, 0u);
  EXPECT_EQ(ifstat_getifnumber_path((root / "/missing").c_str()), -1);
  EXPECT_EQ(ifstat_init_at(&head, (root / "/missing").c_str(), 0), -1);
}

// New nodes go to the front, so the last interface in the file heads the list. Rates stay zero
// because one reading has no difference yet.
TEST_F(IfStatFixture, ListIsInReverseFileOrderWithRatesZero) {
  ASSERT_EQ(init({{"lo", 5, 5}, {"eth0", 10, 20}, {"bridge1", 5, 5}, {"eth1", 30, 40}}), 0);
  EXPECT_EQ(head.ifcount, 2u);
  EXPECT_EQ(names(head), (std::vector<std::string>{"eth1", "eth0"}));
  for (FWIfStat* n = head.interfaces; n != nullptr; n = n->prox) {
    EXPECT_EQ(n->bytes_in, 0u);
    EXPECT_EQ(n->bytes_out, 0u);
  }
}

TEST_F(IfStatFixture, RatesBetweenReadingsIncludingThe32BitWrap) {
  // eth0 starts 296 below 2^32, so the next reading of 100 is lower than the first and is taken as
  // a wrapped counter.
  ASSERT_EQ(init({{"eth0", k32 - 296, 1000}, {"eth1", 0, 0}}), 0);
  write({{"eth0", 100, 3000}, {"eth1", 999, 0}});
  EXPECT_EQ(ifstat_stats_at(&head, 101.0), 0);
  EXPECT_EQ(node(head, "eth0")->bytes_in, 395u);  // 100 + (2^32 - 1) - (2^32 - 296)
  EXPECT_EQ(node(head, "eth0")->bytes_out, 2000u);
  EXPECT_EQ(node(head, "eth1")->bytes_in, 999u);

  // Half a second later: the new counters were recorded, rates are per second.
  write({{"eth0", 600, 3000}, {"eth1", 1000, 7}});
  // eth0 went from 100 to 600, and 500 bytes in 0.5 seconds make 1000. eth1 gained 1 byte in and 7
  // out, which make 2 and 14.
  ifstat_stats_at(&head, 101.5);
  EXPECT_EQ(node(head, "eth0")->bytes_in, 1000u);
  EXPECT_EQ(node(head, "eth0")->bytes_out, 0u);
  EXPECT_EQ(node(head, "eth1")->bytes_in, 2u);
  EXPECT_EQ(node(head, "eth1")->bytes_out, 14u);
}

TEST_F(IfStatFixture, ZeroIntervalKeepsRatesAndCountsOnLater) {
  ASSERT_EQ(init({{"eth0", 0, 0}}), 0);
  write({{"eth0", 500, 0}});
  ifstat_stats_at(&head, 101.0);
  write({{"eth0", 800, 0}});
  ifstat_stats_at(&head, 101.0);  // same instant: nothing measurable
  EXPECT_EQ(node(head, "eth0")->bytes_in, 500u);
  ifstat_stats_at(&head, 100.5);  // a clock that went back: likewise
  EXPECT_EQ(node(head, "eth0")->bytes_in, 500u);
  ifstat_stats_at(&head, 102.0);  // the 300 bytes are counted over the whole second
  EXPECT_EQ(node(head, "eth0")->bytes_in, 300u);
}

// The set of interfaces is fixed when measuring starts. One that disappears stays in the list with
// its last rate, and one that appears later is ignored.
TEST_F(IfStatFixture, OnlyInterfacesPresentAtStartAreMeasured) {
  ASSERT_EQ(init({{"eth0", 0, 0}, {"eth1", 0, 0}}), 0);
  write({{"eth0", 100, 100}, {"eth1", 200, 200}});
  ifstat_stats_at(&head, 101.0);
  write({{"eth0", 300, 300}, {"tun0", 5, 5}});  // eth1 removed, tun0 added
  ifstat_stats_at(&head, 102.0);
  EXPECT_EQ(names(head), (std::vector<std::string>{"eth1", "eth0"}));
  EXPECT_EQ(node(head, "eth0")->bytes_in, 200u);
  EXPECT_EQ(node(head, "eth1")->bytes_in, 200u);  // keeps its last rate
  EXPECT_EQ(node(head, "tun0"), nullptr);
}

TEST_F(IfStatFixture, RestartWithoutFinishReleasesTheFirstRun) {
  ASSERT_EQ(init({{"eth0", 0, 0}}), 0);
  // Releases the nodes of the first run, so the head can be started again; TearDown then finishes
  // only the second run.
  ifstat_clear(&head);
  ASSERT_EQ(init({{"eth1", 0, 0}, {"eth2", 0, 0}}), 0);  // leak checker watches the first run
  EXPECT_EQ(names(head), (std::vector<std::string>{"eth2", "eth1"}));
}

// A reading lower than the one before is a wrap if the old value fitted in 32 bits. Otherwise it
// is a reset, and the new value alone is the count: 2^40 to 50 gives 50. Rates too large for 32
// bits stop at the maximum, since converting an out-of-range double to an integer is undefined in
// C++. NaN seconds need care of their own, because a NaN compares false with everything, including
// a test for zero or less.
TEST(IfStatRate, ClampedNeverUndefined) {
  const struct {
    vku64 before, after;
    double seconds;
    vku32 rate;
  } cases[] = {
      {1000, 3000, 2.0, 1000},
      {0, 999, 1.5, 666},                                       // truncated
      {k32 - 296, 100, 1.0, 395},                               // 32-bit wrap
      {k32 - 1, 0, 1.0, 0},                                     // wrap from the top
      {(1ULL << 40), 50, 1.0, 50},                              // 64-bit counter reset
      {0, 1ULL << 40, 1.0, std::numeric_limits<vku32>::max()},  // beyond 32 bits
      {0, ~0ULL, 1e-6, std::numeric_limits<vku32>::max()},
      {7, 7, 1.0, 0},
      {0, 100, 0.0, 0},  // no interval
      {0, 100, -1.0, 0},
      {0, 100, std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ifstat_rate(c.before, c.after, c.seconds), c.rate) << c.before << " -> " << c.after << " / " << c.seconds;
}

// A line needs a name of 1 to 16 characters, a colon and at least nine numbers; blanks after the
// colon are optional. The columns between the two byte counts are checked as well, so an "x" or
// "-5" there refuses the line. Header, loopback and bridge lines are refused in the same way.
TEST(IfStatLine, ParsesTheKernelsLines) {
  const struct {
    const char* line;
    int rc;
    const char* name;
    vku64 in, out;
  } cases[] = {
      {"  eth0:    1000   10 0 0 0 0 0 0     2000   20 0 0 0 0 0 0\n", 0, "eth0", 1000, 2000},
      {"vkt10837x:4294967296 3 0 0 0 0 0 0 328 4 0 0 0 0 0 0\n", 0, "vkt10837x", 4294967296ULL, 328},
      {"\teth1:\t1\t2\t3\t4\t5\t6\t7\t8\t9\n", 0, "eth1", 1, 9},
      {"eth2: 18446744073709551615 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0", 0, "eth2", ~0ULL, 1},
      {"0123456789abcdef: 1 2 3 4 5 6 7 8 9\n", 0, "0123456789abcdef", 1, 9},
      {"Inter-|   Receive |  Transmit\n", -1, "", 0, 0},
      {"    lo: 1 2 3 4 5 6 7 8 9\n", -1, "", 0, 0},
      {"bridge7: 1 2 3 4 5 6 7 8 9\n", -1, "", 0, 0},
      {"   : 1 2 3 4 5 6 7 8 9\n", -1, "", 0, 0},
      {"eth0: 1 2 3 4 5 6 7 8\n", -1, "", 0, 0},
      {"eth0: 1 2 3 4 x 6 7 8 9\n", -1, "", 0, 0},
      {"eth0: 1 2 3 4 -5 6 7 8 9\n", -1, "", 0, 0},
      {"eth0: 18446744073709551616 2 3 4 5 6 7 8 9\n", -1, "", 0, 0},
      {"0123456789abcdefg: 1 2 3 4 5 6 7 8 9\n", -1, "", 0, 0},
  };
  for (const auto& c : cases) {
    // One more than the longest name, because the parser ends the name with a zero byte even when
    // it has all 16 characters.
    char name[IFSTAT_NAMESIZE + 1];
    // A refused line must clear both counters and the name, so neither may keep its 7.
    vku64 in = 7, out = 7;
    EXPECT_EQ(get_line_information(c.line, name, &in, &out), c.rc) << c.line;
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_EQ(in, c.in) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST(IfStatList, AddClearAndZero) {
  FWInterfacesStat head{};
  ASSERT_EQ(ifstat_addif(&head, "eth0", 1, 2), 0);
  ASSERT_EQ(ifstat_addif(&head, "a-name-of-16-chr", 3, 4), 0);
  // Allocated on the heap because the list takes the node over and ifstat_clear releases it at the
  // end. calloc also supplies the zero byte after the four characters copied below.
  auto* own = static_cast<FWIfStat*>(std::calloc(1, sizeof(FWIfStat)));
  std::memcpy(own->name, "ppp0", 4);
  ifstat_addifstat(&head, own);
  EXPECT_EQ(head.ifcount, 3u);
  EXPECT_EQ(names(head), (std::vector<std::string>{"ppp0", "a-name-of-16-chr", "eth0"}));
  EXPECT_EQ(std::memcmp(head.interfaces->prox->name, "a-name-of-16-chr", 16), 0);

  // Copies only the head, so both heads point at the same nodes. Without the copy the nodes would
  // be unreachable after ifstat_zero, and would leak.
  FWInterfacesStat copy = head;
  ifstat_zero(&head);
  EXPECT_EQ(head.ifcount, 0u);
  EXPECT_EQ(head.interfaces, nullptr);
  EXPECT_EQ(copy.interfaces, own);  // forgotten, not freed
  EXPECT_EQ(ifstat_clear(&copy), 0);
  EXPECT_EQ(copy.ifcount, 0u);
  EXPECT_EQ(copy.interfaces, nullptr);
}

// Live counters: two network namespaces joined by a veth pair; ping from one
// side and read that side's /proc/net/dev.
class NetNs {
 public:
  NetNs() {
    // The process id keeps runs at the same time apart. The names must stay short, as Linux allows
    // 15 characters for an interface: "vkp", seven digits and one letter make 11.
    const std::string tag = "vkp" + std::to_string(getpid());
    a_ = tag + "a";
    b_ = tag + "b";
    ifa_ = tag + "x";
    ifb_ = tag + "y";
    ip_ = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  }
  // Deletes only the namespaces that were really made. The veth pair goes with them, so the links
  // need no removal of their own.
  ~NetNs() {
    if (made_a_) ip({"netns", "del", a_});
    if (made_b_) ip({"netns", "del", b_});
  }
  // Empty on success, else why the namespaces could not be made.
  std::string make() {
    if ((made_a_ = ip({"netns", "add", a_}) == 0) == false) return "ip netns add not permitted here";
    // If this one fails, made_a_ is already set and the destructor still removes the first
    // namespace.
    if ((made_b_ = ip({"netns", "add", b_}) == 0) == false) return "ip netns add not permitted here";
    // Both ends are created directly inside their namespaces, so neither shows up among the host's
    // interfaces. The chain stops at the first command that fails.
    if (ip({"link", "add", ifa_, "netns", a_, "type", "veth", "peer", "name", ifb_, "netns", b_}) != 0 ||
        ip({"-n", a_, "addr", "add", "10.201.7.1/24", "dev", ifa_}) != 0 ||
        ip({"-n", b_, "addr", "add", "10.201.7.2/24", "dev", ifb_}) != 0 ||
        ip({"-n", a_, "link", "set", ifa_, "up"}) != 0 || ip({"-n", b_, "link", "set", ifb_, "up"}) != 0)
      return "veth pair could not be set up";
    return "";
  }
  // Runs inside the first namespace, so requests leave through its veth end and the replies come
  // back in there.
  int ping(int count, int size) {
    return vk_run_argv({ip_, "netns", "exec", a_, "/usr/bin/ping", "-q", "-c", std::to_string(count), "-i", "0.01",
                        "-s", std::to_string(size), "-W", "2", "10.201.7.2"},
                       20000);
  }
  const std::string& ns_a() const { return a_; }
  const std::string& if_a() const { return ifa_; }

 private:
  int ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip_};
    argv.insert(argv.end(), args.begin(), args.end());
    return vk_run_argv(argv, 10000);
  }
  std::string ip_, a_, b_, ifa_, ifb_;
  bool made_a_ = false, made_b_ = false;
};

// Opens /proc/net/dev from inside a namespace: the open file keeps reading
// that namespace after this thread has gone back.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns) {
    // Opened before the switch, while it still names the namespace to return to.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // True only once setns has succeeded, so the destructor switches back only after a real
    // switch. setns moves the calling thread alone.
    ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~InNamespace() {
    if (ok_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

TEST(IfStatLive, PingShowsUpInTheCounters) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NetNs ns;
  std::string why = ns.make();
  // Only a refusal to create namespaces skips the test; a veth setup that fails afterwards is a
  // test failure.
  if (why == "ip netns add not permitted here") GTEST_SKIP() << why;
  ASSERT_EQ(why, "");

  FWInterfacesStat head{};
  {
    // The block ends before the ping, which puts this thread back in its own namespace while the
    // list goes on sampling the other one.
    InNamespace in(ns.ns_a());
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(ifstat_getifnumber(), 1);  // lo is not counted
    ASSERT_EQ(ifstat_init_at(&head, IFSTAT_PROC_FILE, 0.0), 0);
  }
  ASSERT_EQ(names(head), std::vector<std::string>{ns.if_a()});
  const int pings = 5, payload = 1000;
  ASSERT_EQ(ns.ping(pings, payload), 0);
  ifstat_stats_at(&head, 1.0);                // one "second": the rates are the byte counts
  // One frame is 1000 + 8 + 20 + 14 = 1042 bytes, so five pings make at least 5210 bytes each way,
  // and the upper limits below come to 9306.
  const vku32 frame = payload + 8 + 20 + 14;  // ICMP, IPv4 and Ethernet headers
  const FWIfStat* n = head.interfaces;
  EXPECT_GE(n->bytes_out, pings * frame);
  EXPECT_GE(n->bytes_in, pings * frame);
  EXPECT_LT(n->bytes_out, pings * frame + 4096);  // plus a little ARP and IPv6 chatter
  EXPECT_LT(n->bytes_in, pings * frame + 4096);
  ifstat_finish(&head);
}

}  // namespace
