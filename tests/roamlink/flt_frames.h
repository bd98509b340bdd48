// Small builders of frames and packets for the client filter's tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "roamlink/flt.h"

namespace flt_frames {

using Bytes = std::vector<vku8>;

inline void put16(Bytes* b, size_t at, unsigned v) {
  (*b)[at] = static_cast<vku8>(v >> 8);
  (*b)[at + 1] = static_cast<vku8>(v);
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes without the last one.
inline Bytes chop(Bytes b) {
  b.pop_back();
  return b;
}

inline Bytes poke(Bytes b, size_t at, vku8 v) {
  b.at(at) = v;
  return b;
}

inline Bytes eth(unsigned type, const Bytes& payload) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0, 0};
  put16(&b, 12, type);
  return cat(b, payload);
}

// A transport header of `n` bytes whose destination port (or ICMP type)
// is `dport`.
inline Bytes tpt(size_t n, unsigned dport, bool icmp = false) {
  Bytes b(n, 0);
  if (icmp)
    b[0] = static_cast<vku8>(dport);
  else
    put16(&b, 2, dport);
  return b;
}
inline Bytes tcp(unsigned dport) { return tpt(20, dport); }
inline Bytes udp(unsigned dport) { return tpt(8, dport); }
inline Bytes icmp(unsigned type) { return tpt(8, type, true); }

inline Bytes ipv4(unsigned proto, const Bytes& payload, const char* src = "172.16.0.5", const char* dst = "10.1.2.3",
                  unsigned ihl = 5) {
  Bytes b(ihl * 4 >= 20 ? ihl * 4 : 20, 0);
  b[0] = static_cast<vku8>(0x40 | ihl);
  put16(&b, 2, static_cast<unsigned>(b.size() + payload.size()));
  b[8] = 64;
  b[9] = static_cast<vku8>(proto);
  const vku32 s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&b[12], &s, 4);
  std::memcpy(&b[16], &d, 4);
  return cat(b, payload);
}

// An IPv6 packet whose payload length field says `payload_len` (by default
// the payload's size).
inline Bytes ipv6(unsigned next, const Bytes& payload, int payload_len = -1) {
  Bytes b(40, 0);
  b[0] = 0x60;
  put16(&b, 4, payload_len < 0 ? static_cast<unsigned>(payload.size()) : static_cast<unsigned>(payload_len));
  b[6] = static_cast<vku8>(next);
  b[7] = 64;
  b[23] = 1;
  b[39] = 2;
  return cat(b, payload);
}

// An IPv6 extension header of (len + 1) * 8 bytes.
inline Bytes ext(unsigned next, unsigned len) {
  Bytes b((len + 1) * 8, 0);
  b[0] = static_cast<vku8>(next);
  b[1] = static_cast<vku8>(len);
  return b;
}

inline Bytes arp(unsigned op) {
  Bytes b(28, 0);
  put16(&b, 0, 1);
  put16(&b, 2, 0x0800);
  b[4] = 6;
  b[5] = 4;
  put16(&b, 6, op);
  const vku8 sha[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(&b[8], sha, 6);
  const vku32 sip = inet_addr("192.0.2.10"), tip = inet_addr("192.0.2.1");
  std::memcpy(&b[14], &sip, 4);
  std::memcpy(&b[24], &tip, 4);
  return b;
}

}  // namespace flt_frames
