// How replies leave: hand-built raw datagrams read back off the loopback
// interface (and captured by tshark), the relay to the encryption daemon's
// stand-in when the kernel stand-in reports a tunnel, and the choice of the
// reply's source address.
#include "personad/fwpersonad_envia.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cipherd/cipherdstandin.h"
#include "client/personaclient.h"
#include "kernel/kernelstandin.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "store/kernel/fwkdev.h"
#include "support/testroot.h"
#include "takedatagram.h"
#include "udptap.h"

extern char** environ;

namespace {

constexpr vku32 kLoopback = 0x7F000001;

sockaddr_in addr(vku32 ip_host, vku16 port_host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip_host);
  a.sin_port = htons(port_host);
  return a;
}

// Port 0 lets the system choose a free port, which the caller then learns through local_of(). The
// caller owns the descriptor.
int udp_socket(vku32 ip_host) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = addr(ip_host, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

sockaddr_in local_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a;
}

// Adds the big-endian 16-bit words, folds the carries back in and inverts. Over a header that
// already holds its correct checksum the words sum to 0xFFFF, so the result is 0; for example
// 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF, inverted 0. An odd last byte is not counted, which is no
// matter for a 20-byte header.
vku16 ip_checksum(const vku8* h, size_t n) {
  vku32 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += vku32{h[i]} << 8 | h[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<vku16>(~sum);
}

class Replies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel.start(root.path()), 0);
    ASSERT_EQ(cipherd.start(root.path()), 0);
    path.kdev_fd = fw_kdev_open(vk_root_path("/dev/vekmar-api").c_str());
    ASSERT_GE(path.kdev_fd, 0);
    path.raw_fd = fwpersonad_open_raw();
    ASSERT_GE(path.raw_fd, 0) << "raw sockets need root";
    const std::string prof = vk_root_path("/vekmar/bin/firewall/run/socket.prof");
    ASSERT_EQ(fwtd_create_dgram_socket(&path.prof_fd, prof.c_str(), nullptr), 0);
    client_fd = udp_socket(kLoopback);
    client = local_of(client_fd);
  }
  void TearDown() override {
    close(client_fd);
    close(path.raw_fd);
    close(path.prof_fd);
    fw_kdev_close(path.kdev_fd);
    cipherd.stop();
    kernel.stop();
  }

  TestRoot root;
  KernelStandIn kernel;
  CipherdStandIn cipherd;
  FwpReplyPath path;
  // Stays -1 if SetUp stops early; TearDown runs even then, and close(-1) merely fails.
  int client_fd = -1;
  sockaddr_in client{};
  UdpTap tap;
};

TEST_F(Replies, RawDatagramIsBuiltByHandAndDelivered) {
  ASSERT_TRUE(tap.ok());
  const vku32 fw = htonl(kLoopback);
  std::vector<vku8> payload(148);
  // 7 is odd, so the values repeat only after 256 bytes and all 148 differ (index 37 gives 259,
  // stored as 3). A shifted payload cannot compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<vku8>(i * 7);
  ASSERT_EQ(envia_resposta(path, 1, FWP_RESP_SESS, &client, fw, payload.data(), payload.size()), FWP_SENT_RAW);
  ASSERT_EQ(envia_resposta(path, 2, FWP_RESP_ENDED, &client, fw, nullptr, 0), FWP_SENT_RAW);

  std::vector<vku8> a = tap.next(client.sin_port, 10000), b = tap.next(client.sin_port, 10000);
  // 20 bytes of IP header, 8 of UDP and 24 of reply header make 52; with the payload that is the
  // 200 expected in tot_len.
  ASSERT_EQ(a.size(), 52u + 148u);
  ASSERT_EQ(b.size(), 52u);
  iphdr ip;
  std::memcpy(&ip, a.data(), sizeof ip);
  EXPECT_EQ(ip.version, 4);
  EXPECT_EQ(ip.ihl, 5);
  EXPECT_EQ(ip.tos, 0);
  EXPECT_EQ(ntohs(ip.tot_len), 200);
  EXPECT_EQ(ip.frag_off, 0);
  EXPECT_EQ(ip.ttl, 64);
  EXPECT_EQ(ip.protocol, IPPROTO_UDP);
  EXPECT_EQ(ip.saddr, fw);
  EXPECT_EQ(ip.daddr, client.sin_addr.s_addr);
  EXPECT_EQ(ip_checksum(a.data(), 20), 0);  // filled in by the raw socket
  iphdr ip2;
  std::memcpy(&ip2, b.data(), sizeof ip2);
  // The cast keeps the difference right when the 16-bit counter wraps: 0 - 65535 becomes 1.
  EXPECT_EQ(static_cast<vku16>(ntohs(ip2.id) - ntohs(ip.id)), 1);  // one counter for every raw reply
  udphdr u;
  std::memcpy(&u, a.data() + 20, sizeof u);
  EXPECT_EQ(ntohs(u.source), 1022);
  EXPECT_EQ(ntohs(u.len), 32 + 148);
  // In UDP over IPv4 a zero checksum means none was computed, so the receiving socket still
  // accepts the datagram.
  EXPECT_EQ(u.check, 0);

  // The client's own socket gets the reply, header and digest sound.
  std::vector<vku8> got(1000);
  ssize_t n = recv(client_fd, got.data(), got.size(), 0);
  // The socket strips the IP and UDP headers, 28 of the 200 bytes, leaving 172. The session reply
  // comes first because it was sent first.
  ASSERT_EQ(n, 24 + 148);
  PersonaReply r;
  ASSERT_EQ(persona_parse_reply(got.data(), static_cast<size_t>(n), &r), 0);
  EXPECT_EQ(r.versao, 1);
  EXPECT_EQ(r.tipo, FWP_RESP_SESS);
  EXPECT_EQ(r.ip_dst, 0u);
  EXPECT_EQ(r.payload, payload);
  // The tunnel question is put to the kernel once per reply, with or without a payload.
  EXPECT_TRUE(kernel.requests_of(FW_IOC_CHECK_CRYPT).size() == 2);
}

// The main loop and the workers send at once through the same descriptors:
// every reply leaves whole, each with an identification of its own.
TEST_F(Replies, ConcurrentSendersShareTheDescriptorsAndTheCounter) {
  ASSERT_TRUE(tap.ok());
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      std::vector<vku8> payload(28, static_cast<vku8>(t));
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(envia_resposta(path, 2, FWP_RESP_CTL, &client, htonl(kLoopback), payload.data(), payload.size()),
                  FWP_SENT_RAW);
    });
  std::set<vku16> ids;
  for (int i = 0; i < kThreads * kEach; ++i) {
    std::vector<vku8> p = tap.next(client.sin_port, 10000);
    // Read while the senders are still running. Two replies mixed together or one cut short would
    // show as a size other than 80.
    ASSERT_EQ(p.size(), 52u + 28u) << i;
    iphdr ip;
    std::memcpy(&ip, p.data(), sizeof ip);
    ids.insert(ntohs(ip.id));
  }
  for (std::thread& s : senders) s.join();
  // The set drops duplicates, so 160 entries prove that no two threads took the same counter
  // value.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(kernel.requests_of(FW_IOC_CHECK_CRYPT).size(), size_t{kThreads * kEach});
}

TEST_F(Replies, WithATunnelTheReplyGoesToTheEncryptionDaemonOnly) {
  const vku32 fw = htonl(0x0A000001);
  // The tunnel is keyed by the pair of client and firewall address, both in network order; the
  // last part of this test changes only the second and gets a raw reply.
  kernel.add_tunnel(client.sin_addr.s_addr, fw);
  std::vector<vku8> payload(556, 0x42);
  ASSERT_EQ(envia_resposta(path, 2, FWP_RESP_SESS, &client, fw, payload.data(), payload.size()), FWP_SENT_RELAY);
  ASSERT_TRUE(cipherd.wait_for(1, 10000));
  CipherdDatagram d = cipherd.received()[0];
  // The 32 bytes beyond the reply match two 16-byte socket addresses, the destination and source
  // checked next.
  ASSERT_EQ(d.bytes.size(), 24u + 556u + 32u);
  EXPECT_EQ(std::memcmp(&d.dst, &client, sizeof client), 0);  // as received
  EXPECT_EQ(d.src.sin_family, AF_INET);
  EXPECT_EQ(ntohs(d.src.sin_port), 1022);
  EXPECT_EQ(d.src.sin_addr.s_addr, fw);
  const vku8 zero8[8] = {};
  // The padding is compared too, so uninitialised bytes in the source address would be noticed.
  EXPECT_EQ(std::memcmp(d.src.sin_zero, zero8, 8), 0);
  PersonaReply r;
  ASSERT_EQ(persona_parse_reply(d.reply.data(), d.reply.size(), &r), 0);
  EXPECT_EQ(r.tipo, FWP_RESP_SESS);
  EXPECT_EQ(r.payload, payload);

  // Nothing went out raw: the client has nothing to read.
  vku8 b;
  // The relay has already been seen to arrive, so an empty queue now means that no raw copy was
  // sent. MSG_DONTWAIT makes recv return -1 instead of blocking.
  EXPECT_EQ(recv(client_fd, &b, 1, MSG_DONTWAIT), -1);

  // Another firewall address has no tunnel to this client.
  ASSERT_EQ(envia_resposta(path, 2, FWP_RESP_ENDED, &client, htonl(kLoopback), nullptr, 0), FWP_SENT_RAW);
  EXPECT_EQ(cipherd.received().size(), 1u);
}

TEST_F(Replies, FailuresSendNothing) {
  // One byte over the limit, refused with a code of its own before any tunnel exists in this test.
  std::vector<vku8> big(FWP_MAX_REPLY_PAYLOAD + 1);
  EXPECT_EQ(envia_resposta(path, 2, FWP_RESP_SESS, &client, htonl(kLoopback), big.data(), big.size()),
            FWP_SEND_NO_BUFFER);
  // The encryption daemon is gone.
  kernel.add_tunnel(client.sin_addr.s_addr, htonl(kLoopback));
  // With the tunnel registered but its daemon stopped, the send must fail and not fall back to the
  // raw socket, which the recv below would reveal. TearDown calls stop() a second time.
  cipherd.stop();
  EXPECT_EQ(envia_resposta(path, 2, FWP_RESP_ENDED, &client, htonl(kLoopback), nullptr, 0), FWP_SEND_FAILED);
  vku8 b;
  EXPECT_EQ(recv(client_fd, &b, 1, MSG_DONTWAIT), -1);
}

// A request's header names the source of its reply only when the address
// is the machine's own; otherwise the reply leaves from where it arrived.
TEST_F(Replies, TheReplySourceIsAlwaysAnAddressTheRequestReached) {
  ASSERT_TRUE(tap.ok());
  int daemon = udp_socket(0);  // any address
  // The socket is bound to any address, so its own name cannot tell where a datagram arrived; this
  // option must be on before the first one is sent.
  ASSERT_EQ(fwpersonad_want_pktinfo(daemon), 0);
  const vku16 port = ntohs(local_of(daemon).sin_port);
  // Addresses are in host order and converted where used. In the second case the header names
  // 0xC6336407, which is not local, so the source falls back to 0x7F000002, where the request was
  // sent.
  struct Case {
    const char* what;
    vku32 sent_to;  // host order
    vku32 ip_dst;
    vku32 source;
  } cases[] = {
      {"own address in the header", 0x7F000002, kLoopback, kLoopback},
      {"foreign address in the header", 0x7F000002, 0xC6336407, 0x7F000002},
      {"no address in the header", kLoopback, 0, kLoopback},
  };
  for (const Case& c : cases) {
    sockaddr_in to = addr(c.sent_to, port);
    PersonaClient cl(to, htonl(c.ip_dst), 2);
    ASSERT_TRUE(cl.ok());
    ASSERT_EQ(cl.send(FWP_REQ_PUB, {}), 0);
    std::vector<vku8> buf;
    sockaddr_in from;
    vku32 arrived_on = 0;
    const long n = take_datagram(daemon, 10000, &buf, &from, &arrived_on);
    // A request with an empty payload is just its 24-byte header.
    ASSERT_EQ(n, 24) << c.what;
    EXPECT_EQ(arrived_on, htonl(c.sent_to)) << c.what;
    fwpersonad_request rq;
    ASSERT_EQ(fwpersonad_read_request(buf.data(), static_cast<size_t>(n), &rq), FWP_READ_OK);
    EXPECT_EQ(fwpersonad_reply_source(rq.hdr.ip_dst, arrived_on), htonl(c.source)) << c.what;
  }
  close(daemon);
  EXPECT_TRUE(fwpersonad_own_address(htonl(kLoopback)));
  EXPECT_FALSE(fwpersonad_own_address(htonl(0xC6336407)));
  // Zero is nobody's address, which is why a header without one falls back to the arrival address.
  EXPECT_FALSE(fwpersonad_own_address(0));
}

// tshark, reading the loopback interface, sees the hand-built replies as
// the protocol wants them.
TEST_F(Replies, TsharkSeesSoundRawReplies) {
  ASSERT_EQ(access("/usr/bin/tshark", X_OK), 0) << "tshark is missing: scripts/setup installs it";
  // Matching the client's port keeps other loopback traffic from using up the two packets tshark
  // is told to count.
  const std::string filter = "udp src port 1022 and udp dst port " + std::to_string(ntohs(client.sin_port));
  // -l flushes each line into the pipe, -c 2 ends the capture after two packets and the duration
  // ends it in any case. The order of the -e fields is the order of the columns compared at the
  // end.
  std::vector<std::string> args = {"/usr/bin/tshark",
                                   "-l",
                                   "-n",
                                   "-i",
                                   "lo",
                                   "-f",
                                   filter,
                                   "-c",
                                   "2",
                                   "-a",
                                   "duration:120",
                                   "-o",
                                   "ip.check_checksum:TRUE",
                                   "-T",
                                   "fields",
                                   "-e",
                                   "ip.ttl",
                                   "-e",
                                   "ip.checksum.status",
                                   "-e",
                                   "udp.srcport",
                                   "-e",
                                   "udp.checksum",
                                   "-e",
                                   "udp.length",
                                   "-e",
                                   "ip.src"};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null entry ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec leaves the child only the copies made as descriptors 1 and 2.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Unless the parent drops its write ends, the reads below would never see end of file when
  // tshark exits.
  close(out[1]);
  close(err[1]);

  // Wait until it captures (its standard error says so).
  std::string said;
  bool started = false;
  char buf[4096];
  while (!started) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
    // Searches all the text so far, since the phrase may be split between two reads.
    started = said.find("Capturing on") != std::string::npos;
  }
  if (!started) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "tshark did not start capturing: " << said;
  }
  // Replies until tshark has seen two: the moment its capture really begins
  // is not told exactly, and a reply sent before it would be missed.
  std::vector<vku8> payload(40, 0x11);
  std::string lines;
  // At most 600 turns of up to 200 ms each, about the 120 s that tshark is given.
  for (int sent = 0; sent < 600; ++sent) {
    const vku8 tipo = sent % 2 == 0 ? FWP_RESP_SESS : FWP_RESP_SESS_SECUREID;
    ASSERT_EQ(envia_resposta(path, 1, tipo, &client, htonl(kLoopback), payload.data(), 40), FWP_SENT_RAW);
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    lines.append(buf, static_cast<size_t>(n));
    if (std::count(lines.begin(), lines.end(), '\n') >= 2) break;
  }
  for (;;) {  // the rest, until tshark ends after its second packet
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    lines.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(err[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  std::istringstream in(lines);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    ++seen;
    // TTL 64, IP checksum good (1), source port 1022, UDP checksum none, UDP length 32 + 40.
    EXPECT_EQ(line, "64\t1\t1022\t0x0000\t72\t127.0.0.1");
  }
  EXPECT_EQ(seen, 2) << lines << said;
}

}  // namespace
