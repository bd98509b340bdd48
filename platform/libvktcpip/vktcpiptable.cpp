// The recorded table of live interfaces: its text, and the changes made on
// it the way the kernel makes them (an address set takes the mask of its
// class, a device going down loses the routes through it, ...), so that a
// test sees the same answers as on real interfaces.
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libvktcpip/vktcpipmodes.h"
#include "store/vktcpip/vktcpipifc.h"

namespace {

// Bounds of a table, far beyond an appliance, so a damaged file cannot make
// the reader allocate without end.
constexpr size_t kMaxText = 1 << 20;
// kMaxAddrs counts per link, the other two per table. A line beyond its limit is refused like any
// bad line, so the whole table fails instead of losing its tail.
constexpr size_t kMaxLinks = 1024;
constexpr size_t kMaxAddrs = 256;
constexpr size_t kMaxRoutes = 4096;

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole text is one number in `base`: from_chars skips no blanks and takes
// no plus sign, and the end check refuses a tail such as "15x".
template <typename T>
bool number(std::string_view s, T* out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Needs six two-digit groups: 17 characters, with colons at 2, 5, 8, 11 and 14 (i * 3 - 1). `mac`
// may be partly written when this fails.
bool parse_mac(std::string_view s, unsigned char mac[6]) {
  if (s.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && s[i * 3 - 1] != ':') return false;
    unsigned v = 0;
    if (!number(s.substr(i * 3, 2), &v, 16)) return false;
    mac[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// "ADDRESS/PREFIX" of `family` (AF_INET or AF_INET6, 0 for either).
bool parse_prefixed(std::string_view s, int family, LiveAddr* a) {
  const size_t slash = s.find('/');
  // The longest text of an IPv6 address has 45 characters, so a slash at 46 or later cannot follow
  // a valid one.
  if (slash == std::string_view::npos || slash == 0 || slash >= 46) return false;
  const std::string addr(s.substr(0, slash));
  unsigned char buf[16];
  if (family != AF_INET6 && inet_pton(AF_INET, addr.c_str(), buf) == 1)
    a->family = AF_INET;
  else if (family != AF_INET && inet_pton(AF_INET6, addr.c_str(), buf) == 1)
    a->family = AF_INET6;
  else
    return false;
  int prefix = 0;
  if (!number(s.substr(slash + 1), &prefix) || prefix < 0 || prefix > (a->family == AF_INET ? 32 : 128)) return false;
  a->addr = addr;
  a->prefix = prefix;
  return true;
}

// Builds the link aside and adds it only when all its settings parse. A name with a colon is
// refused because that form belongs to address labels; name and index must both be new to the
// table.
bool parse_link(const std::vector<std::string_view>& tok, LiveTable* t) {
  if (tok.size() < 2) return false;
  LiveLink l;
  l.name = std::string(tok[1]);
  if (!vktcpip_valid_ifname(l.name.c_str()) || l.name.find(':') != std::string::npos || t->find(l.name) != nullptr)
    return false;
  for (size_t i = 2; i < tok.size(); ++i) {
    const size_t eq = tok[i].find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view k = tok[i].substr(0, eq), v = tok[i].substr(eq + 1);
    bool ok = true;
    if (k == "index")
      ok = number(v, &l.index) && l.index > 0;
    else if (k == "mtu")
      ok = number(v, &l.mtu);
    else if (k == "mac")
      ok = parse_mac(v, l.mac);
    else if (k == "type")
      ok = number(v, &l.type);
    else if (k == "flags")
      ok = number(v.starts_with("0x") ? v.substr(2) : v, &l.flags, 16);
    else if (k == "kind")
      ok = v == "vlan" || v == "bridge";
    else if (k == "parent")
      ok = vktcpip_valid_ifname(std::string(v).c_str());
    else if (k == "vlan")
      ok = number(v, &l.vlan_id) && l.vlan_id >= 0 && l.vlan_id < 4096;
    else
      ok = false;
    if (!ok) return false;
    if (k == "kind") l.kind = std::string(v);
    if (k == "parent") l.parent = std::string(v);
  }
  // index= takes only values above 0, so 0 here means the line gave none.
  if (l.index == 0 || t->links.size() >= kMaxLinks) return false;
  for (const LiveLink& o : t->links)
    if (o.index == l.index) return false;
  t->links.push_back(std::move(l));
  return true;
}

// The link must come on an earlier line, as the address is stored inside it. Without label= the
// address carries the device's own name, under which table_set_addr4 and table_set_mask4 look for
// the main address.
bool parse_addr(const std::vector<std::string_view>& tok, LiveTable* t) {
  if (tok.size() < 3 || tok.size() > 4) return false;
  LiveLink* l = t->find(std::string(tok[1]));
  LiveAddr a;
  if (l == nullptr || l->addrs.size() >= kMaxAddrs || !parse_prefixed(tok[2], 0, &a)) return false;
  a.label = l->name;
  if (tok.size() == 4) {
    if (!tok[3].starts_with("label=") || a.family != AF_INET) return false;
    IfLabel lab;
    const std::string text(tok[3].substr(6));
    if (!vktcpip_split_label(text.c_str(), &lab) || lab.dev != l->name) return false;
    a.label = lab.label;
  }
  l->addrs.push_back(std::move(a));
  return true;
}

bool parse_route(const std::vector<std::string_view>& tok, LiveTable* t) {
  if (tok.size() < 4 || tok.size() > 5 || tok[2] != "via" || t->routes.size() >= kMaxRoutes) return false;
  LiveAddr dst;
  in_addr gw;
  if (!parse_prefixed(tok[1], AF_INET, &dst) || inet_pton(AF_INET, std::string(tok[3]).c_str(), &gw) != 1) return false;
  LiveRoute r;
  inet_pton(AF_INET, dst.addr.c_str(), &r.dst);
  r.prefix = dst.prefix;
  r.gateway = gw.s_addr;
  if (tok.size() == 5 && !(tok[4].starts_with("metric=") && number(tok[4].substr(7), &r.metric) && r.metric >= 0))
    return false;
  t->routes.push_back(r);
  return true;
}

std::string ip4_text(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

uint32_t ip4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}

bool fail(int err) {
  errno = err;
  return false;
}

// The kernel keeps a route only while its gateway lies on a connected
// network of a device that is up.
bool gateway_reachable(const LiveTable& t, uint32_t gw) {
  for (const LiveLink& l : t.links) {
    if (!(l.flags & IFF_UP)) continue;
    for (const LiveAddr& a : l.addrs) {
      if (a.family != AF_INET) continue;
      const uint32_t m = vktcpip_prefix_mask(a.prefix);
      if ((ip4(a.addr) & m) == (gw & m)) return true;
    }
  }
  return fail(ENETUNREACH);
}

// Must run after a change that can take away a connected network: a link going down, an address
// removed or replaced, a mask changed. It never brings a route back, so a link taken down and up
// again has lost the routes that only it could reach.
void prune_routes(LiveTable& t) {
  std::erase_if(t.routes, [&](const LiveRoute& r) { return !gateway_reachable(t, r.gateway); });
}

// Skips IPv6 addresses, although parse_addr gives them the device name as label too.
LiveAddr* find_label(LiveLink& l, const std::string& label) {
  for (LiveAddr& a : l.addrs)
    if (a.family == AF_INET && a.label == label) return &a;
  return nullptr;
}

// The mask length the kernel gives an address set without one: that of its
// class; -1 for the multicast and reserved classes.
int class_prefix(uint32_t addr) {
  const uint32_t h = ntohl(addr);
  if (h == 0) return 0;
  if ((h & 0x80000000u) == 0) return 8;
  if ((h & 0xc0000000u) == 0x80000000u) return 16;
  if ((h & 0xe0000000u) == 0xc0000000u) return 24;
  return -1;
}

}  // namespace

// The pointer goes into the links vector, so adding or sorting links makes it stale.
LiveLink* LiveTable::find(const std::string& name) {
  for (LiveLink& l : links)
    if (l.name == name) return &l;
  return nullptr;
}

int vktcpip_mask_prefix(uint32_t mask) {
  const uint32_t h = ntohl(mask);
  const int prefix = std::popcount(h);
  return vktcpip_prefix_mask(prefix) == mask ? prefix : -1;
}

// Shifting a 32-bit value by 32 is undefined, so 32 and above are answered without a shift. For
// 24, 0xffffffff >> 24 is 0xff and its complement 0xffffff00.
uint32_t vktcpip_prefix_mask(int prefix) {
  return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix));
}

// One bad line empties the table and puts its number in `bad_line`, counted from 1 with blank and
// comment lines included. The number stays 0 when the text as a whole is refused, for its size or
// a zero byte.
int vktcpip_parse_live_table(const char* text, size_t len, LiveTable* table, int* bad_line) {
  *table = LiveTable{};
  *bad_line = 0;
  if (len > kMaxText || (len > 0 && std::memchr(text, '\0', len) != nullptr)) return CANT_READ_FILE;
  const std::string_view all(text, len);
  size_t pos = 0;
  for (int n = 1; pos < all.size(); ++n) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto tok = tokens(line);
    if (tok.empty()) continue;
    const bool ok = (tok[0] == "link" && parse_link(tok, table)) || (tok[0] == "addr" && parse_addr(tok, table)) ||
                    (tok[0] == "route" && parse_route(tok, table));
    if (!ok) {
      *table = LiveTable{};
      *bad_line = n;
      return CANT_READ_FILE;
    }
  }
  std::sort(table->links.begin(), table->links.end(),
            [](const LiveLink& a, const LiveLink& b) { return a.index < b.index; });
  return 0;
}

// Writes all links before the addresses, since parse_addr needs the link to exist already. A label
// equal to the device name is left out because the reader sets it by itself.
std::string vktcpip_format_live_table(const LiveTable& t) {
  std::string out;
  char buf[160];
  for (const LiveLink& l : t.links) {
    std::snprintf(buf, sizeof buf, "link %s index=%d mtu=%u mac=%02x:%02x:%02x:%02x:%02x:%02x type=%u flags=0x%x",
                  l.name.c_str(), l.index, l.mtu, l.mac[0], l.mac[1], l.mac[2], l.mac[3], l.mac[4], l.mac[5], l.type,
                  l.flags);
    out += buf;
    if (!l.kind.empty()) out += " kind=" + l.kind;
    if (!l.parent.empty()) out += " parent=" + l.parent;
    if (l.kind == "vlan") out += " vlan=" + std::to_string(l.vlan_id);
    out += '\n';
  }
  for (const LiveLink& l : t.links)
    for (const LiveAddr& a : l.addrs)
      out += "addr " + l.name + " " + a.addr + "/" + std::to_string(a.prefix) +
             (a.label != l.name ? " label=" + a.label : "") + "\n";
  for (const LiveRoute& r : t.routes)
    out += "route " + ip4_text(r.dst) + "/" + std::to_string(r.prefix) + " via " + ip4_text(r.gateway) +
           (r.metric != 0 ? " metric=" + std::to_string(r.metric) : "") + "\n";
  return out;
}

int table_set_hwaddr(LiveTable& t, const std::string& dev, const unsigned char mac[6]) {
  static const unsigned char zero[6] = {};
  LiveLink* l = t.find(dev);
  // As the kernel: no multicast and no all-zero Ethernet address.
  if (l == nullptr || (mac[0] & 1) != 0 || std::memcmp(mac, zero, 6) == 0) return INVALID_ARG;
  std::memcpy(l->mac, mac, 6);
  return 0;
}

// An alias must have an address under its label even for up, which then changes no address. Taking
// the device itself down keeps its addresses and only costs it routes.
int table_set_up(LiveTable& t, const IfLabel& lab, bool up) {
  LiveLink* l = t.find(lab.dev);
  if (l == nullptr) return INVALID_ARG;
  if (lab.alias()) {
    // A label has no state of its own: down removes its address.
    LiveAddr* a = find_label(*l, lab.label);
    if (a == nullptr) return INVALID_ARG;
    if (!up) std::erase_if(l->addrs, [&](const LiveAddr& x) { return &x == a; });
  } else {
    l->flags = up ? (l->flags | IFF_UP) : (l->flags & ~unsigned(IFF_UP));
  }
  prune_routes(t);
  return 0;
}

int table_clear_ipv4(LiveTable& t, const std::string& dev) {
  LiveLink* l = t.find(dev);
  if (l == nullptr) return INVALID_ARG;
  std::erase_if(l->addrs, [](const LiveAddr& a) { return a.family == AF_INET; });
  prune_routes(t);
  return 0;
}

int table_set_addr4(LiveTable& t, const IfLabel& lab, uint32_t addr) {
  LiveLink* l = t.find(lab.dev);
  const int prefix = class_prefix(addr);
  if (l == nullptr || prefix < 0) return INVALID_ARG;
  LiveAddr* a = find_label(*l, lab.label);
  if (addr == 0) {  // the old way to remove an address
    if (a != nullptr) std::erase_if(l->addrs, [&](const LiveAddr& x) { return &x == a; });
    prune_routes(t);
    return 0;
  }
  if (a != nullptr && ip4(a->addr) == addr) return 0;  // unchanged, its mask kept
  if (a == nullptr) {
    // A new address goes in before the first IPv6 one. `a` is taken from the result of insert
    // because the insertion can move the vector's storage.
    auto at = std::find_if(l->addrs.begin(), l->addrs.end(), [](const LiveAddr& x) { return x.family != AF_INET; });
    a = &*l->addrs.insert(at, LiveAddr{AF_INET, "", 0, lab.label});
  }
  a->addr = ip4_text(addr);
  a->prefix = prefix;
  prune_routes(t);
  return 0;
}

// The label must already have an address. The sign check also turns away the -1 that
// vktcpip_mask_prefix gives for a mask with holes.
int table_set_mask4(LiveTable& t, const IfLabel& lab, int prefix) {
  LiveLink* l = t.find(lab.dev);
  LiveAddr* a = l != nullptr ? find_label(*l, lab.label) : nullptr;
  if (a == nullptr || prefix < 0) return INVALID_ARG;
  a->prefix = prefix;
  prune_routes(t);
  return 0;
}

int table_set_mtu(LiveTable& t, const std::string& dev, unsigned mtu) {
  LiveLink* l = t.find(dev);
  if (l == nullptr || mtu < 68 || mtu > 65535) return INVALID_ARG;
  l->mtu = mtu;
  return 0;
}

int table_route(LiveTable& t, bool add, const LiveRoute& r) {
  // An add is a duplicate only if the metric matches too, so two routes that differ in metric can
  // stand side by side. A delete ignores the metric, and with gateway 0 the gateway as well, and
  // removes just the first match.
  auto same = [&](const LiveRoute& x) {
    return x.dst == r.dst && x.prefix == r.prefix && (r.gateway == 0 || x.gateway == r.gateway) &&
           (!add || x.metric == r.metric);
  };
  const auto it = std::find_if(t.routes.begin(), t.routes.end(), same);
  if (!add) {
    if (it == t.routes.end()) {
      errno = ESRCH;
      return VKTCPIP_ROUTE_REFUSED;
    }
    t.routes.erase(it);
    return 0;
  }
  if (it != t.routes.end()) {
    errno = EEXIST;
    return VKTCPIP_ROUTE_REFUSED;
  }
  if (!gateway_reachable(t, r.gateway)) return VKTCPIP_ROUTE_REFUSED;
  t.routes.push_back(r);
  return 0;
}
