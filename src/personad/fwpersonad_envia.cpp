/*
 * Carries the UDP traffic of the daemon: requests come in by batches, replies go out one at a
 * time. For a reply, the kernel device is asked whether client and firewall address share a
 * tunnel; if so, the signed reply goes to the relay's unix socket with both addresses appended,
 * otherwise it leaves as a hand-built IP datagram on the raw socket. The receiving half notes the
 * local address each datagram reached, from which the reply's source is later chosen. Callers
 * share an atomic identification counter and a mutex-guarded list of the firewall's own addresses.
 */
#include "personad/fwpersonad_envia.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/sys/vkroot.h"
#include "store/kernel/fwclcarg.h"

namespace {

// Identification of the raw replies, shared by every sender.
std::atomic<vku16> g_raw_id{FWP_RAW_FIRST_ID};

constexpr size_t kRelayTail = sizeof(fwcipherd_udp_com);
constexpr size_t kMaxDatagram = FWP_RAW_HEADERS + sizeof(fwpersonad_header) + FWP_MAX_REPLY_PAYLOAD;

// The reply header and payload at `out`.
void put_reply(vku8* out, vku8 versao, vku8 tipo, const void* payload, size_t len) {
  fwpersonad_header h{};
  h.versao = versao;
  h.tipo_req = tipo;
  // Signing takes the header by pointer, so the copy into `out` must come after it for the digest
  // to travel.
  fwpersonad_sign_header(&h, payload, len);
  std::memcpy(out, &h, sizeof h);
  // A reply without payload may pass null, which memcpy must not be given even for zero bytes.
  if (len != 0) std::memcpy(out + sizeof h, payload, len);
}

// Relies on envia_resposta having checked `len` and `cli`; the buffer is sized for the largest
// payload and nothing here tests it again.
int send_relay(const FwpReplyPath& path, vku8 versao, vku8 tipo, const sockaddr_in* cli, vku32 ip_fw,
               const void* payload, size_t len) {
  vku8 buf[sizeof(fwpersonad_header) + FWP_MAX_REPLY_PAYLOAD + kRelayTail] = {};
  put_reply(buf, versao, tipo, payload, len);
  fwcipherd_udp_com tail{};
  tail.src.sin_family = AF_INET;
  tail.src.sin_port = htons(FWPERSONAD_PORT);
  tail.src.sin_addr.s_addr = ip_fw;
  tail.dst = *cli;
  const size_t total = sizeof(fwpersonad_header) + len + kRelayTail;
  // The address record follows the payload directly, not at the buffer's end: with 10 bytes of
  // payload it starts 10 bytes after the header, and `total` stops right behind it.
  std::memcpy(buf + sizeof(fwpersonad_header) + len, &tail, sizeof tail);

  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (vk_root_path_buf(FWCIPHERD_UDP_SOCKET, to.sun_path, sizeof to.sun_path) != 0) {
    errno = ENAMETOOLONG;
    return FWP_SEND_FAILED;
  }
  ssize_t r;
  do {
    r = sendto(path.prof_fd, buf, total, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(total) ? FWP_SENT_RELAY : FWP_SEND_FAILED;
}

int send_raw(const FwpReplyPath& path, vku8 versao, vku8 tipo, const sockaddr_in* cli, vku32 ip_fw, const void* payload,
             size_t len) {
  vku8 pkt[kMaxDatagram];
  // The atomic increment gives concurrent senders different identifications; after 65535 it wraps
  // to 0.
  const size_t n = fwpersonad_build_raw(pkt, sizeof pkt, versao, tipo, cli, ip_fw, payload, len, g_raw_id.fetch_add(1));
  // The port stays 0 because the client's port is already in the UDP header built above; the raw
  // socket needs just the address.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = cli->sin_addr;
  ssize_t r;
  do {
    r = sendto(path.raw_fd, pkt, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(n) ? FWP_SENT_RAW : FWP_SEND_FAILED;
}

}  // namespace

// IPPROTO_RAW means the caller supplies the IP header itself, as fwpersonad_build_raw does. Gives
// -1 with errno when the socket is refused.
int fwpersonad_open_raw() { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }

size_t fwpersonad_build_raw(vku8* out, size_t cap, vku8 versao, vku8 tipo, const sockaddr_in* cli, vku32 ip_fw,
                            const void* payload, size_t len, vku16 id) {
  const size_t total = FWP_RAW_HEADERS + sizeof(fwpersonad_header) + len;
  // `len` is tested on its own as well, so a huge value that made `total` wrap around is still
  // refused; nothing has been written by then.
  if (len > FWP_MAX_REPLY_PAYLOAD || total > cap) return 0;
  std::memset(out, 0, total);
  iphdr ip{};
  ip.version = 4;
  // Counted in 32-bit words: 5 is the 20-byte header without options.
  ip.ihl = 5;
  ip.tot_len = htons(static_cast<vku16>(total));
  ip.id = htons(id);
  ip.ttl = FWP_RAW_TTL;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = ip_fw;
  ip.daddr = cli->sin_addr.s_addr;  // check stays 0: the raw socket fills it in
  udphdr udp{};
  udp.source = htons(FWPERSONAD_PORT);
  udp.dest = cli->sin_port;
  udp.len = htons(static_cast<vku16>(total - sizeof ip));  // check stays 0: none
  std::memcpy(out, &ip, sizeof ip);
  std::memcpy(out + sizeof ip, &udp, sizeof udp);
  put_reply(out + FWP_RAW_HEADERS, versao, tipo, payload, len);
  return total;
}

int envia_resposta(const FwpReplyPath& path, vku8 versao, vku8 tipo, const sockaddr_in* cli, vku32 ip_fw,
                   const void* payload, size_t len) {
  if (len > FWP_MAX_REPLY_PAYLOAD) return FWP_SEND_NO_BUFFER;
  if ((payload == nullptr && len != 0) || cli == nullptr) {
    errno = EINVAL;
    return FWP_SEND_FAILED;
  }
  // Any answer but 0 (no tunnel, no kernel, a failed query) sends the raw datagram.
  if (fw_check_crypt(path.kdev_fd, cli->sin_addr.s_addr, ip_fw) == 0)
    return send_relay(path, versao, tipo, cli, ip_fw, payload, len);
  return send_raw(path, versao, tipo, cli, ip_fw, payload, len);
}

// Without this option the kernel attaches no IP_PKTINFO, and fwpersonad_recv_batch reports 0 as
// the arrival address.
int fwpersonad_want_pktinfo(int udp_fd) {
  int on = 1;
  return setsockopt(udp_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : -1;
}

namespace {

// The local address a received datagram arrived on, from its IP_PKTINFO;
// 0 when the kernel did not tell.
vku32 arrived_on_of(msghdr* m) {
  vku32 at = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // The local address rather than the header's destination (`ipi_addr`): the two differ for a
      // broadcast, which could not serve as a reply's source.
      at = pi.ipi_spec_dst.s_addr;
    }
  }
  return at;
}

}  // namespace

// Never waits: 0 means nothing was queued, -1 a real error with errno set. The counters are reset
// first, so a failed read leaves an empty batch, not the previous one.
int fwpersonad_recv_batch(int udp_fd, FwpDatagramBatch* b) {
  b->count = b->next = 0;
  mmsghdr msgs[FwpDatagramBatch::kSize];
  iovec iov[FwpDatagramBatch::kSize];
  alignas(cmsghdr) char control[FwpDatagramBatch::kSize][CMSG_SPACE(sizeof(in_pktinfo))];
  for (int i = 0; i < FwpDatagramBatch::kSize; ++i) {
    iov[i] = iovec{b->data[i], sizeof b->data[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &b->from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof b->from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    // MSG_TRUNC: each datagram's whole length, so a long one can be cut to
    // its type's length and a short one seen short.
    n = recvmmsg(udp_fd, msgs, FwpDatagramBatch::kSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    // May exceed the size of `data[i]`, since MSG_TRUNC reports the length sent, not the bytes
    // stored; readers must bound it before using it.
    b->len[i] = msgs[i].msg_len;
    b->arrived_on[i] = arrived_on_of(&msgs[i].msg_hdr);
  }
  b->count = n;
  return n;
}

namespace {

// The firewall's IPv4 addresses, read again at most once a second: every
// reply asks, and reading them is a dump of every interface over netlink,
// which a flood of requests would otherwise pay for once per datagram.
constexpr auto kAddressesFresh = std::chrono::seconds(1);

// The mutex stays held during the interface dump, so callers arriving together wait for one
// refresh instead of each starting their own. An address added to an interface can go unnoticed
// for up to a second.
bool own_address_cached(vku32 ip) {
  static std::mutex lock;
  static std::vector<vku32> addrs;
  static std::chrono::steady_clock::time_point read_at;
  static bool read_once = false;
  std::lock_guard<std::mutex> g(lock);
  const auto now = std::chrono::steady_clock::now();
  if (!read_once || now - read_at >= kAddressesFresh) {
    ifaddrs* list = nullptr;
    // A failed dump answers false and leaves `read_at` alone, so the next call tries again at
    // once.
    if (getifaddrs(&list) != 0) return false;
    addrs.clear();
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next)
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
        addrs.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    read_at = now;
    read_once = true;
  }
  return std::find(addrs.begin(), addrs.end(), ip) != addrs.end();
}

}  // namespace

bool fwpersonad_own_address(vku32 ip) { return ip != 0 && own_address_cached(ip); }

// The address named in the request is honoured when the firewall really has it, so a client cannot
// make replies leave under a foreign source. Otherwise, or when it is 0, the arrival address is
// used, itself 0 if the kernel did not tell.
vku32 fwpersonad_reply_source(vku32 hdr_ip_dst, vku32 arrived_on) {
  return fwpersonad_own_address(hdr_ip_dst) ? hdr_ip_dst : arrived_on;
}
