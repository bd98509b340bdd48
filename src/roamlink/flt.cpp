/*
 * Parses raw Ethernet frames or bare IP packets into an FLT_pkt, picks an action for IPv4 packets
 * from an ordered rule list, and converts such lists to and from a byte block. flt_parse checks
 * the Ethernet header and passes IPv4 on to flt_parse_ip, which also serves callers holding a bare
 * IP packet; flt_analyse takes the result only when its state is ST_PARSED. An FLT_pkt points into
 * the caller's buffer instead of copying it, so the buffer must outlive it. Rules from
 * flt_unpack_rules own their net and service arrays and are released with flt_destroy_rules.
 */
#include "roamlink/flt.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/types/vkbyteorder.h"
#include "runtime/types/vkcursor.h"

namespace {

constexpr vku16 kEthIPv4 = 0x0800;
constexpr vku16 kEthArp = 0x0806;
constexpr vku32 kEthLen = sizeof(FLT_ethhdr);
constexpr vku32 kArpFrameLen = kEthLen + sizeof(FLT_arphdr);

constexpr vku8 kProtoTcp = 6;
constexpr vku8 kProtoUdp = 17;
constexpr vku8 kProtoIcmp = 1;
constexpr vku8 kProtoIcmp6 = 58;

// Next-header values that parse_ipv6 steps over. Any other value ends its walk and reaches
// parse_transport as the protocol.
bool ipv6_extension(vku8 nh) { return nh == 0 || nh == 43 || nh == 60; }

// The transport header at `at` of a buffer of `len` bytes, by protocol number
// (IPv4 protocol or IPv6 next header).
int parse_transport(const vku8* base, vku32 len, vku32 at, vku8 proto, bool v6, FLT_pkt* pkt) {
  // Callers guarantee `at` <= `len`; otherwise this unsigned difference would wrap and the size
  // checks below would pass.
  const vku32 left = len - at;
  const vku8* p = base + at;
  if (proto == kProtoTcp || proto == kProtoUdp) {
    const bool tcp = proto == kProtoTcp;
    if (left < (tcp ? sizeof(FLT_tcphdr) : sizeof(FLT_udphdr))) return FLT_ERR_TPT;
    pkt->tpt = p;
    pkt->tpt_type = tcp ? TPT_TCP : TPT_UDP;
    // The destination port sits at byte 2 of both headers.
    pkt->port = static_cast<vku16>(p[2] << 8 | p[3]);
  } else if ((!v6 && proto == kProtoIcmp) || (v6 && proto == kProtoIcmp6)) {
    if (left < sizeof(FLT_icmphdr)) return FLT_ERR_ICMP;
    pkt->tpt = p;
    pkt->tpt_type = v6 ? TPT_ICMP6 : TPT_ICMP;
    // The ICMP type takes the place of a port, so a service range can select types: an echo
    // request (type 8) matches a range containing 8.
    pkt->port = p[0];
  } else {
    // Other protocols still match rules, through their number: IPv4 protocol 47 becomes TPT_IP
    // with port 47. There is no header to point at, so `tpt` is NULL.
    pkt->tpt = nullptr;
    pkt->tpt_type = v6 ? TPT_IP6 : TPT_IP;
    pkt->port = proto;
  }
  return 0;
}

int parse_ipv4(const vku8* b, vku32 len, FLT_pkt* pkt) {
  const auto* ip = reinterpret_cast<const FLT_iphdr*>(b);
  // The low four bits count 4-byte words: 5 means 20 bytes, 6 means 24 with one word of options,
  // and the transport header starts right there.
  const vku32 hlen = (ip->ver_ihl & 0x0f) * 4u;
  if (hlen < sizeof(FLT_iphdr) || hlen > len) return FLT_ERR_NET;
  pkt->net = ip;
  pkt->net_type = NET_IP;
  return parse_transport(b, len, hlen, ip->protocol, false, pkt);
}

int parse_ipv6(const vku8* b, vku32 len, FLT_pkt* pkt) {
  if (len < sizeof(FLT_ip6hdr)) return FLT_ERR_NET;
  const auto* ip6 = reinterpret_cast<const FLT_ip6hdr*>(b);
  const vku32 payload = ntohs(ip6->payload_len);
  vku32 skipped = 0;
  vku8 nh = ip6->nexthdr;
  // Each round adds at least 8 to `skipped`, which may not pass the payload length, so the walk
  // ends even on a crafted chain of headers.
  while (ipv6_extension(nh)) {
    const vku32 at = sizeof(FLT_ip6hdr) + skipped;
    // The two leading bytes must be there before they are read.
    if (len - at < sizeof(vkipv6_opt_hdr)) return FLT_EXT_PAST_END;
    const auto* ext = reinterpret_cast<const vkipv6_opt_hdr*>(b + at);
    // `hdrlen` counts 8-byte units after the first: 0 means 8 bytes, 2 means 24.
    skipped += (ext->hdrlen + 1u) * 8u;
    // The second test also keeps `len - at` from wrapping in the next round and in
    // parse_transport.
    if (skipped > payload || skipped > len - sizeof(FLT_ip6hdr)) return FLT_EXT_PAST_END;
    nh = ext->nexthdr;
  }
  pkt->net = ip6;
  pkt->net_type = NET_IPV6;
  return parse_transport(b, len, sizeof(FLT_ip6hdr) + skipped, nh, true, pkt);
}

// A rule matches when one of its service ranges and one of its nets both do. An empty list matches
// nothing, so a rule without services or without nets never applies.
bool rule_matches(const FLT_rule& r, const FLT_pkt* pkt, vku32 addr) {
  bool serv = false;
  for (int i = 0; i < r.n_servs && !serv; ++i) {
    const FLT_serv_set& s = r.servs[i];
    serv = s.proto == pkt->tpt_type && s.port_min <= pkt->port && pkt->port <= s.port_max;
  }
  if (!serv) return false;
  for (int i = 0; i < r.n_nets; ++i)
    if (((addr ^ r.nets[i].ip) & r.nets[i].mask) == 0) return true;
  return false;
}

vku16 load_be16(const vku8* p) { return static_cast<vku16>(p[0] << 8 | p[1]); }
void store_be16(vku8* p, vku16 v) {
  p[0] = static_cast<vku8>(v >> 8);
  p[1] = static_cast<vku8>(v);
}

bool get_be32(VkCursor* c, vku32* v) {
  vku8 b[4];
  if (!c->get_bytes(b, sizeof b)) return false;
  *v = vk_load_be32(b);
  return true;
}

// Bytes of the block, or -1 when it would not fit an int.
long long block_len(const FLT_rule* rules, int n_rules) {
  // Four bytes for the rule count, then per rule a fixed header and 8 bytes for each net and
  // service. A single rule with one net and two services takes 4 + 24 + 8 + 16 = 52.
  long long n = 4;
  for (int i = 0; i < n_rules; ++i) {
    n += static_cast<long long>(sizeof(FLT_rule_v20_32bits));
    if (rules[i].n_nets > 0) n += 8LL * rules[i].n_nets;
    if (rules[i].n_servs > 0) n += 8LL * rules[i].n_servs;
    if (n > INT_MAX) return -1;
  }
  return n;
}

int unpack_rule(VkCursor* c, FLT_rule* r) {
  FLT_rule_v20_32bits h;
  // The `nets` and `servs` words hold only filler where the structure has pointers; they are read
  // to move the cursor on and never used.
  vku32* words[] = {&h.dir, &h.action, &h.nets, &h.n_nets, &h.servs, &h.n_servs};
  for (vku32* w : words)
    if (!get_be32(c, w)) return -1;
  const auto n_nets = static_cast<vki32>(h.n_nets);
  const auto n_servs = static_cast<vki32>(h.n_servs);
  // Counts from outside: refused when negative or when the bytes behind them
  // are not there, before anything is allocated.
  if (n_nets < 0 || n_servs < 0) return -1;
  // The sum is made in 64 bits, since two large counts times 8 would wrap in 32. Having passed
  // here, the reads below cannot run out of data, which is why their results are not tested.
  if ((static_cast<vku64>(n_nets) + static_cast<vku64>(n_servs)) * 8u > c->left()) return -1;
  r->dir = static_cast<FLT_dir>(h.dir);
  r->action = static_cast<FLT_action>(h.action);
  if (n_nets > 0) {
    r->nets = static_cast<FLT_net*>(std::malloc(sizeof(FLT_net) * static_cast<size_t>(n_nets)));
    if (r->nets == nullptr) return -4;
    // Set only once the array exists, so that after a later failure flt_destroy_rules finds a rule
    // it can release.
    r->n_nets = n_nets;
    for (int i = 0; i < n_nets; ++i) c->get_bytes(&r->nets[i], sizeof(FLT_net));  // kept in network order
  }
  if (n_servs > 0) {
    r->servs = static_cast<FLT_serv_set*>(std::malloc(sizeof(FLT_serv_set) * static_cast<size_t>(n_servs)));
    if (r->servs == nullptr) return -3;
    r->n_servs = n_servs;
    for (int i = 0; i < n_servs; ++i) {
      vku8 b[4];
      vku32 proto = 0;
      c->get_bytes(b, sizeof b);
      get_be32(c, &proto);
      r->servs[i].port_min = load_be16(b);
      r->servs[i].port_max = load_be16(b + 2);
      r->servs[i].proto = static_cast<FLT_tpt_type>(proto);
    }
  }
  return 0;
}

}  // namespace

// With `encapsulatedPacket` nonzero a success leaves `buf`, `len` and `state` unset, because
// flt_parse fills them in for the whole frame.
int flt_parse_ip(const vku8* ipBuf, vku32 len, FLT_pkt* pkt, int encapsulatedPacket) {
  pkt->state = ST_EMPTY;
  pkt->net = nullptr;
  pkt->tpt = nullptr;
  pkt->tpt_type = TPT_NONE;
  if (ipBuf == nullptr || len < sizeof(FLT_iphdr)) return FLT_ERR_NET;
  const int version = ipBuf[0] >> 4;
  int rc = 0;
  if (version == 4) {
    rc = parse_ipv4(ipBuf, len, pkt);
  } else if (version == 6) {
    rc = parse_ipv6(ipBuf, len, pkt);
  } else {
    // Accepted but unrecognised: a kind the analysis never takes for IPv4.
    pkt->net_type = NET_NONE;
    pkt->port = 0;
  }
  if (rc != 0 || encapsulatedPacket != 0) return rc;
  pkt->buf = ipBuf;
  pkt->len = version == 6 ? ntohs(reinterpret_cast<const FLT_ip6hdr*>(ipBuf)->payload_len) : len;
  pkt->state = ST_PARSED;
  return 0;
}

int flt_parse(const vku8* buf, vku32 len, FLT_pkt* pkt) {
  pkt->state = ST_EMPTY;
  pkt->eh = nullptr;
  pkt->net = nullptr;
  pkt->tpt = nullptr;
  if (buf == nullptr || len < kEthLen) return FLT_ERR_SHORT_FRAME;
  const auto* eh = reinterpret_cast<const FLT_ethhdr*>(buf);
  const vku16 type = ntohs(eh->h_proto);
  pkt->eh = eh;
  if (type == kEthIPv4) {
    const int rc = flt_parse_ip(buf + kEthLen, len - kEthLen, pkt, 1);
    if (rc != 0) return rc;
  } else if (type == kEthArp) {
    if (len < kArpFrameLen) return FLT_ERR_ARP;
    const auto* arp = reinterpret_cast<const FLT_arphdr*>(buf + kEthLen);
    pkt->net = arp;
    pkt->net_type = NET_ARP;
    pkt->tpt = nullptr;
    pkt->tpt_type = TPT_NONE;
    pkt->port = ntohs(arp->ar_op);
  } else {
    // The refused type is kept in `net_type`, so flt_dump can print its number.
    pkt->net_type = static_cast<FLT_net_type>(type);
    return FLT_ERR_ETH_TYPE;
  }
  pkt->buf = buf;
  pkt->len = len;
  pkt->state = ST_PARSED;
  return 0;
}

int flt_analyse(const FLT_rule* rules, int n_rules, const FLT_pkt* pkt, FLT_dir pkt_dir, FLT_action def,
                FLT_action* act) {
  if (pkt->state != ST_PARSED) return -1;
  if (pkt->net_type != NET_IP) return -2;
  const auto* ip = static_cast<const FLT_iphdr*>(pkt->net);
  // Rules name the far side of the connection, not the client: the source of a packet going to the
  // client, otherwise the destination.
  const vku32 addr = pkt_dir == DIR_TO_CLI ? ip->saddr : ip->daddr;
  // The first matching rule decides, so order matters; `def` applies only when none matches.
  for (int i = 0; i < n_rules; ++i) {
    if (rules[i].dir != pkt_dir || !rule_matches(rules[i], pkt, addr)) continue;
    *act = rules[i].action;
    return 0;
  }
  *act = def;
  return 0;
}

int flt_pack_rules(const FLT_rule* rules, int n_rules, vku8** buf, int* buf_len) {
  if (n_rules < 0) n_rules = 0;
  const long long total = block_len(rules, n_rules);
  if (total < 0) return -1;
  *buf_len = static_cast<int>(total);
  // A NULL `buf` asks only for the size, already stored in `buf_len`.
  if (buf == nullptr) return 0;
  auto* out = static_cast<vku8*>(std::malloc(static_cast<size_t>(total)));
  if (out == nullptr) return -1;
  vku8* p = out;
  vk_store_be32(p, static_cast<vku32>(n_rules));
  p += 4;
  for (int i = 0; i < n_rules; ++i) {
    const FLT_rule& r = rules[i];
    const int n_nets = r.n_nets > 0 ? r.n_nets : 0;
    const int n_servs = r.n_servs > 0 ? r.n_servs : 0;
    const vku32 words[] = {
        static_cast<vku32>(r.dir),  static_cast<vku32>(r.action), FLT_FILLER, static_cast<vku32>(n_nets), FLT_FILLER,
        static_cast<vku32>(n_servs)};
    for (vku32 w : words) {
      vk_store_be32(p, w);
      p += 4;
    }
    for (int j = 0; j < n_nets; ++j) {
      // Copied without conversion because net addresses and masks are kept in network order in
      // memory as well.
      std::memcpy(p, &r.nets[j], sizeof(FLT_net));
      p += sizeof(FLT_net);
    }
    for (int j = 0; j < n_servs; ++j) {
      store_be16(p, r.servs[j].port_min);
      store_be16(p + 2, r.servs[j].port_max);
      vk_store_be32(p + 4, static_cast<vku32>(r.servs[j].proto));
      p += 8;
    }
  }
  *buf = out;
  return 0;
}

int flt_unpack_rules(const vku8* buf, int buf_len, FLT_rule** rules, int* n_rules) {
  *rules = nullptr;
  *n_rules = 0;
  VkCursor c(buf, buf_len > 0 ? static_cast<size_t>(buf_len) : 0);
  vku32 count_word = 0;
  if (!get_be32(&c, &count_word)) return -1;
  const auto count = static_cast<vki32>(count_word);
  // Each rule needs at least its fixed header, so a count the remaining bytes cannot hold is
  // refused before the array is allocated.
  if (count < 0 || static_cast<vku64>(count) * sizeof(FLT_rule_v20_32bits) > c.left()) return -1;
  if (count == 0) return 0;
  // Zeroed memory lets flt_destroy_rules run over all `count` rules after a failure, including
  // those not yet read.
  auto* out = static_cast<FLT_rule*>(std::calloc(static_cast<size_t>(count), sizeof(FLT_rule)));
  if (out == nullptr) return -2;
  for (int i = 0; i < count; ++i) {
    const int rc = unpack_rule(&c, &out[i]);
    if (rc != 0) {
      int n = count;
      flt_destroy_rules(&out, &n);
      return rc;
    }
  }
  *rules = out;
  *n_rules = count;
  return 0;
}

void flt_destroy_rules(FLT_rule** rules, int* n_rules) {
  if (*rules != nullptr) {
    for (int i = 0; i < *n_rules; ++i) {
      FLT_rule& r = (*rules)[i];
      if (r.n_nets != 0 && r.nets != nullptr) std::free(r.nets);
      if (r.n_servs != 0 && r.servs != nullptr) std::free(r.servs);
    }
    std::free(*rules);
  }
  *rules = nullptr;
  *n_rules = 0;
}

const char* ip2a(vku32 ip) {
  // Four buffers per thread are used in turn, so one printf can take several results; the fifth
  // call overwrites the first. The bytes are printed in memory order, so `ip` must be in network
  // order.
  static thread_local char bufs[4][16];
  static thread_local unsigned next = 0;
  char* out = bufs[next++ % 4];
  const auto* b = reinterpret_cast<const vku8*>(&ip);
  std::snprintf(out, sizeof bufs[0], "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return out;
}

const char* mac2a(const vku8* mac) {
  static thread_local char bufs[4][19];
  static thread_local unsigned next = 0;
  char* out = bufs[next++ % 4];
  std::snprintf(out, sizeof bufs[0], "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return out;
}

void flt_dump(const FLT_pkt* pkt) {
  static constexpr vku8 kNoMac[6] = {};
  const vku8* src = pkt->eh != nullptr ? pkt->eh->h_source : kNoMac;
  const vku8* dst = pkt->eh != nullptr ? pkt->eh->h_dest : kNoMac;
  std::printf("PKT: %d bytes. EH{src = %s dst = %s} proto =", static_cast<int>(pkt->len), mac2a(src), mac2a(dst));
  if (pkt->net_type == NET_ARP && pkt->net != nullptr) {
    const auto* a = static_cast<const FLT_arphdr*>(pkt->net);
    const char* op = pkt->port == 1 ? "REQ" : pkt->port == 2 ? "REPLY" : "???";
    std::printf("ARP { OP = %s, src={%s/%s} dst = {%s/%s} }\n", op, mac2a(a->ar_sha), ip2a(a->ar_sip), mac2a(a->ar_tha),
                ip2a(a->ar_tip));
  } else if (pkt->net_type == NET_IP && pkt->net != nullptr) {
    const auto* ip = static_cast<const FLT_iphdr*>(pkt->net);
    // Indexed by `tpt_type`, so the names must follow the order of the TPT_UDP to TPT_IP values.
    static constexpr const char* kNames[] = {"UDP", "TCP", "ICMP", "IP"};
    const char* kind = pkt->tpt_type >= TPT_UDP && pkt->tpt_type <= TPT_IP ? kNames[pkt->tpt_type] : "???";
    std::printf("IP { src = %s dst = %s proto = %s port = %d }\n", ip2a(ip->saddr), ip2a(ip->daddr), kind, pkt->port);
  } else {
    std::printf("??? %d\n", static_cast<int>(pkt->net_type));
  }
  std::fflush(stdout);
}
