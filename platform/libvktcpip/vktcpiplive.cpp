// The live operations of the library: each reads a snapshot of the system
// (the recorded table or the namespace's kernel) and builds its answer from
// it, or makes one change through the end of the current mode.
#include "libvktcpip/vktcpiplive.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "libvktcpip/vktcpipmodes.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/vktcpip/vktcpipifc.h"

namespace {

// 0 stands for "unknown"; vktcpip_live_use_namespace refuses to switch when either inode it
// compares is 0.
ino_t netns_of(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Which end the live operations act on.  One lock for the mode and for the
// recorded table's read-change-write, so two threads never lose a change.
struct LiveMode {
  std::mutex lock;
  bool netns = false;
  ino_t inode = 0;                                          // the namespace switched to
  const ino_t start_inode = netns_of("/proc/self/ns/net");  // where the process began
};

// `start_inode` is read when this object is first built. kStartSeen below forces that during
// static initialisation; built later, on a thread that had already moved, it would record the
// wrong namespace.
LiveMode& live_mode() {
  static LiveMode m;
  return m;
}
// Taken while the process starts, before any test moves a thread.
const bool kStartSeen = (live_mode(), true);

// In namespace mode, only a thread still inside that namespace may act.
bool thread_may_act(const LiveMode& m) { return !m.netns || vktcpip_thread_netns() == m.inode; }

int load_table(LiveTable* t) {
  *t = LiveTable{};
  const std::string file = vk_root_path(VKTCPIP_LIVE_FILE);
  struct stat st;
  // Only a missing file counts as an empty system. After any other stat error the read below is
  // still tried, and its failure gives CANT_READ_FILE.
  if (stat(file.c_str(), &st) != 0 && errno == ENOENT) return 0;  // nothing recorded: no interfaces
  char* raw = nullptr;
  size_t len = 0;
  if (read_all_file(file.c_str(), &raw, &len) != 0) return CANT_READ_FILE;
  std::unique_ptr<char, decltype(&std::free)> buf(raw, &std::free);
  int bad_line = 0;
  return vktcpip_parse_live_table(buf.get(), len - 1, t, &bad_line);
}

int save_table(const LiveTable& t) {
  const std::string file = vk_root_path(VKTCPIP_LIVE_FILE);
  std::error_code ec;
  // The error code keeps this call from throwing and is not looked at; the result of the save
  // decides what is returned.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  const std::string text = vktcpip_format_live_table(t);
  return vk_save_file(file.c_str(), text.data(), text.size(), 0644, nullptr, nullptr) == 0 ? 0 : CANT_SAVE_FILE;
}

// Reads under the same lock as change(), so a query cannot see the recorded table between another
// thread's read and write. The caller then works on its own copy without the lock.
int snapshot(LiveTable* t) {
  LiveMode& m = live_mode();
  std::lock_guard<std::mutex> g(m.lock);
  if (!thread_may_act(m)) return INVALID_ARG;
  return m.netns ? kernel_snapshot(t) : load_table(t);
}

// One change: on the recorded table (read, changed, written back only when
// the change took) or on the kernel.
int change(const std::function<int(LiveTable&)>& on_table, const std::function<int()>& on_kernel) {
  LiveMode& m = live_mode();
  // Held across the whole change, callbacks included. The mutex is not recursive, so neither
  // callback may call snapshot() or change(); kernel_clear_ipv4 rereads through kernel_snapshot,
  // which takes no lock.
  std::lock_guard<std::mutex> g(m.lock);
  if (!thread_may_act(m)) return INVALID_ARG;
  if (m.netns) return on_kernel();
  LiveTable t;
  int rc = load_table(&t);
  if (rc != 0) return rc;
  rc = on_table(t);
  // A refused change leaves the file as it was, even if the callback had already altered the table
  // in memory.
  if (rc != 0) return rc;
  return save_table(t);
}

// Accepts dotted text with four parts and yields network byte order. `*out` is left alone on
// failure.
bool parse_ip4(const char* text, uint32_t* out) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// The block comes from calloc, so port and other unused fields are zero, and free_addr can release
// it with free.
sockaddr* new_sockaddr(int family, const std::string& text) {
  if (family == AF_INET) {
    auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
    if (sin == nullptr) return nullptr;
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
    return reinterpret_cast<sockaddr*>(sin);
  }
  auto* sin6 = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
  if (sin6 == nullptr) return nullptr;
  sin6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
  return reinterpret_cast<sockaddr*>(sin6);
}

std::string mask_text(int family, int prefix) {
  char buf[INET6_ADDRSTRLEN];
  if (family == AF_INET) {
    const uint32_t m = vktcpip_prefix_mask(prefix);
    inet_ntop(AF_INET, &m, buf, sizeof buf);
  } else {
    unsigned char m[16] = {};
    // Sets the leading bits one at a time, highest bit of each byte first. Prefix 20 fills bytes 0
    // and 1 with 0xff and byte 2 with 0xf0, giving ffff:f000::.
    for (int i = 0; i < prefix && i < 128; ++i) m[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
    inet_ntop(AF_INET6, m, buf, sizeof buf);
  }
  return buf;
}

// Works on a half-built element as well: make_addr zeroes it first, and free accepts the null
// pointers of parts not yet made.
void free_addr(vktcpip_ifi_addr* a) {
  std::free(a->ifi_addr);
  std::free(a->ifi_netmask);
  std::free(a->ifi_ifu.ifi_brdaddr);
  std::free(a);
}

// One address of `l` as a list element; null when memory runs out.
vktcpip_ifi_addr* make_addr(const LiveLink& l, const LiveAddr& a) {
  auto* e = static_cast<vktcpip_ifi_addr*>(std::calloc(1, sizeof(vktcpip_ifi_addr)));
  if (e == nullptr) return nullptr;
  e->ifi_addr = new_sockaddr(a.family, a.addr);
  e->ifi_netmask = new_sockaddr(a.family, mask_text(a.family, a.prefix));
  bool ok = e->ifi_addr != nullptr && e->ifi_netmask != nullptr;
  // A /31 or /32 leaves no room for a broadcast address, so the pointer stays null there, as it
  // does for IPv6 and for devices without IFF_BROADCAST.
  if (ok && a.family == AF_INET && (l.flags & IFF_BROADCAST) && a.prefix < 31) {
    in_addr local{};
    inet_pton(AF_INET, a.addr.c_str(), &local);
    const uint32_t b = local.s_addr | ~vktcpip_prefix_mask(a.prefix);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &b, text, sizeof text);
    ok = (e->ifi_ifu.ifi_brdaddr = new_sockaddr(AF_INET, text)) != nullptr;
  }
  std::strncpy(e->ifi_label, a.label.c_str(), sizeof e->ifi_label - 1);
  if (!ok) {
    free_addr(e);
    return nullptr;
  }
  return e;
}

// The list element of `l` with the addresses the query asks for; null when
// memory runs out.
vktcpip_ifi* make_ifi(const LiveLink& l, int family, bool aliases) {
  auto* e = static_cast<vktcpip_ifi*>(std::calloc(1, sizeof(vktcpip_ifi)));
  if (e == nullptr) return nullptr;
  std::strncpy(e->ifi_name, l.name.c_str(), sizeof e->ifi_name - 1);
  e->ifi_index = l.index;
  // The field is narrower than the snapshot's MTU. A loopback MTU of 65536 is stored as 65535; a
  // plain cast to 16 bits would turn it into 0.
  e->ifi_mtu = static_cast<vku16>(std::min(l.mtu, 65535u));
  std::memcpy(e->ifi_haddr, l.mac, 6);
  e->ifi_type = l.type;
  e->ifi_flags = l.flags;
  e->ifi_myflags = l.type == 1 ? VKTCPIP_IFI_ETHER : 0;
  bool seen4 = false, seen6 = false;
  for (const LiveAddr& a : l.addrs) {
    if (family == AF_INET && a.family != AF_INET) continue;
    // Without `aliases`, only the first address of each family is taken, in snapshot order. With
    // family 0 a device can thus show one IPv4 and one IPv6 address.
    bool& seen = a.family == AF_INET ? seen4 : seen6;
    if (seen && !aliases) continue;
    seen = true;
    vktcpip_ifi_addr* x = make_addr(l, a);
    if (x == nullptr) {
      // Wraps the unfinished element in a one-element list on the stack, so the public release
      // function frees it along with the addresses already linked.
      vktcpip_ifi_list one{e, e, 1};
      vktcpip_free_ifinfo(&one);
      return nullptr;
    }
    // Appends at the tail of a doubly linked list; the next line links from the old tail, or sets
    // `first` when the list is empty.
    x->prev = e->ifi_addrs.last;
    (e->ifi_addrs.last ? e->ifi_addrs.last->next : e->ifi_addrs.first) = x;
    e->ifi_addrs.last = x;
    ++e->ifi_addrs.nelem;
  }
  return e;
}

bool has_ipv4(const LiveLink& l) {
  for (const LiveAddr& a : l.addrs)
    if (a.family == AF_INET) return true;
  return false;
}

template <size_t N>
void put_text(char (&field)[N], const std::string& s) {
  std::strncpy(field, s.c_str(), N - 1);
  field[N - 1] = '\0';
}

// The configured-interface record of a live device.
void make_record(const LiveLink& l, vk_interface* r) {
  std::memset(r, 0, sizeof *r);
  put_text(r->name, l.name);
  if (l.kind == "vlan") {
    put_text(r->name_vlan, l.parent);
    r->vlan_id = l.vlan_id;
  }
  std::memcpy(r->mac_addr, l.mac, 6);
  r->mtu = l.mtu;
  r->type = static_cast<vki32>(l.type);
  r->flags = (l.flags & IFF_UP) ? VKTCPIP_IF_UP : 0;
  int alias = 0;
  for (const LiveAddr& a : l.addrs) {
    if (a.family == AF_INET6) {
      // IPv6 addresses beyond the record's VK_IF_IPV6 places are left out.
      if (r->ipv6_n >= VK_IF_IPV6) continue;
      put_text(r->ipv6[r->ipv6_n], a.addr);
      r->ipv6_prefix[r->ipv6_n++] = static_cast<vki16>(a.prefix);
    } else if (a.label == l.name && r->ipv4[0] == '\0') {
      put_text(r->ipv4, a.addr);
      put_text(r->ipv4_mask, mask_text(AF_INET, a.prefix));
    } else if (alias < VK_IF_ALIASES) {
      put_text(r->aliases[alias], a.addr);
      put_text(r->aliases_mask[alias++], mask_text(AF_INET, a.prefix));
    }
  }
}

// Grows the array with realloc, so `spec->interf` must be null or come from malloc's family. If
// memory runs out, the old array and count stay valid and unchanged. The pointers in `links` must
// still refer to a live snapshot.
int append_records(vk_tcpip_spec* spec, const std::vector<const LiveLink*>& links) {
  if (links.empty()) return 0;
  const size_t n = spec->n_interf + links.size();
  auto* grown = static_cast<vk_interface*>(std::realloc(spec->interf, n * sizeof(vk_interface)));
  if (grown == nullptr) return MEMORY_ERROR;
  for (size_t i = 0; i < links.size(); ++i) make_record(*links[i], &grown[spec->n_interf + i]);
  spec->interf = grown;
  spec->n_interf = static_cast<vku32>(n);
  return 0;
}

bool spec_names(const vk_tcpip_spec* spec, const std::string& name) {
  for (vku32 i = 0; i < spec->n_interf; ++i)
    if (name == spec->interf[i].name) return true;
  return false;
}

// A change to one device or label, with the name checked first.
int label_change(const char* name, bool alias_allowed, const std::function<int(LiveTable&, const IfLabel&)>& on_table,
                 const std::function<int(const IfLabel&)>& on_kernel) {
  IfLabel l;
  // Hardware address, MTU and clearing belong to the whole device, so their setters refuse
  // "eth0:1"; up/down, address and mask accept it.
  if (!vktcpip_split_label(name, &l) || (l.alias() && !alias_allowed)) return INVALID_ARG;
  return change([&](LiveTable& t) { return on_table(t, l); }, [&] { return on_kernel(l); });
}

}  // namespace

bool vktcpip_valid_ifname(const char* name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, IFNAMSIZ);
  // At most 15 characters fit beside the closing NUL. strnlen reads no further than IFNAMSIZ
  // bytes, so an unterminated name is refused too.
  if (n == 0 || n >= IFNAMSIZ) return false;
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up pass; as a signed char they would be negative
    // and fail the test for control characters. A colon passes here and is judged by
    // vktcpip_split_label.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  }
  return true;
}

bool vktcpip_split_label(const char* name, IfLabel* out) {
  if (!vktcpip_valid_ifname(name)) return false;
  const std::string s(name);
  const size_t colon = s.find(':');
  // "eth0" gives dev and label "eth0"; "eth0:1" gives dev "eth0" and label "eth0:1". The names
  // ":1", "eth0:" and "eth0:1:2" are refused, but `out` has been written by then, so use it only
  // when the result is true.
  out->dev = s.substr(0, colon);
  out->label = s;
  return !out->dev.empty() &&
         (colon == std::string::npos || (colon + 1 < s.size() && s.find(':', colon + 1) == std::string::npos));
}

ino_t vktcpip_thread_netns() { return netns_of("/proc/thread-self/ns/net"); }

ino_t vktcpip_process_netns() { return live_mode().start_inode; }

int vktcpip_live_use_namespace(ino_t netns_inode) {
  LiveMode& m = live_mode();
  std::lock_guard<std::mutex> g(m.lock);
  (void)kStartSeen;
  const ino_t now = vktcpip_thread_netns();
  // The caller's inode must match the thread's present namespace, so a thread that failed to move
  // is caught here. A refusal leaves the current mode in force.
  if (now == 0 || m.start_inode == 0 || netns_inode != now || now == m.start_inode) return INVALID_ARG;
  m.netns = true;
  m.inode = now;
  return 0;
}

// Needs no check of the calling thread, so any thread can switch back, even one outside the
// namespace.
void vktcpip_live_use_recorded() {
  LiveMode& m = live_mode();
  std::lock_guard<std::mutex> g(m.lock);
  m.netns = false;
  m.inode = 0;
}

int vktcpip_get_ifinfo(vktcpip_ifi_list* list, int family, int aliases) {
  // The list is emptied before the other arguments are checked, so it can be passed to
  // vktcpip_free_ifinfo after any later failure. Earlier contents are not released, so free a used
  // list before passing it again.
  if (list == nullptr) return INVALID_ARG;
  *list = vktcpip_ifi_list{};
  if ((family != 0 && family != AF_INET) || (aliases != 0 && aliases != 1)) return INVALID_ARG;
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  for (const LiveLink& l : t.links) {
    // With AF_INET, devices without an IPv4 address are left out altogether; with family 0 they
    // appear with an empty address list.
    if (family == AF_INET && !has_ipv4(l)) continue;
    vktcpip_ifi* e = make_ifi(l, family, aliases == 1);
    if (e == nullptr) {
      vktcpip_free_ifinfo(list);
      return MEMORY_ERROR;
    }
    e->prev = list->last;
    (list->last ? list->last->next : list->first) = e;
    list->last = e;
    ++list->nelem;
  }
  return 0;
}

void vktcpip_free_ifinfo(vktcpip_ifi_list* list) {
  if (list == nullptr) return;
  for (vktcpip_ifi* e = list->first; e != nullptr;) {
    // The successor is fetched before the element is freed. The list header belongs to the caller
    // and is only reset, so a second call finds nothing to free.
    vktcpip_ifi* next = e->next;
    for (vktcpip_ifi_addr* a = e->ifi_addrs.first; a != nullptr;) {
      vktcpip_ifi_addr* an = a->next;
      free_addr(a);
      a = an;
    }
    std::free(e);
    e = next;
  }
  *list = vktcpip_ifi_list{};
}

int vktcpip_get_vlan_info(const char* name, char parent[16], int* vlan_id) {
  if (!vktcpip_valid_ifname(name) || parent == nullptr || vlan_id == nullptr) return INVALID_ARG;
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  const LiveLink* l = t.find(name);
  // An empty parent means the snapshot does not know the device below. The outputs are written
  // only after all the checks.
  if (l == nullptr || l->kind != "vlan" || l->parent.empty()) return INVALID_ARG;
  std::memset(parent, 0, 16);
  // Copies at most 15 bytes into the zeroed buffer, which leaves the last byte as terminator.
  std::strncpy(parent, l->parent.c_str(), 15);
  *vlan_id = l->vlan_id;
  return 0;
}

int vktcpip_get_hwaddr(const char* name, unsigned char mac[6]) {
  if (!vktcpip_valid_ifname(name) || mac == nullptr) return INVALID_ARG;
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  const LiveLink* l = t.find(name);
  // A device without a six-byte hardware address still succeeds in namespace mode, with all zeros.
  if (l == nullptr) return INVALID_ARG;
  std::memcpy(mac, l->mac, 6);
  return 0;
}

int vktcpip_set_hwaddr(const char* name, const unsigned char mac[6]) {
  if (mac == nullptr) return INVALID_ARG;
  return label_change(
      name, false, [&](LiveTable& t, const IfLabel& l) { return table_set_hwaddr(t, l.dev, mac); },
      [&](const IfLabel& l) { return kernel_set_hwaddr(l.dev, mac); });
}

int vktcpip_set_ifup(const char* name, int up) {
  return label_change(
      name, true, [&](LiveTable& t, const IfLabel& l) { return table_set_up(t, l, up != 0); },
      [&](const IfLabel& l) { return kernel_set_up(l, up != 0); });
}

int vktcpip_clear_ipv4(const char* name) {
  return label_change(
      name, false, [&](LiveTable& t, const IfLabel& l) { return table_clear_ipv4(t, l.dev); },
      [&](const IfLabel& l) { return kernel_clear_ipv4(l.dev); });
}

int vktcpip_set_addr4(const char* name, const char* addr) {
  uint32_t a = 0;
  if (!parse_ip4(addr, &a)) return INVALID_ARG;
  return label_change(
      name, true, [&](LiveTable& t, const IfLabel& l) { return table_set_addr4(t, l, a); },
      [&](const IfLabel& l) { return kernel_set_addr4(l, a); });
}

int vktcpip_set_netmask4(const char* name, const char* mask) {
  uint32_t m = 0;
  if (!parse_ip4(mask, &m) || vktcpip_mask_prefix(m) < 0) return INVALID_ARG;
  const int prefix = vktcpip_mask_prefix(m);
  return label_change(
      name, true, [&](LiveTable& t, const IfLabel& l) { return table_set_mask4(t, l, prefix); },
      [&](const IfLabel& l) { return kernel_set_mask4(l, prefix); });
}

int vktcpip_set_mtu(const char* name, unsigned mtu) {
  return label_change(
      name, false, [&](LiveTable& t, const IfLabel& l) { return table_set_mtu(t, l.dev, mtu); },
      [&](const IfLabel& l) { return kernel_set_mtu(l.dev, mtu); });
}

int vktcpip_add_rt4(vku32 dst, vku32 mask, vku32 gateway, int metric) {
  const int prefix = vktcpip_mask_prefix(mask);
  if (prefix < 0 || (dst & ~mask) != 0 || gateway == 0 || metric < 0) return INVALID_ARG;
  const LiveRoute r{dst, prefix, gateway, metric};
  return change([&](LiveTable& t) { return table_route(t, true, r); }, [&] { return kernel_route(true, r); });
}

int vktcpip_del_rt4(vku32 dst, vku32 mask, vku32 gateway) {
  const int prefix = vktcpip_mask_prefix(mask);
  if (prefix < 0 || (dst & ~mask) != 0) return INVALID_ARG;
  // Metric 0 is a filler: kernel_route sends no metric when it removes a route.
  const LiveRoute r{dst, prefix, gateway, 0};
  return change([&](LiveTable& t) { return table_route(t, false, r); }, [&] { return kernel_route(false, r); });
}

int vktcpip_get_interfaces(vk_tcpip_spec* spec) {
  if (spec == nullptr) return INVALID_ARG;
  *spec = vk_tcpip_spec{nullptr, 0};
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  // Holds pointers into `t.links`, so the table must not change before append_records has copied
  // the devices.
  std::vector<const LiveLink*> present;
  for (const LiveLink& l : t.links)
    if (!(l.flags & IFF_LOOPBACK) && l.kind != "bridge") present.push_back(&l);
  return append_records(spec, present);
}

// Adds to the array already in `spec`, while vktcpip_get_interfaces starts an empty one without
// freeing the old; to have both, call that one first. Bridges already named are skipped, so
// calling this again adds no duplicates.
int vktcpip_get_bridge_interfaces(vk_tcpip_spec* spec) {
  if (spec == nullptr || (spec->interf == nullptr && spec->n_interf != 0)) return INVALID_ARG;
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  std::vector<const LiveLink*> bridges;
  for (const LiveLink& l : t.links)
    if (l.kind == "bridge" && !spec_names(spec, l.name)) bridges.push_back(&l);
  return append_records(spec, bridges);
}

// Looks up one device without the filters of the list queries, so loopback and bridges are found
// too. `rec` is untouched on failure.
int vktcpip_load_tcpip_interface(const char* name, vk_interface* rec) {
  if (!vktcpip_valid_ifname(name) || rec == nullptr) return INVALID_ARG;
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  const LiveLink* l = t.find(name);
  if (l == nullptr) return INVALID_ARG;
  make_record(*l, rec);
  return 0;
}

int vktcpip_add_wireless_present(vk_tcpip_spec* spec) {
  LiveTable t;
  if (const int rc = snapshot(&t); rc != 0) return rc;
  std::vector<const LiveLink*> radios;
  for (const LiveLink& l : t.links)
    if ((l.name.starts_with("wlan") || l.name.starts_with("ath")) && !spec_names(spec, l.name)) radios.push_back(&l);
  const size_t first = spec->n_interf;
  const int rc = append_records(spec, radios);
  // The new records are marked as not up, whatever the device's present state. Starting at `first`
  // leaves the caller's earlier records alone.
  for (size_t i = first; rc == 0 && i < spec->n_interf; ++i) spec->interf[i].flags = 0;
  return rc;
}
