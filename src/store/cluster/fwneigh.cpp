#include "store/cluster/fwneigh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/cluster/clfwpulse_macs.h"

namespace {

// Room for 2048 entries of the kernel's interface list.
constexpr size_t kIfconfBytes = 81920;
// Far beyond any if_inet6 the kernel writes.
constexpr size_t kMaxIfInet6Bytes = 16u << 20;

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

using MacList = std::unique_ptr<ClusterMacs, decltype(&clfwpulse_free_cluster_macs)>;

// A local interface that may answer for an address: its network and the
// device and MAC an entry names.
struct LocalIf {
  vku8 addr[16];  // an IPv4 address in its first four bytes
  vku32 mask;     // IPv4
  int prefix;     // IPv6
  char dev[FWNEIGH_DEV_SIZE];
  vku8 mac[6];
};

// Checks that the interface `label` may carry proxy entries (up, broadcast,
// ARP, neither loopback nor point-to-point) and finds its device name (the
// label without its alias suffix) and the MAC to announce: the cluster's for
// that device, else the device's own.  A device name that does not fit an
// entry is passed over rather than cut, as a cut name would name another
// device or none.
bool usable(int fd, const char* label, const ClusterMacs* macs, LocalIf* out) {
  ifreq q{};
  std::snprintf(q.ifr_name, sizeof q.ifr_name, "%s", label);
  if (ioctl(fd, SIOCGIFFLAGS, &q) != 0) return false;
  const int f = q.ifr_flags;
  if ((f & IFF_UP) == 0 || (f & IFF_BROADCAST) == 0 || (f & (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_NOARP)) != 0)
    return false;
  const size_t n = std::strcspn(label, ":");
  if (n >= FWNEIGH_DEV_SIZE) return false;
  std::memset(out->dev, 0, sizeof out->dev);
  std::memcpy(out->dev, label, n);
  for (const ClusterMacs* m = macs; m != nullptr; m = m->next) {
    if (std::strncmp(m->if_name, out->dev, sizeof m->if_name) == 0) {
      std::memcpy(out->mac, m->mac, sizeof out->mac);
      return true;
    }
  }
  ifreq h{};
  std::memcpy(h.ifr_name, out->dev, n);
  if (ioctl(fd, SIOCGIFHWADDR, &h) != 0) return false;
  std::memcpy(out->mac, h.ifr_hwaddr.sa_data, sizeof out->mac);
  return true;
}

MacList cluster_macs(bool* ok) {
  ClusterMacs* macs = nullptr;
  *ok = clfwpulse_get_cluster_macs(&macs) == 0;
  return MacList(macs, &clfwpulse_free_cluster_macs);
}

// The interfaces that may answer for IPv4 addresses, in the kernel's order;
// false when the cluster MACs or the interface list cannot be read.
bool local_ifs4(std::vector<LocalIf>* out) {
  out->clear();
  bool ok = false;
  MacList macs = cluster_macs(&ok);
  if (!ok) return false;
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<ifreq> reqs;
  if (s.fd < 0 || !fwneigh_ifconf(s.fd, kIfconfBytes, &reqs)) return false;
  for (const ifreq& r : reqs) {
    LocalIf li{};
    if (!usable(s.fd, r.ifr_name, macs.get(), &li)) continue;
    ifreq m = r;
    if (ioctl(s.fd, SIOCGIFNETMASK, &m) != 0) continue;
    const vku32 a = reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr;
    std::memcpy(li.addr, &a, 4);
    li.mask = reinterpret_cast<const sockaddr_in*>(&m.ifr_netmask)->sin_addr.s_addr;
    out->push_back(li);
  }
  return true;
}

bool local_ifs6(std::vector<LocalIf>* out) {
  out->clear();
  bool ok = false;
  MacList macs = cluster_macs(&ok);
  if (!ok) return false;
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<FwIfInet6> lines;
  if (s.fd < 0 || !fwneigh_read_if_inet6(kIfInet6Path, &lines)) return false;
  for (const FwIfInet6& l : lines) {
    LocalIf li{};
    if (l.prefix < 0 || !usable(s.fd, l.dev.c_str(), macs.get(), &li)) continue;
    std::memcpy(li.addr, &l.addr, 16);
    li.prefix = l.prefix;
    out->push_back(li);
  }
  return true;
}

const LocalIf* find4(const std::vector<LocalIf>& ifs, vku32 ip) {
  for (const LocalIf& li : ifs) {
    vku32 a;
    std::memcpy(&a, li.addr, 4);
    if ((a & li.mask) == (ip & li.mask)) return &li;
  }
  return nullptr;
}

const LocalIf* find6(const std::vector<LocalIf>& ifs, const in6_addr& ip) {
  for (const LocalIf& li : ifs) {
    // Such an address must be the interface's own, not merely in its network.
    const int prefix = (ip.s6_addr[1] & 0x02) != 0 ? 128 : li.prefix;
    if (vkip_is_in_net(li.addr, prefix, ip.s6_addr) == 1) return &li;
  }
  return nullptr;
}

void answer(const LocalIf& li, sockaddr* hw, char* dev) {
  std::memset(hw, 0, sizeof *hw);
  hw->sa_family = ARPHRD_ETHER;
  std::memcpy(hw->sa_data, li.mac, sizeof li.mac);
  std::memcpy(dev, li.dev, FWNEIGH_DEV_SIZE);
}

// ---- one open table

// An address as a table indexes it: IPv4 ones in the first four bytes.
using AddrKey = std::array<vku8, 16>;

struct AddrKeyHash {
  size_t operator()(const AddrKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

// The records in file order, indexed by address so that removing an address
// costs what it removes, and the local interfaces read once per open table.
// A removed record stays in place, marked, until the table is stored; the
// records of one address are chained from the last one added.
template <typename Rec>
struct OpenTable {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  int fd = -1;
  std::vector<Rec> recs;
  std::vector<char> alive;
  std::vector<size_t> same_before;  // the previous record of the same address
  std::unordered_map<AddrKey, size_t, AddrKeyHash> last;
  int ifs_state = 0;  // 0 not read yet, 1 read, -1 unreadable
  std::vector<LocalIf> ifs;

  static AddrKey key(const Rec& r);

  void append(const Rec& r) {
    const size_t i = recs.size();
    recs.push_back(r);
    alive.push_back(1);
    auto [it, fresh] = last.try_emplace(key(r), i);
    same_before.push_back(fresh ? kNone : it->second);
    it->second = i;
  }
  void remove(const AddrKey& k) {
    auto it = last.find(k);
    if (it == last.end()) return;
    for (size_t i = it->second; i != kNone; i = same_before[i]) alive[i] = 0;
    last.erase(it);
  }
  void reset() {
    recs.clear();
    alive.clear();
    same_before.clear();
    last.clear();
    ifs.clear();
    ifs_state = 0;
  }
};

template <>
AddrKey OpenTable<fwneigh_addr>::key(const fwneigh_addr& r) {
  AddrKey k{};
  std::memcpy(k.data(), &r.ip, sizeof r.ip);
  return k;
}
template <>
AddrKey OpenTable<fwneigh6_addr>::key(const fwneigh6_addr& r) {
  AddrKey k{};
  std::memcpy(k.data(), r.ip6, sizeof r.ip6);
  return k;
}

OpenTable<fwneigh_addr>& table4() {
  static OpenTable<fwneigh_addr> t;
  return t;
}
OpenTable<fwneigh6_addr>& table6() {
  static OpenTable<fwneigh6_addr> t;
  return t;
}

template <typename Rec>
bool parse_records(const void* data, size_t len, std::vector<Rec>* out) {
  out->clear();
  if (len % sizeof(Rec) != 0) return false;
  VkCursor c(data, len);
  out->resize(len / sizeof(Rec));
  for (Rec& r : *out) {
    c.get(&r);
    r.dev[FWNEIGH_DEV_SIZE - 1] = '\0';
  }
  return true;
}

// Opens and locks the table file.  The lock must be on the file that stands
// at the path: a writer that closed the table meanwhile has renamed a new
// file over the one we opened, so we open again.
int open_locked(const std::string& path, int* out) {
  for (int tries = 0; tries < 100; tries++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return 1;
    }
    struct stat held, now;
    if (fstat(fd, &held) != 0) {
      close(fd);
      return 2;
    }
    if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      *out = fd;
      return 0;
    }
    close(fd);
  }
  return 1;
}

int read_whole(int fd, size_t size, std::string* bytes) {
  try {
    bytes->resize(size);
  } catch (const std::bad_alloc&) {
    return 4;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, bytes->data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 5;
    got += static_cast<size_t>(n);
  }
  return 0;
}

template <typename Rec>
int table_init(OpenTable<Rec>& t, const char* sys_path) {
  if (t.fd >= 0) return 10;
  int fd = -1;
  int rc = open_locked(vk_root_path(sys_path), &fd);
  if (rc != 0) return rc;
  Fd held(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return 2;
  if (st.st_size % static_cast<off_t>(sizeof(Rec)) != 0) return 3;
  std::string bytes;
  if ((rc = read_whole(fd, static_cast<size_t>(st.st_size), &bytes)) != 0) return rc;
  std::vector<Rec> recs;
  t.reset();
  try {
    parse_records(bytes.data(), bytes.size(), &recs);
    for (const Rec& r : recs) t.append(r);
  } catch (const std::bad_alloc&) {
    t.reset();
    return 4;
  }
  t.fd = held.fd;
  held.fd = -1;
  return 0;
}

// Stores the table through a temporary file, so that a failed write leaves
// fwneighd the table it had, then lets go of the lock.
template <typename Rec>
int table_close(OpenTable<Rec>& t, const char* sys_path) {
  if (t.fd < 0) return -1;
  std::string bytes;
  bytes.reserve(t.recs.size() * sizeof(Rec));
  for (size_t i = 0; i < t.recs.size(); i++)
    if (t.alive[i] != 0) bytes.append(reinterpret_cast<const char*>(&t.recs[i]), sizeof t.recs[i]);
  VkTempSave save;
  int rc = vk_tempsave_write(&save, vk_root_path(sys_path), bytes, 0600);
  if (rc == 0) rc = vk_tempsave_commit(&save);
  const bool stored = rc == 0 || rc == -3;  // -3: in place, the directory not synced
  if (!stored) vk_tempsave_discard(&save);
  t.reset();
  flock(t.fd, LOCK_UN);
  close(t.fd);
  t.fd = -1;
  return stored ? 0 : 1;
}

// Lets go of the lock and forgets the changes, storing nothing.
template <typename Rec>
int table_discard(OpenTable<Rec>& t) {
  if (t.fd < 0) return -1;
  t.reset();
  flock(t.fd, LOCK_UN);
  close(t.fd);
  t.fd = -1;
  return 0;
}

template <typename Rec>
const std::vector<LocalIf>* table_ifs(OpenTable<Rec>& t, bool (*read)(std::vector<LocalIf>*)) {
  if (t.ifs_state == 0) t.ifs_state = read(&t.ifs) ? 1 : -1;
  return t.ifs_state == 1 ? &t.ifs : nullptr;
}

// What differs between the two tables: the address family, where a record
// holds its address, and how the local interfaces are read and searched.
template <typename Rec>
struct Family;

template <>
struct Family<fwneigh_addr> {
  static constexpr int af = AF_INET;
  static void* addr(fwneigh_addr& r) { return &r.ip; }
  static bool read_ifs(std::vector<LocalIf>* v) { return local_ifs4(v); }
  static const LocalIf* find(const std::vector<LocalIf>& ifs, const fwneigh_addr& r) { return find4(ifs, r.ip); }
};

template <>
struct Family<fwneigh6_addr> {
  static constexpr int af = AF_INET6;
  static void* addr(fwneigh6_addr& r) { return r.ip6; }
  static bool read_ifs(std::vector<LocalIf>* v) { return local_ifs6(v); }
  static const LocalIf* find(const std::vector<LocalIf>& ifs, const fwneigh6_addr& r) {
    in6_addr a;
    std::memcpy(&a, r.ip6, sizeof a);
    return find6(ifs, a);
  }
};

template <typename Rec>
int table_add(OpenTable<Rec>& t, const char* text) {
  using F = Family<Rec>;
  Rec r{};
  if (t.fd < 0 || text == nullptr || inet_pton(F::af, text, F::addr(r)) != 1) return 1;
  const std::vector<LocalIf>* ifs = table_ifs(t, &F::read_ifs);
  const LocalIf* li = ifs != nullptr ? F::find(*ifs, r) : nullptr;
  if (li == nullptr) return 1;
  std::memcpy(r.mac, li->mac, sizeof r.mac);
  std::memcpy(r.dev, li->dev, sizeof r.dev);
  try {
    t.append(r);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

template <typename Rec>
int table_remove(OpenTable<Rec>& t, const char* text) {
  Rec r{};
  if (t.fd >= 0 && text != nullptr && inet_pton(Family<Rec>::af, text, Family<Rec>::addr(r)) == 1)
    t.remove(OpenTable<Rec>::key(r));
  return 0;
}

void warn(const char* daemon, int sig) { send_signal(vk_pid_file_path(daemon).c_str(), sig); }

}  // namespace

// ---- IPv4 table

int fw_init_arp() { return table_init(table4(), FWNEIGH_ARP_FILE); }

int fw_acrescenta_arp(const char* ip) { return table_add(table4(), ip); }

int fw_remove_arp(const char* ip) { return table_remove(table4(), ip); }

int fw_discard_arp() { return table_discard(table4()); }

int fw_close_arp() {
  const int rc = table_close(table4(), FWNEIGH_ARP_FILE);
  if (rc == 0) {
    warn("fwneighd", SIGHUP);
    warn("fwroamlinkd", SIGUSR2);
  }
  return rc;
}

// ---- IPv6 table

int fw_init_arp6() { return table_init(table6(), FWNEIGH_ARP6_FILE); }

int fw_acrescenta_arp6(const char* ip6) { return table_add(table6(), ip6); }

int fw_remove_arp6(const char* ip6) { return table_remove(table6(), ip6); }

int fw_close_arp6() {
  const int rc = table_close(table6(), FWNEIGH_ARP6_FILE);
  if (rc == 0) warn("fwneighd", SIGUSR1);
  return rc;
}

bool fwneigh_parse_table(const void* data, size_t len, std::vector<fwneigh_addr>* out) {
  return parse_records(data, len, out);
}

bool fwneigh6_parse_table(const void* data, size_t len, std::vector<fwneigh6_addr>* out) {
  return parse_records(data, len, out);
}

// ---- interfaces and MACs

int get_ether_addr(vku32 ip, sockaddr* hw, char* dev) {
  std::vector<LocalIf> ifs;
  if (!local_ifs4(&ifs)) return 0;
  const LocalIf* li = find4(ifs, ip);
  if (li == nullptr) return 0;
  answer(*li, hw, dev);
  return 1;
}

int get_ether_addr6(const in6_addr* ip, sockaddr* hw, char* dev) {
  std::vector<LocalIf> ifs;
  if (!local_ifs6(&ifs)) return 0;
  const LocalIf* li = find6(ifs, *ip);
  if (li == nullptr) return 0;
  answer(*li, hw, dev);
  return 1;
}

int fwneigh_open_eth_sock(const char* dev) {
  Fd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (s.fd < 0) return -1;
  ifreq q{};
  std::snprintf(q.ifr_name, sizeof q.ifr_name, "%s", dev);
  if (ioctl(s.fd, SIOCGIFHWADDR, &q) != 0) return -4;
  if (q.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -5;
  if (ioctl(s.fd, SIOCGIFINDEX, &q) != 0) return -2;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = q.ifr_ifindex;
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return -3;
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

int vkip_is_in_net(const vku8* net, int prefix, const vku8* addr) {
  if (prefix > 128) prefix = 128;
  if (prefix <= 0) return 1;
  const int whole = prefix / 8;
  if (std::memcmp(net, addr, static_cast<size_t>(whole)) != 0) return 0;
  const int bits = prefix % 8;
  if (bits == 0) return 1;
  const vku8 m = static_cast<vku8>(0xFF << (8 - bits));
  return (net[whole] & m) == (addr[whole] & m) ? 1 : 0;
}

// ---- the kernel's interface list and /proc/net/if_inet6

bool fwneigh_ifconf(int fd, size_t buf_bytes, std::vector<ifreq>* out) {
  out->clear();
  std::vector<ifreq> buf(buf_bytes / sizeof(ifreq));
  ifconf ic{};
  ic.ifc_len = static_cast<int>(buf.size() * sizeof(ifreq));
  ic.ifc_req = buf.data();
  if (ioctl(fd, SIOCGIFCONF, &ic) != 0 || ic.ifc_len < 0) return false;
  const size_t n = std::min(buf.size(), static_cast<size_t>(ic.ifc_len) / sizeof(ifreq));
  for (size_t i = 0; i < n; i++) {
    if (buf[i].ifr_addr.sa_family != AF_INET) continue;
    buf[i].ifr_name[IFNAMSIZ - 1] = '\0';
    out->push_back(buf[i]);
  }
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next blank-separated field of a line, or an empty view at its end.
std::string_view field(std::string_view* line) {
  size_t b = line->find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    *line = {};
    return {};
  }
  line->remove_prefix(b);
  size_t e = line->find_first_of(" \t");
  std::string_view f = line->substr(0, e);
  line->remove_prefix(e == std::string_view::npos ? line->size() : e);
  return f;
}

bool hex_number(std::string_view f, int* v) {
  if (f.empty() || f.size() > 7) return false;
  int n = 0;
  for (char c : f) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    n = n * 16 + d;
  }
  *v = n;
  return true;
}

// Address, interface index, prefix length, scope, flags and device; the
// fields after the address are read by blanks, as a wide interface index
// shifts them.
bool parse_line(std::string_view line, FwIfInet6* out) {
  if (line.size() < 32) return false;
  for (int i = 0; i < 16; i++) {
    const int hi = hex_digit(line[2 * i]), lo = hex_digit(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->addr.s6_addr[i] = static_cast<vku8>(hi * 16 + lo);
  }
  line.remove_prefix(32);
  if (!line.empty() && line[0] != ' ' && line[0] != '\t') return false;
  int index = 0, prefix = 0, scope = 0, flags = 0;
  if (!hex_number(field(&line), &index) || !hex_number(field(&line), &prefix) || !hex_number(field(&line), &scope) ||
      !hex_number(field(&line), &flags))
    return true;
  const std::string_view dev = field(&line);
  if (dev.empty() || dev.size() >= IFNAMSIZ || dev.find('\0') != std::string_view::npos) return true;
  out->prefix = prefix;
  out->dev.assign(dev);
  return true;
}

}  // namespace

std::vector<FwIfInet6> fwneigh_parse_if_inet6(const char* text, size_t len) {
  std::vector<FwIfInet6> out;
  std::string_view rest(text != nullptr ? text : "", text != nullptr ? len : 0);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    FwIfInet6 l;
    if (parse_line(line, &l)) out.push_back(std::move(l));
  }
  return out;
}

bool fwneigh_read_if_inet6(const char* path, std::vector<FwIfInet6>* out) {
  out->clear();
  std::string text;
  if (vk_read_bounded(path, kMaxIfInet6Bytes, &text) != 0) return false;
  *out = fwneigh_parse_if_inet6(text.data(), text.size());
  return true;
}
