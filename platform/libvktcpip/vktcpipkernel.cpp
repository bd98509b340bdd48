// The live operations on the kernel of the calling thread's network
// namespace: devices read through an rtnetlink dump, addresses through
// getifaddrs, and changes made with the interface requests (hardware
// address, flags, address, mask, MTU) and rtnetlink (address removal,
// routes).  Every netlink wait is bounded, so a kernel that does not answer
// cannot hang the caller.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "libvktcpip/vktcpipmodes.h"
#include "store/vktcpip/vktcpipifc.h"

namespace {

// A socket closed when the scope ends, however it ends.
using Socket = std::unique_ptr<int, void (*)(int*)>;
// The deleter reads the descriptor through the caller's `fd` pointer when the scope ends, so that
// variable must be declared before the Socket and outlive it. A failed socket() leaves -1 there,
// and then nothing is closed.
Socket open_socket(int domain, int type, int protocol, int* fd) {
  *fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  return Socket(fd, [](int* f) {
    if (*f >= 0) close(*f);
  });
}

// A request message with room for its attributes.
struct NlRequest {
  alignas(NLMSG_ALIGNTO) char buf[512] = {};
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }

  // Lays the fixed body right behind the header; attributes are appended afterwards with attr(). A
  // constant sequence number is enough because nl_talk opens a fresh socket for each request.
  NlRequest(uint16_t type, uint16_t flags, const void* body, size_t body_len) {
    hdr()->nlmsg_len = NLMSG_LENGTH(body_len);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = flags;
    hdr()->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(hdr()), body, body_len);
  }
  // Appends at the aligned end of the message and moves the length on. For a route, the 12-byte
  // rtmsg gives a length of 28; a 4-byte destination adds 8 (36), a gateway 8 more (44). The total
  // has to stay within the 512 bytes of `buf`.
  void attr(uint16_t type, const void* data, size_t len) {
    auto* rta = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(hdr()->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(len);
    std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
};

// Sends `req` and reads the answer: each message of a dump goes to
// `on_msg`; 0 when the kernel acknowledged or ended the dump, else the
// negative errno (errno set too).  Waits at most two seconds a read.
int nl_talk(NlRequest& req, const std::function<void(const nlmsghdr*)>& on_msg) {
  int fd = -1;
  const Socket hold = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &fd);
  if (fd < 0) return -errno;
  timeval tv{2, 0};
  // When the kernel stays silent, recv fails with EAGAIN once this time is up, and the caller gets
  // that as a negative errno.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req.buf, req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return -errno;
  // The messages handed to `on_msg` point into this buffer, which the next recv on the thread
  // overwrites. A callback must copy what it keeps and must not call nl_talk itself.
  alignas(NLMSG_ALIGNTO) static thread_local char buf[32768];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal, not the kernel's answer
    if (n < 0) return -errno;
    int len = static_cast<int>(n);
    // One read can hold several messages, and a dump can span several reads. Running out of
    // messages here therefore leads to another recv; only DONE, ERROR or a failed read ends the
    // exchange.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      // An acknowledgement arrives as NLMSG_ERROR too, with error 0, and so returns 0. A refusal
      // carries a negative errno: -17 (EEXIST) sets errno to 17 and returns -17. A request that is
      // not a dump needs NLM_F_ACK, or success would bring no answer and end in the timeout.
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EPROTO;
        const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        errno = -err;
        return err;
      }
      on_msg(h);
    }
  }
}

// The attributes of a message body of `body_len` bytes, by type.
void each_attr(const rtattr* rta, int len, const std::function<void(const rtattr*)>& fn) {
  // RTA_OK stops the walk at an attribute shorter than its own header or longer than the bytes
  // left; RTA_NEXT lowers `len` by the aligned size of each one.
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) fn(rta);
}

void read_linkinfo(const rtattr* info, LiveLink* l) {
  each_attr(static_cast<const rtattr*>(RTA_DATA(info)), RTA_PAYLOAD(info), [&](const rtattr* a) {
    if (a->rta_type == IFLA_INFO_KIND) {
      // The length is bounded by the payload, so the kind is read correctly with or without a
      // closing NUL.
      const std::string kind(static_cast<const char*>(RTA_DATA(a)),
                             strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      // Other kinds leave `kind` empty, so such a device is treated like a plain one.
      if (kind == "vlan" || kind == "bridge") l->kind = kind;
    } else if (a->rta_type == IFLA_INFO_DATA) {
      each_attr(static_cast<const rtattr*>(RTA_DATA(a)), RTA_PAYLOAD(a), [&](const rtattr* d) {
        // Attribute numbers inside IFLA_INFO_DATA have their own meaning for each kind of device,
        // so `vlan_id` counts only when `kind` is "vlan". Readers must test the kind first, as
        // make_record and vktcpip_get_vlan_info do.
        if (d->rta_type == IFLA_VLAN_ID && RTA_PAYLOAD(d) >= sizeof(uint16_t)) {
          uint16_t id;
          std::memcpy(&id, RTA_DATA(d), sizeof id);
          l->vlan_id = id;
        }
      });
    }
  });
}

void read_link(const nlmsghdr* h, LiveTable* t, std::vector<std::pair<int, int>>* parents) {
  if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  LiveLink l;
  l.index = ifi->ifi_index;
  l.type = ifi->ifi_type;
  l.flags = ifi->ifi_flags;
  int parent = 0;
  each_attr(IFLA_RTA(ifi), static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg))), [&](const rtattr* a) {
    // The sizes are tested before each fixed-size copy. A hardware address that is not six bytes
    // long is passed over and leaves `mac` all zeros.
    const size_t n = RTA_PAYLOAD(a);
    const char* d = static_cast<const char*>(RTA_DATA(a));
    if (a->rta_type == IFLA_IFNAME)
      l.name.assign(d, strnlen(d, n));
    else if (a->rta_type == IFLA_MTU && n >= 4)
      std::memcpy(&l.mtu, d, 4);
    else if (a->rta_type == IFLA_ADDRESS && n == 6)
      std::memcpy(l.mac, d, 6);
    else if (a->rta_type == IFLA_LINK && n >= 4)
      std::memcpy(&parent, d, 4);
    else if (a->rta_type == IFLA_LINKINFO)
      read_linkinfo(a, &l);
  });
  // Only the parent's index is known here, and its own message may come later in the dump, so the
  // pair is kept for dump_links to resolve.
  if (l.kind == "vlan") parents->emplace_back(l.index, parent);
  t->links.push_back(std::move(l));
}

int dump_links(LiveTable* t) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  NlRequest req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, &body, sizeof body);
  std::vector<std::pair<int, int>> parents;
  if (nl_talk(req, [&](const nlmsghdr* h) { read_link(h, t, &parents); }) != 0) return CANT_READ_FILE;
  // Turns parent indexes into names once the whole table is there. The pointers into `links` stay
  // good because nothing is added or sorted until this loop is done.
  for (auto [index, parent] : parents) {
    LiveLink *child = nullptr, *up = nullptr;
    for (LiveLink& l : t->links) {
      if (l.index == index) child = &l;
      if (l.index == parent) up = &l;
    }
    // A parent absent from the dump leaves the name empty, which vktcpip_get_vlan_info answers
    // with INVALID_ARG.
    if (child != nullptr && up != nullptr) child->parent = up->name;
  }
  std::sort(t->links.begin(), t->links.end(), [](const LiveLink& a, const LiveLink& b) { return a.index < b.index; });
  return 0;
}

int add_addresses(LiveTable* t) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return CANT_READ_FILE;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> hold(all, &freeifaddrs);
  for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists entries without an address, and on Linux link-layer entries, which the
    // family test below drops.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    const std::string label = a->ifa_name;
    // An alias such as "eth0:1" belongs to device "eth0"; with no colon, find gives npos and
    // substr keeps the whole name.
    LiveLink* l = t->find(label.substr(0, label.find(':')));  // device names hold no ':'
    // Links and addresses come from two separate reads, so an address may name a device that
    // appeared in between; it is skipped.
    if (l == nullptr) continue;
    LiveAddr x;
    x.family = fam;
    x.label = fam == AF_INET ? label : l->name;
    char text[INET6_ADDRSTRLEN];
    if (fam == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      // A missing IPv4 netmask counts as /32, while a missing IPv6 netmask below gives prefix 0.
      const uint32_t m =
          a->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0xffffffffu;
      x.prefix = std::max(vktcpip_mask_prefix(m), 0);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      x.prefix = 0;
      // Counts the set bits of the mask: ffff:ffff:ffff:ffff:: has eight full bytes, which gives
      // 64.
      if (a->ifa_netmask != nullptr)
        for (unsigned char b : reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr)
          x.prefix += std::popcount(b);
    }
    x.addr = text;
    l->addrs.push_back(std::move(x));
  }
  return 0;
}

// One interface request on a datagram socket: 0, or INVALID_ARG.
int ifreq_call(unsigned long req, const std::string& name, const std::function<void(ifreq&)>& fill,
               ifreq* out = nullptr) {
  int fd = -1;
  const Socket hold = open_socket(AF_INET, SOCK_DGRAM, 0, &fd);
  if (fd < 0) return INVALID_ARG;
  ifreq ifr{};
  // `ifr` starts zeroed and the last byte is never written, so the name stays terminated; a longer
  // name is cut to 15 characters.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Requests that only read, such as SIOCGIFFLAGS, pass no `fill` and take the kernel's answer
  // through `out`.
  if (fill) fill(ifr);
  if (ioctl(fd, req, &ifr) != 0) return INVALID_ARG;
  if (out != nullptr) *out = ifr;
  return 0;
}

void put_inet(sockaddr* sa, uint32_t addr) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  std::memcpy(sa, &sin, sizeof sin);
}

}  // namespace

int kernel_snapshot(LiveTable* t) {
  *t = LiveTable{};
  const int rc = dump_links(t);
  // Links must come first, since add_addresses attaches each address to a link already in the
  // table.
  return rc != 0 ? rc : add_addresses(t);
}

int kernel_set_hwaddr(const std::string& dev, const unsigned char mac[6]) {
  return ifreq_call(SIOCSIFHWADDR, dev, [&](ifreq& r) {
    // The kernel compares this family with the device's own type, so the request fails on a device
    // that is not Ethernet.
    r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(r.ifr_hwaddr.sa_data, mac, 6);
  });
}

int kernel_set_up(const IfLabel& l, bool up) {
  ifreq cur;
  // SIOCSIFFLAGS replaces the flags as a set, so the current ones are read first and only IFF_UP
  // is changed; sending IFF_UP alone would clear flags such as promiscuous mode.
  if (ifreq_call(SIOCGIFFLAGS, l.label, nullptr, &cur) != 0) return INVALID_ARG;
  return ifreq_call(SIOCSIFFLAGS, l.label, [&](ifreq& r) {
    r.ifr_flags = static_cast<short>(up ? (cur.ifr_flags | IFF_UP) : (cur.ifr_flags & ~IFF_UP));
  });
}

int kernel_clear_ipv4(const std::string& dev) {
  const unsigned index = if_nametoindex(dev.c_str());
  if (index == 0) return INVALID_ARG;
  // Removing a primary address may take its secondaries with it, so read
  // again after each removal; bounded by the addresses a device can hold.
  for (int round = 0; round < 4096; ++round) {
    LiveTable t;
    if (kernel_snapshot(&t) != 0) return CANT_READ_FILE;
    LiveLink* l = t.find(dev);
    if (l == nullptr) return INVALID_ARG;
    auto a = std::find_if(l->addrs.begin(), l->addrs.end(), [](const LiveAddr& x) { return x.family == AF_INET; });
    // The normal way out: no IPv4 address is left. A device that had none to begin with also
    // returns 0.
    if (a == l->addrs.end()) return 0;
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_prefixlen = static_cast<unsigned char>(a->prefix);
    body.ifa_index = index;
    NlRequest req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, &body, sizeof body);
    in_addr local{};
    inet_pton(AF_INET, a->addr.c_str(), &local);
    req.attr(IFA_LOCAL, &local, sizeof local);
    // Address, prefix and label together pick out the one entry to remove. The label is sent with
    // its closing NUL.
    req.attr(IFA_LABEL, a->label.c_str(), a->label.size() + 1);
    if (nl_talk(req, [](const nlmsghdr*) {}) != 0) return INVALID_ARG;
  }
  return INVALID_ARG;
}

// For a new alias label this request creates the address. The kernel also gives a newly set
// address a mask of its own choosing, so the wanted mask has to be set afterwards with
// kernel_set_mask4.
int kernel_set_addr4(const IfLabel& l, uint32_t addr) {
  return ifreq_call(SIOCSIFADDR, l.label, [&](ifreq& r) { put_inet(&r.ifr_addr, addr); });
}

int kernel_set_mask4(const IfLabel& l, int prefix) {
  if (prefix < 0) return INVALID_ARG;
  return ifreq_call(SIOCSIFNETMASK, l.label, [&](ifreq& r) { put_inet(&r.ifr_netmask, vktcpip_prefix_mask(prefix)); });
}

int kernel_set_mtu(const std::string& dev, unsigned mtu) {
  return ifreq_call(SIOCSIFMTU, dev, [&](ifreq& r) { r.ifr_mtu = static_cast<int>(mtu); });
}

int kernel_route(bool add, const LiveRoute& r) {
  rtmsg body{};
  body.rtm_family = AF_INET;
  body.rtm_dst_len = static_cast<unsigned char>(r.prefix);
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = RTPROT_BOOT;
  // On removal, RT_SCOPE_NOWHERE works as a wildcard, so the route is found whatever scope it was
  // added with.
  body.rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  body.rtm_type = RTN_UNICAST;
  // NLM_F_EXCL makes adding a route that already exists fail with EEXIST instead of replacing it.
  const uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  NlRequest req(add ? RTM_NEWROUTE : RTM_DELROUTE, flags, &body, sizeof body);
  req.attr(RTA_DST, &r.dst, sizeof r.dst);
  // Without this attribute the kernel does not compare gateways, so a removal with gateway 0
  // matches a route through any gateway.
  if (r.gateway != 0) req.attr(RTA_GATEWAY, &r.gateway, sizeof r.gateway);
  if (add && r.metric != 0) req.attr(RTA_PRIORITY, &r.metric, sizeof r.metric);
  const int rc = nl_talk(req, [](const nlmsghdr*) {});
  if (rc == 0) return 0;
  // The return code is the same for every refusal; the kernel's reason reaches the caller through
  // errno.
  errno = -rc;
  return VKTCPIP_ROUTE_REFUSED;
}
