// The one way every reply of the session protocol leaves the daemon: a raw
// IPv4/UDP datagram from the firewall address the client used, or, when the
// kernel reports an encrypted tunnel between the client and that address, a
// datagram to the encryption daemon, which forwards it through the tunnel.
//
// Also the reading of a request together with the local address it arrived
// on, and the choice of the address a raw reply leaves from.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "personad/fwpersonad_udp.h"

constexpr const char* FWCIPHERD_UDP_SOCKET = "/vekmar/bin/firewall/run/socket.udp_crypt";

// The descriptors a reply can leave through, opened at start-up and shared by
// every sender (each send is one whole datagram, each query one request).
struct FwpReplyPath {
  int raw_fd = -1;   // raw IPv4 socket that carries its own headers
  int kdev_fd = -1;  // the kernel device, for the tunnel query
  int prof_fd = -1;  // the local datagram socket socket.prof, sender of the relay
};

// A raw socket for envia_resposta (IPPROTO_RAW: the headers are ours), or -1.
int fwpersonad_open_raw();

// The largest payload a reply carries: the session reply.
constexpr size_t FWP_MAX_REPLY_PAYLOAD = sizeof(fwpersonad_resp_v2);
constexpr size_t FWP_RAW_HEADERS = 20 + 8;  // IPv4 and UDP
constexpr vku16 FWP_RAW_FIRST_ID = 30000;
constexpr vku8 FWP_RAW_TTL = 64;

enum FwpSendResult {
  FWP_SENT_RAW = 0,    // a raw datagram to the client
  FWP_SENT_RELAY = 1,  // a datagram to the encryption daemon
  // No buffer holds the reply (a payload longer than any reply): nothing is
  // sent; the caller raises event 49, priority 3, "Operacao de Envio de Dados".
  FWP_SEND_NO_BUFFER = -2,
  FWP_SEND_FAILED = -3,  // no client given, or the socket refused the datagram (errno set); no event
};

// Builds and sends one reply of `len` payload bytes: the header (`versao`,
// `tipo`, ip_dst 0, its digest) and the payload, to `cli` (the client's
// socket address as received), from `ip_fw` (network order).
int envia_resposta(const FwpReplyPath& path, vku8 versao, vku8 tipo, const sockaddr_in* cli, vku32 ip_fw,
                   const void* payload, size_t len);

// The raw form alone: the IPv4 header (checksum left to the raw socket), the
// UDP header (port 1022 to the client's port, no checksum), the reply header
// and the payload, with identification `id`.  The bytes written, or 0 when
// `cap` is too small.
size_t fwpersonad_build_raw(vku8* out, size_t cap, vku8 versao, vku8 tipo, const sockaddr_in* cli, vku32 ip_fw,
                            const void* payload, size_t len, vku16 id);

// ---- Where a request came from and where its reply leaves from -----------------------

// Asks the kernel to tell each datagram's local address (IP_PKTINFO): 0 or -1.
int fwpersonad_want_pktinfo(int udp_fd);

// Datagrams read from the port in one call and not yet handled, each with
// its sender and the local address it arrived on (0 when the kernel did not
// tell).
struct FwpDatagramBatch {
  static constexpr int kSize = 16;
  vku8 data[kSize][FWP_MAX_REQUEST];
  size_t len[kSize];  // each datagram's whole length, even past FWP_MAX_REQUEST
  sockaddr_in from[kSize];
  vku32 arrived_on[kSize];
  int count = 0;  // read
  int next = 0;   // the next to handle
  bool empty() const { return next >= count; }
};

// Refills an empty batch with the datagrams waiting on `udp_fd`, without
// waiting for any: how many were read (0 when none was waiting), or -1 with
// errno.
int fwpersonad_recv_batch(int udp_fd, FwpDatagramBatch* b);

// True when `ip` (network order) is an address of one of this machine's
// interfaces, as they were within the last second.
bool fwpersonad_own_address(vku32 ip);

// The address a reply leaves from: the header's `ip_dst` when it is one of
// the machine's own addresses, else the address the datagram arrived on, so
// that no request can make the daemon send from an address it does not hold.
// When neither is known the result is 0, and the raw socket then puts in the
// source address of the route to the client.
vku32 fwpersonad_reply_source(vku32 hdr_ip_dst, vku32 arrived_on);
