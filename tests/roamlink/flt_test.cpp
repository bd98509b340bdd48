// The client packet filter: the parser on hand-made and captured frames
// (checked against tshark), the first-match verdict, the rule block, and
// the text helpers.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "flt_frames.h"
#include "roamlink/flt.h"
#include "support/testroot.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its header comes with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

using namespace flt_frames;

// Result of one parser call: the return code and a copy of the record the parser filled. The
// pointers in the copy are cleared, so only plain values such as state, net_type, tpt_type and
// port can be compared.
struct Parsed {
  int rc;
  FLT_pkt pkt;
};

// Frames are copied into an exact-size heap buffer, so the sanitizer sees
// any read past their end.
Parsed parse(const Bytes& b, bool frame) {
  std::vector<vku8> exact(b);
  exact.shrink_to_fit();
  Parsed p{};
  // The fill makes a field the parser leaves alone show up as junk. The version 5 case expects
  // port 0, and on a zeroed record an unwritten port would pass there unnoticed.
  std::memset(&p.pkt, 0xA5, sizeof p.pkt);
  // data() of an empty vector may be null or not, so empty input is given to the parser as a plain
  // null with length 0.
  const vku8* data = exact.empty() ? nullptr : exact.data();
  p.rc = frame ? flt_parse(data, static_cast<vku32>(exact.size()), &p.pkt)
               : flt_parse_ip(data, static_cast<vku32>(exact.size()), &p.pkt, 0);
  // The record points into the buffer; it must not outlive it here.
  p.pkt.buf = nullptr;
  p.pkt.eh = nullptr;
  p.pkt.net = nullptr;
  p.pkt.tpt = nullptr;
  return p;
}

// Each row is one frame or packet and the outcome expected of it. The short rows sit just under a
// limit: "TCP of 30 bytes" has a 20-byte IPv4 header and 10 bytes where TCP needs 20, hence -5.
// "IHL past the buffer" claims 15 * 4 = 60 header bytes in a 40-byte packet, hence -3. In "IPv6
// extension past the payload length" the extension takes (1 + 1) * 8 = 16 bytes while the length
// field grants 8, hence 1.
TEST(FltParse, HeadersOfFramesAndPackets) {
  const struct {
    const char* what;
    Bytes bytes;
    // Picks the entry point: true for bytes that start with an Ethernet header, false for a bare
    // IP packet.
    bool frame;
    // Zero is success. A refusal is not always negative: a broken IPv6 extension chain gives 1, so
    // callers have to compare with 0 and not test for a negative value.
    int rc;
    int net_type;
    FLT_tpt_type tpt;
    // Means different things by protocol: the destination port for TCP and UDP, the type for ICMP
    // and ICMPv6, the operation for ARP, and the protocol number itself when no port is parsed (47
    // for GRE, 50 for ESP).
    int port;
  } cases[] = {
      {"13-byte frame", Bytes(13, 0), true, -1, 0, TPT_NONE, 0},
      {"ARP of 41 bytes", chop(eth(0x0806, arp(1))), true, -6, 0, TPT_NONE, 0},
      {"ARP request", eth(0x0806, arp(1)), true, 0, NET_ARP, TPT_NONE, 1},
      {"IPv6 frame", eth(0x86DD, ipv6(17, udp(53))), true, -7, 0x86DD, TPT_NONE, 0},
      {"TCP in a frame", eth(0x0800, ipv4(6, tcp(80))), true, 0, NET_IP, TPT_TCP, 80},
      {"short IPv4 in a frame", eth(0x0800, Bytes(19, 0x45)), true, -3, 0, TPT_NONE, 0},
      {"IHL 6 with TCP to 443", ipv4(6, tcp(443), "1.1.1.1", "2.2.2.2", 6), false, 0, NET_IP, TPT_TCP, 443},
      {"IHL 4", ipv4(6, tcp(443), "1.1.1.1", "2.2.2.2", 4), false, -3, 0, TPT_NONE, 0},
      {"IHL past the buffer", poke(ipv4(6, tcp(80)), 0, 0x4F), false, -3, 0, TPT_NONE, 0},
      {"TCP of 30 bytes", ipv4(6, Bytes(10, 0)), false, -5, 0, TPT_NONE, 0},
      {"UDP cut short", ipv4(17, Bytes(7, 0)), false, -5, 0, TPT_NONE, 0},
      {"ICMP of 24 bytes", ipv4(1, Bytes(4, 0)), false, -4, 0, TPT_NONE, 0},
      {"ICMP echo", ipv4(1, icmp(8)), false, 0, NET_IP, TPT_ICMP, 8},
      {"GRE", ipv4(47, {}), false, 0, NET_IP, TPT_IP, 47},
      {"19 bytes", Bytes(19, 0x45), false, -3, 0, TPT_NONE, 0},
      {"IPv6 hop-by-hop then UDP", ipv6(0, cat(ext(17, 0), udp(5353))), false, 0, NET_IPV6, TPT_UDP, 5353},
      {"IPv6 routing and destination options then TCP", ipv6(43, cat(cat(ext(60, 1), ext(6, 0)), tcp(22))), false, 0,
       NET_IPV6, TPT_TCP, 22},
      {"IPv6 extension past the payload length", ipv6(0, cat(ext(17, 1), udp(53)), 8), false, 1, 0, TPT_NONE, 0},
      {"IPv6 extension past the buffer", ipv6(0, chop(ext(17, 1)), 64), false, 1, 0, TPT_NONE, 0},
      {"IPv6 extension header missing", ipv6(60, {}, 0), false, 1, 0, TPT_NONE, 0},
      {"IPv6 fixed header cut", chop(ipv6(17, {})), false, -3, 0, TPT_NONE, 0},
      {"ICMPv6", ipv6(58, icmp(128)), false, 0, NET_IPV6, TPT_ICMP6, 128},
      {"ICMPv6 cut", ipv6(58, Bytes(7, 0)), false, -4, 0, TPT_NONE, 0},
      {"IPv6 ESP", ipv6(50, Bytes(8, 0)), false, 0, NET_IPV6, TPT_IP6, 50},
      {"version 5", Bytes(20, 0x55), false, 0, NET_NONE, TPT_NONE, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Parsed p = parse(k.bytes, k.frame);
    // ASSERT leaves the whole test, so after a wrong return code the remaining rows do not run.
    ASSERT_EQ(p.rc, k.rc);
    // An IPv6 frame is refused, yet the record must still name the Ethernet type 0x86DD. It is the
    // one refusal after which net_type is checked.
    if (k.rc == -7) {
      EXPECT_EQ(static_cast<int>(p.pkt.net_type), k.net_type);
    }
    // The other fields of a refused record carry no promise, so only its state is checked.
    if (k.rc != 0) {
      EXPECT_EQ(p.pkt.state, ST_EMPTY);
      continue;
    }
    EXPECT_EQ(p.pkt.state, ST_PARSED);
    EXPECT_EQ(static_cast<int>(p.pkt.net_type), k.net_type);
    EXPECT_EQ(p.pkt.tpt_type, k.tpt);
    EXPECT_EQ(p.pkt.port, k.port);
  }
}

// The parser copies no packet data: buf, eh, net and tpt are addresses inside the caller's buffer,
// which therefore has to outlive the record. With 14 Ethernet bytes and an IHL of 6 (6 * 4 = 24
// bytes), the transport header starts at offset 38.
TEST(FltParse, RecordPointsIntoTheBuffer) {
  const Bytes frame = eth(0x0800, ipv4(17, udp(53), "1.1.1.1", "2.2.2.2", 6));
  FLT_pkt pkt{};
  ASSERT_EQ(flt_parse(frame.data(), static_cast<vku32>(frame.size()), &pkt), 0);
  EXPECT_EQ(pkt.buf, frame.data());
  EXPECT_EQ(pkt.len, frame.size());
  EXPECT_EQ(static_cast<const void*>(pkt.eh), frame.data());
  EXPECT_EQ(pkt.net, frame.data() + 14);
  EXPECT_EQ(pkt.tpt, frame.data() + 14 + 24);

  // A bare IPv6 packet: its length is the header's payload length.
  const Bytes v6 = ipv6(17, udp(9), 8);
  // The record still holds the frame parsed above, so a pointer that was not rewritten would show
  // here.
  ASSERT_EQ(flt_parse_ip(v6.data(), static_cast<vku32>(v6.size()), &pkt, 0), 0);
  EXPECT_EQ(pkt.buf, v6.data());
  EXPECT_EQ(pkt.len, 8u);
  // Without extension headers the transport header follows the 40-byte fixed IPv6 header directly.
  EXPECT_EQ(pkt.tpt, v6.data() + 40);
}

// What tshark makes of each captured frame.
struct Shark {
  int proto;
  int port;  // TCP or UDP destination port, or ICMP type; -1 when none
};

// Runs tshark on the capture and turns its output, one line per frame with tab-separated columns
// in the order of the -e options, into rows. The exit code is tested with EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::vector<Shark> shark(const std::string& pcap) {
  std::string out;
  EXPECT_EQ(run_tool({"tshark", "-r", pcap, "-T", "fields", "-e", "ip.proto", "-e", "tcp.dstport", "-e", "udp.dstport",
                      "-e", "icmp.type"},
                     &out),
            0);
  std::vector<Shark> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    // getline yields no last column when the line ends in a tab. A TCP line "6, 80, empty, empty"
    // splits into three strings, and the resize restores the fourth, so f[1] to f[3] can be
    // indexed.
    f.resize(4);
    // stoi throws on an empty string, so every frame of the capture has to be IPv4 with an
    // ip.proto value.
    Shark s{std::stoi(f[0]), -1};
    for (int i = 1; i < 4; ++i)
      if (!f[i].empty()) s.port = std::stoi(f[i]);
    rows.push_back(s);
  }
  return rows;
}

// Frame i of the capture is compared with row i of tshark's output, so both readers have to walk
// the file in the same order and to the same end.
TEST(FltParse, CapturedFramesAgreeWithTshark) {
  const std::string file = source_path("tests/roamlink/fixtures/frames.pcap");
  const std::vector<Shark> want = shark(file);
  ASSERT_FALSE(want.empty());
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline(file.c_str(), err);
  ASSERT_NE(in, nullptr) << err;
  size_t i = 0;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  // pcap_next_ex returns 1 for a packet and something else both at the end of the file and on a
  // read error. The count compared after the loop tells an early stop from a complete run.
  while (pcap_next_ex(in, &h, &data) == 1) {
    SCOPED_TRACE(i);
    // Has to come before want[i++]: a frame tshark did not list would index past the rows.
    ASSERT_LT(i, want.size());
    FLT_pkt pkt{};
    // caplen, not len: a capture may hold fewer bytes than the frame had on the wire, and only
    // caplen bytes are in the buffer.
    ASSERT_EQ(flt_parse(data, h->caplen, &pkt), 0);
    EXPECT_EQ(pkt.net_type, NET_IP);
    const Shark& w = want[i++];
    switch (w.proto) {
      case 6:
        EXPECT_EQ(pkt.tpt_type, TPT_TCP);
        break;
      case 17:
        EXPECT_EQ(pkt.tpt_type, TPT_UDP);
        break;
      case 1:
        EXPECT_EQ(pkt.tpt_type, TPT_ICMP);
        break;
      default:
        EXPECT_EQ(pkt.tpt_type, TPT_IP);
    }
    // For a protocol without ports the record carries the protocol number, so a GRE frame gives
    // 47. The test is >= 0 because ICMP type 0, an echo reply, is a real value.
    EXPECT_EQ(pkt.port, w.port >= 0 ? w.port : w.proto);
  }
  pcap_close(in);
  EXPECT_EQ(i, want.size());
}

// Two rules for traffic from the client: block 10.0.0.0/8 on TCP ports
// 1-1024, pass everything else on TCP.
struct TwoRules {
  FLT_net ten{inet_addr("10.0.0.0"), inet_addr("255.0.0.0")};
  // A zero mask leaves no bits to compare, so this network covers all addresses.
  FLT_net any{0, 0};
  FLT_serv_set low{1, 1024, TPT_TCP};
  FLT_serv_set all{0, 65535, TPT_TCP};
  // The rules point at the members above, so a copied TwoRules would still refer to the networks
  // and services of the original.
  FLT_rule rules[2] = {{DIR_FROM_CLI, ACT_BLOCK, &ten, 1, &low, 1}, {DIR_FROM_CLI, ACT_PASS, &any, 1, &all, 1}};
};

TEST(FltAnalyse, FirstMatchingRuleGivesTheVerdict) {
  TwoRules r;
  FLT_serv_set none{};
  // A rule without services matches nothing, rather than matching every service; the default then
  // decides.
  const FLT_rule no_services[] = {{DIR_FROM_CLI, ACT_PASS, &r.any, 1, &none, 0}};
  const FLT_rule to_client[] = {{DIR_TO_CLI, ACT_PASS, &r.ten, 1, &r.all, 1}};
  const struct {
    const char* what;
    const FLT_rule* rules;
    int n;
    Bytes packet;
    FLT_dir dir;
    int rc;
    FLT_action act;
  } cases[] = {
      {"TCP to 10.1.2.3:80", r.rules, 2, ipv4(6, tcp(80), "172.16.0.5", "10.1.2.3"), DIR_FROM_CLI, 0, ACT_BLOCK},
      {"TCP to 10.1.2.3:8080", r.rules, 2, ipv4(6, tcp(8080), "172.16.0.5", "10.1.2.3"), DIR_FROM_CLI, 0, ACT_PASS},
      {"TCP to 192.0.2.1:80", r.rules, 2, ipv4(6, tcp(80), "172.16.0.5", "192.0.2.1"), DIR_FROM_CLI, 0, ACT_PASS},
      {"UDP to 10.1.2.3", r.rules, 2, ipv4(17, udp(80), "172.16.0.5", "10.1.2.3"), DIR_FROM_CLI, 0, ACT_BLOCK},
      {"other direction", r.rules, 2, ipv4(6, tcp(80), "172.16.0.5", "10.1.2.3"), DIR_TO_CLI, 0, ACT_BLOCK},
      {"to the client: source tested", to_client, 1, ipv4(6, tcp(80), "10.9.9.9", "192.0.2.1"), DIR_TO_CLI, 0,
       ACT_PASS},
      {"to the client: destination not tested", to_client, 1, ipv4(6, tcp(80), "192.0.2.1", "10.9.9.9"), DIR_TO_CLI, 0,
       ACT_BLOCK},
      {"networks but no services", no_services, 1, ipv4(6, tcp(80)), DIR_FROM_CLI, 0, ACT_BLOCK},
      {"no rules", nullptr, 0, ipv4(6, tcp(80)), DIR_FROM_CLI, 0, ACT_BLOCK},
      {"IPv6", r.rules, 2, ipv6(6, tcp(80)), DIR_FROM_CLI, -2, ACT_BLOCK},
      {"version 5", r.rules, 2, Bytes(20, 0x55), DIR_FROM_CLI, -2, ACT_BLOCK},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FLT_pkt pkt{};
    ASSERT_EQ(flt_parse_ip(k.packet.data(), static_cast<vku32>(k.packet.size()), &pkt, 0), 0);
    const FLT_pkt before = pkt;
    FLT_action act = ACT_BLOCK;  // the default; the UDP case's verdict
    EXPECT_EQ(flt_analyse(k.rules, k.n, &pkt, k.dir, ACT_BLOCK, &act), k.rc);
    EXPECT_EQ(act, k.act);
    // Analysing must leave the record as the parser made it, so one record can be judged again
    // with other rules.
    EXPECT_EQ(std::memcmp(&before, &pkt, sizeof pkt), 0);
  }

  // An ARP frame and a packet never parsed.
  const Bytes a = eth(0x0806, arp(2));
  FLT_pkt pkt{};
  ASSERT_EQ(flt_parse(a.data(), static_cast<vku32>(a.size()), &pkt), 0);
  FLT_action act = ACT_PASS;
  EXPECT_EQ(flt_analyse(r.rules, 2, &pkt, DIR_FROM_CLI, ACT_PASS, &act), -2);
  const Bytes cut = ipv4(6, Bytes(3, 0));
  // The record held a parsed ARP frame until now. The failed parse has to reset its state, or the
  // next call would answer -2 instead of -1.
  EXPECT_EQ(flt_parse_ip(cut.data(), static_cast<vku32>(cut.size()), &pkt, 0), -5);
  EXPECT_EQ(flt_analyse(r.rules, 2, &pkt, DIR_FROM_CLI, ACT_PASS, &act), -1);
}

#if defined(__SANITIZE_ADDRESS__)
// Atomic because the runtime calls the hook from whichever thread allocates.
std::atomic<unsigned long> g_allocs{0};
void count_alloc(const volatile void*, size_t) { ++g_allocs; }
void ignore_free(const volatile void*) {}
#endif

// Runs the parser and the analyser under an allocation hook. Refused inputs, such as the 13-byte
// frame and the IPv6 frame, are included so that the error paths are counted too.
TEST(FltAnalyse, ParsingAndAnalysingAllocateNothing) {
#if defined(__SANITIZE_ADDRESS__)
  TwoRules r;
  const Bytes frames[] = {
      eth(0x0800, ipv4(6, tcp(80))),
      eth(0x0800, ipv4(17, udp(53))),
      eth(0x0800, ipv4(1, icmp(8))),
      eth(0x0800, ipv4(47, {})),
      eth(0x0806, arp(1)),
      eth(0x86DD, Bytes(40, 0)),
      Bytes(13, 0),
      eth(0x0800, ipv4(6, tcp(443), "1.1.1.1", "2.2.2.2", 6)),
  };
  const Bytes packets[] = {ipv6(0, cat(ext(17, 0), udp(53))), ipv6(0, ext(17, 3), 8), ipv6(58, icmp(1))};
  // The frames above are vectors and allocate while they are built, so they are made first and the
  // counter is reset just before the hooks go in.
  g_allocs = 0;
  __sanitizer_install_malloc_and_free_hooks(count_alloc, ignore_free);
  for (int round = 0; round < 3; ++round) {
    for (const Bytes& f : frames) {
      FLT_pkt pkt{};
      FLT_action act = ACT_PASS;
      flt_parse(f.data(), static_cast<vku32>(f.size()), &pkt);
      flt_analyse(r.rules, 2, &pkt, DIR_FROM_CLI, ACT_PASS, &act);
    }
    for (const Bytes& p : packets) {
      FLT_pkt pkt{};
      FLT_action act = ACT_PASS;
      flt_parse_ip(p.data(), static_cast<vku32>(p.size()), &pkt, 0);
      flt_analyse(r.rules, 2, &pkt, DIR_TO_CLI, ACT_PASS, &act);
    }
  }
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  EXPECT_EQ(g_allocs.load(), 0u);
#else
  GTEST_SKIP() << "allocations are counted through the address sanitizer's hooks";
#endif
}

// Turns pairs of hex digits into bytes: "0001 0400" gives 00 01 04 00. Blanks may stand between
// pairs but not inside one, and an odd last digit is dropped because the loop needs two
// characters.
Bytes hex(const char* text) {
  Bytes b;
  for (const char* p = text; p[0] != '\0' && p[1] != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<vku8>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return b;
}

// The block is the rule count (4 bytes), a 24-byte header for the rule, 8 bytes for each network
// and 8 for each service set: 4 + 24 + 2 * 8 + 8 = 52. Numbers are big-endian, so port 1024 is
// stored as 04 00.
TEST(FltRules, PackAndUnpackTheBlock) {
  FLT_net nets[2] = {{inet_addr("10.0.0.0"), inet_addr("255.0.0.0")}, {inet_addr("192.0.2.1"), 0xffffffffu}};
  FLT_serv_set serv{1, 1024, TPT_TCP};
  const FLT_rule rule{DIR_FROM_CLI, ACT_BLOCK, nets, 2, &serv, 1};
  int len = 0;
  // With a null block pointer the call only reports the length; the second call allocates the
  // block, which the caller frees.
  ASSERT_EQ(flt_pack_rules(&rule, 1, nullptr, &len), 0);
  EXPECT_EQ(len, 52);
  vku8* block = nullptr;
  ASSERT_EQ(flt_pack_rules(&rule, 1, &block, &len), 0);
  const Bytes want =
      hex("00000001"
          "00000001 00000001 FAFAFAFA 00000002 FAFAFAFA 00000001"
          "0A000000 FF000000 C0000201 FFFFFFFF"
          "0001 0400 00000001");
  EXPECT_EQ(Bytes(block, block + len), want);

  FLT_rule* back = nullptr;
  int n = 0;
  ASSERT_EQ(flt_unpack_rules(block, len, &back, &n), 0);
  // Freed before the checks, so rules that pointed into the block instead of owning their arrays
  // would be caught by the sanitizer.
  std::free(block);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(back[0].dir, DIR_FROM_CLI);
  EXPECT_EQ(back[0].action, ACT_BLOCK);
  ASSERT_EQ(back[0].n_nets, 2);
  EXPECT_EQ(std::memcmp(back[0].nets, nets, sizeof nets), 0);
  ASSERT_EQ(back[0].n_servs, 1);
  EXPECT_EQ(back[0].servs[0].port_min, 1);
  EXPECT_EQ(back[0].servs[0].port_max, 1024);
  EXPECT_EQ(back[0].servs[0].proto, TPT_TCP);
  flt_destroy_rules(&back, &n);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(n, 0);
}

// Every count in the block is checked against the bytes that remain. A network count of 0x10000000
// times 8 bytes is 0x80000000, which no longer fits a signed 32-bit int, so the check must not
// rely on such a product. When the second rule is cut, the first one is already built and has to
// be released as well.
TEST(FltRules, UnpackRefusesBlocksShorterThanTheirCounts) {
  const struct {
    const char* what;
    const char* block;
    int rc;
    int n;
  } cases[] = {
      {"three bytes", "000000", -1, 0},
      {"no rules", "00000000", 0, 0},
      {"negative rule count", "FFFFFFFF", -1, 0},
      {"rule count past the bytes", "7FFFFFFF 00000000", -1, 0},
      {"rule header cut", "00000001 00000000 00000000 FAFAFAFA 00000000 FAFAFAFA 0000", -1, 0},
      {"negative network count", "00000001 00000000 00000000 FAFAFAFA 80000000 FAFAFAFA 00000000", -1, 0},
      {"networks past the bytes", "00000001 00000000 00000000 FAFAFAFA 10000000 FAFAFAFA 00000000 0A000000", -1, 0},
      {"services past the bytes", "00000001 00000000 00000000 FAFAFAFA 00000000 FAFAFAFA 00000002 00010002 00000001",
       -1, 0},
      {"second rule cut after a good first",
       "00000002 00000001 00000000 00000000 00000001 00000000 00000000 0A000000 FF000000"
       "00000001 00000000 FAFAFAFA 00000001 FAFAFAFA 00000000",
       -1, 0},
      {"empty rule, fillers ignored, trailing bytes ignored",
       "00000001 00000001 00000001 12345678 00000000 9ABCDEF0 00000000 FFFF", 0, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes b = hex(k.block);
    std::vector<vku8> exact(b);
    // A junk pointer and a count of -1 go in, so the null and the 0 expected after a refusal must
    // have been written by the call.
    FLT_rule* rules = reinterpret_cast<FLT_rule*>(1);
    int n = -1;
    EXPECT_EQ(flt_unpack_rules(exact.data(), static_cast<int>(exact.size()), &rules, &n), k.rc);
    EXPECT_EQ(n, k.n);
    if (k.n == 0) {
      EXPECT_EQ(rules, nullptr);
    }
    if (k.n == 1) {
      EXPECT_EQ(rules[0].nets, nullptr);
      EXPECT_EQ(rules[0].servs, nullptr);
    }
    // Also runs after a refusal, so releasing a null list with a count of 0 has to be harmless.
    flt_destroy_rules(&rules, &n);
  }
}

TEST(FltText, AddressesAndTheDump) {
  const vku8 mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_STREQ(mac2a(mac), "00:1A:2B:3C:4D:5E");
  EXPECT_STREQ(ip2a(inet_addr("192.0.2.17")), "192.0.2.17");
  // Four results stay valid at once; a fifth call reuses the first buffer.
  const char* first = ip2a(inet_addr("1.0.0.1"));
  const char* second = ip2a(inet_addr("2.0.0.2"));
  ip2a(inet_addr("3.0.0.3"));
  ip2a(inet_addr("4.0.0.4"));
  EXPECT_STREQ(first, "1.0.0.1");
  EXPECT_STREQ(second, "2.0.0.2");
  // Compares the pointers, not the text: the fifth result sits in the same buffer as the first,
  // whose old text is gone by now.
  EXPECT_EQ(ip2a(inet_addr("5.0.0.5")), first);

  const struct {
    Bytes frame;
    const char* line;
  } cases[] = {
      {eth(0x0806, arp(1)),
       "PKT: 42 bytes. EH{src = 00:1A:2B:3C:4D:5E dst = 02:00:00:00:00:01} proto =ARP { OP = REQ, "
       "src={00:1A:2B:3C:4D:5E/192.0.2.10} dst = {00:00:00:00:00:00/192.0.2.1} }\n"},
      {eth(0x0806, arp(7)),
       "PKT: 42 bytes. EH{src = 00:1A:2B:3C:4D:5E dst = 02:00:00:00:00:01} proto =ARP { OP = ???, "
       "src={00:1A:2B:3C:4D:5E/192.0.2.10} dst = {00:00:00:00:00:00/192.0.2.1} }\n"},
      {eth(0x0800, ipv4(17, udp(53), "172.16.0.5", "192.0.2.1")),
       "PKT: 42 bytes. EH{src = 00:1A:2B:3C:4D:5E dst = 02:00:00:00:00:01} proto =IP { src = 172.16.0.5 dst = "
       "192.0.2.1 proto = UDP port = 53 }\n"},
      {eth(0x0800, ipv4(47, {}, "172.16.0.5", "192.0.2.1")),
       "PKT: 34 bytes. EH{src = 00:1A:2B:3C:4D:5E dst = 02:00:00:00:00:01} proto =IP { src = 172.16.0.5 dst = "
       "192.0.2.1 proto = IP port = 47 }\n"},
  };
  for (const auto& k : cases) {
    FLT_pkt pkt{};
    ASSERT_EQ(flt_parse(k.frame.data(), static_cast<vku32>(k.frame.size()), &pkt), 0);
    testing::internal::CaptureStdout();
    flt_dump(&pkt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.line);
  }
  // A bare packet has no Ethernet header, so the dump must print zero addresses instead of
  // following a missing one. The 8 bytes are the IPv6 payload length, not the 48 bytes of the
  // packet.
  const Bytes v6 = ipv6(17, udp(53));
  FLT_pkt pkt{};
  ASSERT_EQ(flt_parse_ip(v6.data(), static_cast<vku32>(v6.size()), &pkt, 0), 0);
  testing::internal::CaptureStdout();
  flt_dump(&pkt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "PKT: 8 bytes. EH{src = 00:00:00:00:00:00 dst = 00:00:00:00:00:00} proto =??? 2\n");
}

}  // namespace
