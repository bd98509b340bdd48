// The client packet filter of the remote-access VPN server: the rules of an
// access profile, their big-endian binary block, a parser that locates the
// headers of a captured packet, and the first-match verdict.
//
// The parser and the analysis allocate and copy nothing: FLT_pkt points into
// the caller's buffer.  Header records are packed (alignment 1), so they can
// be laid over any byte of a captured buffer.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum FLT_action : int { ACT_PASS = 0, ACT_BLOCK = 1 };
enum FLT_dir : int { DIR_TO_CLI = 0, DIR_FROM_CLI = 1 };
enum FLT_tpt_type : int {
  TPT_UDP = 0,
  TPT_TCP = 1,
  TPT_ICMP = 2,
  TPT_IP = 3,
  TPT_IP6 = 4,
  TPT_ICMP6 = 5,
  TPT_NONE = 6
};
// NET_NONE: an IP version neither 4 nor 6; after a refused Ethernet type the
// field holds that type's value instead.
enum FLT_net_type : int { NET_IP = 0, NET_ARP = 1, NET_IPV6 = 2, NET_NONE = 3 };
enum FLT_state : int { ST_EMPTY = 0, ST_PARSED = 1, ST_ANALYSED = 2 };

// Both network byte order.
struct FLT_net {
  vku32 ip;
  vku32 mask;
};
static_assert(sizeof(FLT_net) == 8);

// Host order.  ICMP and ICMPv6 bound the message type; TPT_IP and TPT_IP6 the
// protocol or next-header number.
struct FLT_serv_set {
  vku16 port_min;
  vku16 port_max;
  FLT_tpt_type proto;
};
static_assert(sizeof(FLT_serv_set) == 8);

struct FLT_rule {
  FLT_dir dir;
  FLT_action action;
  FLT_net* nets;
  int n_nets;
  FLT_serv_set* servs;
  int n_servs;
};

// The rule header of the binary block, every word big-endian; the two slots
// carry 0xFAFAFAFA when written and are ignored when read.
struct FLT_rule_v20_32bits {
  vku32 dir;
  vku32 action;
  vku32 nets;
  vku32 n_nets;
  vku32 servs;
  vku32 n_servs;
};
static_assert(sizeof(FLT_rule_v20_32bits) == 24);
constexpr vku32 FLT_FILLER = 0xFAFAFAFAu;

#pragma pack(push, 1)
struct FLT_ethhdr {
  vku8 h_dest[6];
  vku8 h_source[6];
  vku16 h_proto;
};
struct FLT_iphdr {
  vku8 ver_ihl;
  vku8 tos;
  vku16 tot_len;
  vku16 id;
  vku16 frag_off;
  vku8 ttl;
  vku8 protocol;
  vku16 check;
  vku32 saddr;
  vku32 daddr;
};
struct FLT_ip6hdr {
  vku32 ver_tc_flow;
  vku16 payload_len;
  vku8 nexthdr;
  vku8 hop_limit;
  vku8 saddr[16];
  vku8 daddr[16];
};
struct FLT_udphdr {
  vku16 source;
  vku16 dest;
  vku16 len;
  vku16 check;
};
struct FLT_tcphdr {
  vku16 source;
  vku16 dest;
  vku32 seq;
  vku32 ack_seq;
  vku16 off_flags;
  vku16 window;
  vku16 check;
  vku16 urg_ptr;
};
struct FLT_icmphdr {
  vku8 type;
  vku8 code;
  vku16 checksum;
  vku32 rest;
};
struct FLT_icmp6hdr {
  vku8 icmp6_type;
  vku8 icmp6_code;
  vku16 icmp6_cksum;
  vku32 icmp6_data;
};
struct FLT_arphdr {
  vku16 ar_hrd;
  vku16 ar_pro;
  vku8 ar_hln;
  vku8 ar_pln;
  vku16 ar_op;
  vku8 ar_sha[6];
  vku32 ar_sip;
  vku8 ar_tha[6];
  vku32 ar_tip;
};
struct vkipv6_opt_hdr {
  vku8 nexthdr;
  vku8 hdrlen;  // in 8-byte units, not counting the first 8
};
#pragma pack(pop)
static_assert(sizeof(FLT_ethhdr) == 14 && offsetof(FLT_ethhdr, h_proto) == 12);
static_assert(sizeof(FLT_iphdr) == 20 && offsetof(FLT_iphdr, protocol) == 9 && offsetof(FLT_iphdr, daddr) == 16);
static_assert(sizeof(FLT_ip6hdr) == 40 && offsetof(FLT_ip6hdr, nexthdr) == 6 && offsetof(FLT_ip6hdr, daddr) == 24);
static_assert(sizeof(FLT_udphdr) == 8 && offsetof(FLT_udphdr, dest) == 2);
static_assert(sizeof(FLT_tcphdr) == 20 && offsetof(FLT_tcphdr, dest) == 2);
static_assert(sizeof(FLT_icmphdr) == 8);
static_assert(sizeof(FLT_icmp6hdr) == 8);
static_assert(sizeof(FLT_arphdr) == 28 && offsetof(FLT_arphdr, ar_op) == 6 && offsetof(FLT_arphdr, ar_tip) == 24);
static_assert(sizeof(vkipv6_opt_hdr) == 2);

struct FLT_pkt {
  const vku8* buf;
  vku32 len;
  const FLT_ethhdr* eh;
  const void* net;  // FLT_iphdr, FLT_ip6hdr or FLT_arphdr by net_type
  FLT_net_type net_type;
  const void* tpt;  // by tpt_type, or null
  FLT_tpt_type tpt_type;
  FLT_action action;
  FLT_state state;
  vku16 port;  // host order
};

enum {
  FLT_ERR_SHORT_FRAME = -1,
  FLT_ERR_NET = -3,
  FLT_ERR_ICMP = -4,
  FLT_ERR_TPT = -5,
  FLT_ERR_ARP = -6,
  FLT_ERR_ETH_TYPE = -7,
  FLT_EXT_PAST_END = 1,
};

// An Ethernet frame: IPv4 or ARP.  0; -1 shorter than 14 bytes; -6 an ARP
// frame shorter than 42; -7 another Ethernet type (net_type holds it); the
// codes of flt_parse_ip for IPv4.
int flt_parse(const vku8* buf, vku32 len, FLT_pkt* pkt);
// An IPv4 or IPv6 packet.  0; -3 the network header does not fit; -5 nor a
// TCP or UDP header; -4 nor an ICMP or ICMPv6 header; 1 IPv6 extension
// headers past the payload or the buffer.  With encapsulatedPacket 0 it also
// sets buf, len and the state.
int flt_parse_ip(const vku8* ipBuf, vku32 len, FLT_pkt* pkt, int encapsulatedPacket);
// First-match verdict into *act.  -1 not parsed; -2 not IPv4; 0.
int flt_analyse(const FLT_rule* rules, int n_rules, const FLT_pkt* pkt, FLT_dir pkt_dir, FLT_action def,
                FLT_action* act);

// With buf null only *buf_len; otherwise a new block in *buf (free() it).
// 0; -1 without memory or for a block beyond an int.
int flt_pack_rules(const FLT_rule* rules, int n_rules, vku8** buf, int* buf_len);
// 0; -1 a block shorter than its counts (or a negative count); -2 / -4 / -3
// without memory for the rules / networks / services.
int flt_unpack_rules(const vku8* buf, int buf_len, FLT_rule** rules, int* n_rules);
void flt_destroy_rules(FLT_rule** rules, int* n_rules);

// Texts in four rotating buffers of this thread: a fifth call reuses the first.
const char* ip2a(vku32 ip);
const char* mac2a(const vku8* mac);
// One line on standard output describing a parsed packet.
void flt_dump(const FLT_pkt* pkt);
