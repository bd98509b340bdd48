// The capture reader against the capture device's stand-in: binds, filters,
// the codes of a read, and pcap files checked with tcpdump and libpcap.
#include "modules/bpf/clfwbpf_dev.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpfdev/bpfdevstandin.h"
#include "runtime/sys/vkprocess.h"
#include "support/testroot.h"

namespace {

// A raw IPv4 TCP packet from 10.0.0.1:`sport` to 10.0.0.2:`dport` with
// `payload` bytes after the headers.
std::vector<vku8> tcp_packet(vku16 sport, vku16 dport, size_t payload = 0) {
  // 40 bytes are a 20-byte IPv4 header and a 20-byte TCP header without options. What is not set
  // below stays 0, checksums included.
  std::vector<vku8> p(40 + payload, 0);
  const size_t total = p.size();
  p[0] = 0x45;
  // The IPv4 total length, high byte first: 1500 is 0x05DC, so 0x05 and 0xDC. tcpdump works out
  // the payload length from it: 140 - 20 - 20 = 100.
  p[2] = static_cast<vku8>(total >> 8);
  p[3] = static_cast<vku8>(total);
  p[8] = 64;
  p[9] = 6;  // TCP
  const vku8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  p[20] = static_cast<vku8>(sport >> 8);
  p[21] = static_cast<vku8>(sport);
  p[22] = static_cast<vku8>(dport >> 8);
  p[23] = static_cast<vku8>(dport);
  p[32] = 0x50;  // 20-byte header
  p[33] = 0x02;  // SYN
  // Each payload byte is its own offset modulo 256, so a shifted or cut copy shows up: byte 1399
  // must be 119.
  for (size_t i = 40; i < total; ++i) p[i] = static_cast<vku8>(i);
  return p;
}

// Leaves pkt_len at 0, yet the tests expect the real length from the reader, so it is filled in
// after queueing. A wire_len of 0 ends up in the pcap file as the captured length.
fwbpf_pkt_hdr header_at(vku32 sec, vku32 usec, vku32 wire_len = 0) {
  fwbpf_pkt_hdr h{};
  h.pkt_sec = sec;
  h.pkt_usec = usec;
  h.pkt_wire_len = wire_len;
  return h;
}

// Raw device output: a header claiming `pkt_len` bytes, followed by `have` bytes.
std::vector<vku8> raw_record(vku32 pkt_len, size_t have) {
  // The claimed length and the bytes that follow are independent, which lets a test build records
  // that claim more than they carry, such as 1000 with 100 behind the header.
  fwbpf_pkt_hdr h{};
  h.pkt_len = pkt_len;
  std::vector<vku8> out(sizeof h + have, 0xAB);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// The count includes ".", ".." and the descriptor opendir itself holds, so a single result means
// little. Compare two calls: the surplus is the same in both.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

// Standard output and error of a program run with an argument vector.
std::string run_both(const std::vector<std::string>& argv, const std::string* input = nullptr) {
  VkRunRequest rq;
  rq.argv = argv;
  rq.timeout_ms = 60000;
  if (input != nullptr) {
    rq.has_input = true;
    rq.input = *input;
  }
  VkRunResult res;
  EXPECT_EQ(vk_run(rq, &res), 0) << argv[0] << ": " << res.err;
  // tcpdump prints the link-type line on standard error and the packets on standard output;
  // callers search both in one string.
  return res.err + res.out;
}

class BpfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dev_.start(root_.path()), 0);
    a_ = std::make_unique<clfwbpf_dev>();
    b_ = std::make_unique<clfwbpf_dev>();
  }
  void TearDown() override {
    clfwbpf_close(a_.get());
    clfwbpf_close(b_.get());
    dev_.stop();
  }
  // Waits (generously) until the stand-in holds `n` descriptors.
  bool descriptors_become(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dev_.descriptors().size() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  TestRoot root_;
  BpfDevStandIn dev_;
  std::unique_ptr<clfwbpf_dev> a_, b_;
};

TEST_F(BpfTest, EachOpenBindsItsOwnCapturePoint) {
  ASSERT_EQ(clfwbpf_open_if("eth0", a_.get()), 0);
  ASSERT_EQ(clfwbpf_open_app(b_.get()), 0);
  EXPECT_GE(clfwbpf_get_fd(a_.get()), 0);
  EXPECT_NE(clfwbpf_get_fd(a_.get()), clfwbpf_get_fd(b_.get()));
  // Unprivileged the lock may fail; when it holds, it covers the whole buffer.
  if (a_->lock_len != 0) {
    const auto start = reinterpret_cast<uintptr_t>(a_->lock_start);
    const auto buf = reinterpret_cast<uintptr_t>(a_->buf);
    EXPECT_EQ(start % 4096, 0u);
    EXPECT_LE(start, buf);
    EXPECT_GE(start + a_->lock_len, buf + sizeof a_->buf);
  }
  auto seen = dev_.descriptors();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bind.bind_pos, FWBPF_IF);
  EXPECT_STREQ(seen[0].bind.interf.if_name, "eth0");
  // The interface name travels whole: "eth0" keeps its digit in if_name, and the unit is not split
  // off.
  EXPECT_EQ(seen[0].bind.interf.if_unit, 0);
  EXPECT_EQ(seen[1].bind.bind_pos, FWBPF_APP);

  clfwbpf_close(b_.get());
  EXPECT_EQ(clfwbpf_get_fd(b_.get()), -1);
  ASSERT_TRUE(descriptors_become(1));
  ASSERT_EQ(clfwbpf_open_pre_filter(b_.get()), 0);
  ASSERT_TRUE(descriptors_become(2));
  EXPECT_EQ(dev_.descriptors()[1].bind.bind_pos, FWBPF_BEFORE);
  clfwbpf_close(b_.get());
  ASSERT_EQ(clfwbpf_open_pos_filter(b_.get()), 0);
  ASSERT_TRUE(descriptors_become(2));
  EXPECT_EQ(dev_.descriptors()[1].bind.bind_pos, FWBPF_AFTER);
}

TEST_F(BpfTest, AFailedOpenLeavesNoDescriptor) {
  dev_.set_interfaces({"eth0"});
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<int(clfwbpf_dev*)> open;
    int code;
  };
  const std::vector<Case> cases = {
      {"unknown interface", [] {}, [](clfwbpf_dev* d) { return clfwbpf_open_if("eth9", d); }, -2},
      {"bind refused", [this] { dev_.fail(FWBPF_IOC_BIND, EPERM); }, clfwbpf_open_pre_filter, -2},
      {"name of 14 characters", [] {}, [](clfwbpf_dev* d) { return clfwbpf_open_if("abcdefghijklmn", d); }, -1},
      {"no device", [this] { dev_.stop(); }, clfwbpf_open_app, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const int fds = open_fds();
    EXPECT_EQ(c.open(a_.get()), c.code);
    EXPECT_EQ(clfwbpf_get_fd(a_.get()), -1);
    EXPECT_TRUE(descriptors_become(0));  // the stand-in saw the connection end
    EXPECT_EQ(open_fds(), fds);
    // "tcp" is a valid expression, so -2 speaks of the reader that is not open; text that does not
    // compile gives -1.
    EXPECT_EQ(clfwbpf_set_filter(a_.get(), "tcp"), -2);
  }
}

// Each step queues something (or not) and expects a code of the next packet.
struct Step {
  // kRaw hands its bytes over as one device read, well formed or not; kPacket queues a proper
  // record. kNothing queues nothing, and kClose closes the reader before the call.
  enum Kind { kNothing, kRaw, kPacket, kFailRead, kClose } kind;
  std::vector<vku8> bytes;
  int code;
  vku32 len = 0;  // the packet's length when the code is 0
};

// The steps of one case share an open reader, so what a bad read leaves behind would show in the
// next step. Each case opens the reader anew.
struct ReadCase {
  const char* what;
  std::vector<Step> steps;
};

TEST_F(BpfTest, ReadCodes) {
  // The codes: 1 for nothing waiting, -1 for a closed reader, -2 for a failed or empty read, -3
  // for fewer bytes than a header, -4 for a record longer than the bytes read. After -3 or -4 the
  // rest of that read must be dropped, or the next step would see it again. The wrapping length
  // matters because 0xFFFFFFFF plus a header of n bytes is n - 1 in 32 bits: a check that adds
  // first would accept it.
  const std::vector<ReadCase> cases = {
      {"nothing ready", {{Step::kNothing, {}, 1}}},
      {"a 30-byte read", {{Step::kRaw, std::vector<vku8>(30, 1), -3}, {Step::kNothing, {}, 1}}},
      {"an empty read", {{Step::kRaw, {}, -2}}},
      {"a failed read", {{Step::kFailRead, {}, -2}, {Step::kNothing, {}, 1}}},
      {"a record past the bytes read, then a fresh read",
       {{Step::kRaw, raw_record(1000, 100), -4}, {Step::kPacket, tcp_packet(1, 80), 0, 40}, {Step::kNothing, {}, 1}}},
      {"a length that would wrap", {{Step::kRaw, raw_record(0xFFFFFFFF, 8), -4}}},
      {"a bare header", {{Step::kRaw, raw_record(0, 0), 0, 0}, {Step::kNothing, {}, 1}}},
      {"a closed reader", {{Step::kClose, {}, -1}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(clfwbpf_open_pre_filter(a_.get()), 0);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kRaw) dev_.queue_raw(s.bytes);
      if (s.kind == Step::kPacket) dev_.queue_packet(header_at(5, 6), s.bytes);
      if (s.kind == Step::kFailRead) dev_.fail(KDEV_READ, EIO);
      if (s.kind == Step::kClose) clfwbpf_close(a_.get());
      const vku8* p = nullptr;
      const fwbpf_pkt_hdr* h = nullptr;
      ASSERT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), s.code);
      if (s.code != 0) {
        EXPECT_EQ(p, nullptr);
        continue;
      }
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->pkt_len, s.len);
      // The packet's bytes lie directly behind its header in the same memory.
      EXPECT_EQ(p, reinterpret_cast<const vku8*>(h) + sizeof *h);
      if (s.kind == Step::kPacket) {
        EXPECT_EQ(std::vector<vku8>(p, p + h->pkt_len), s.bytes);
      }
    }
    clfwbpf_close(a_.get());
  }
}

TEST_F(BpfTest, ManyPacketsCrossSeveralReadsWhole) {
  ASSERT_EQ(clfwbpf_open_pos_filter(a_.get()), 0);
  // Records of 1440 bytes: 200 of them need three reads of the buffer.
  constexpr vku32 kCount = 200;
  for (vku32 i = 0; i < kCount; ++i) dev_.queue_packet(header_at(1000 + i, i), tcp_packet(1, 80, 1360));
  for (vku32 i = 0; i < kCount; ++i) {
    const vku8* p = nullptr;
    const fwbpf_pkt_hdr* h = nullptr;
    ASSERT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 0) << i;
    // The seconds serve as a serial number, so a packet lost, repeated or reordered where one read
    // ends and the next begins is caught.
    ASSERT_EQ(h->pkt_sec, 1000 + i);
    ASSERT_EQ(h->pkt_len, 1400u);
    ASSERT_EQ(p[1399], static_cast<vku8>(1399));
  }
  // The pages past the bytes of the last read carry the mark written before it.
  vku32 mark = 0;
  // 126976 is 31 * 4096, the start of a page. A full read takes at least 88 records of 1440 bytes,
  // so the third holds at most 24, or 34560 bytes, and ends well before this page. Had endpos
  // passed it, packet bytes would stand where the mark is expected.
  std::memcpy(&mark, a_->buf + 126976, sizeof mark);
  EXPECT_TRUE(a_->endpos <= 126976);
  EXPECT_EQ(mark, CLFWBPF_PAGE_MARK);
  const vku8* p = nullptr;
  const fwbpf_pkt_hdr* h = nullptr;
  EXPECT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 1);
}

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(BpfTest, TheDescriptorIsReadableWhilePacketsWait) {
  ASSERT_EQ(clfwbpf_open_pre_filter(a_.get()), 0);
  const int fd = clfwbpf_get_fd(a_.get());
  EXPECT_FALSE(readable(fd, 0));
  // More than one read holds: some are still waiting after the first.
  constexpr vku32 kCount = 100;
  for (vku32 i = 0; i < kCount; ++i) dev_.queue_packet(header_at(i, 0), tcp_packet(1, 80, 1360));
  ASSERT_TRUE(readable(fd, 20000));
  const vku8* p = nullptr;
  const fwbpf_pkt_hdr* h = nullptr;
  ASSERT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 0);
  // 100 records are 144000 bytes, more than one read takes, so the device still holds some. Poll
  // knows only of those, not of packets already in the reader's buffer: a caller has to take
  // packets until the code is 1 before it waits on the descriptor again.
  EXPECT_TRUE(readable(fd, 20000));
  for (vku32 i = 1; i < kCount; ++i) {
    ASSERT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 0);
    ASSERT_EQ(h->pkt_sec, i);
  }
  EXPECT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 1);
  EXPECT_FALSE(readable(fd, 0));
}

TEST_F(BpfTest, CopyingIntoTheCallersBuffer) {
  struct Case {
    vku32 buf_len;
    vku32 copied;
    vku32 len_after;
  };
  // The length goes in as the buffer's capacity and comes back as the bytes copied, the smaller of
  // capacity and packet: 100 of 1500 gives 100, 2000 gives 1500. A capacity of 0 still succeeds
  // and uses up the packet.
  const std::vector<Case> cases = {{100, 100, 100}, {1500, 1500, 1500}, {2000, 1500, 1500}, {0, 0, 0}};
  ASSERT_EQ(clfwbpf_open_pre_filter(a_.get()), 0);
  const std::vector<vku8> pkt = tcp_packet(7, 80, 1460);
  ASSERT_EQ(pkt.size(), 1500u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buf_len);
    dev_.queue_packet(header_at(1, 2), pkt);
    // The 16 spare bytes keep buf[copied] within the vector even when the buffer is filled. The
    // packet's own bytes at offsets 0 and 100 differ from 0xEE, so an overrun there would show.
    std::vector<vku8> buf(c.buf_len + 16, 0xEE);
    vku32 len = c.buf_len;
    ASSERT_EQ(clfwbpf_get_pkt(a_.get(), buf.data(), &len), 0);
    EXPECT_EQ(len, c.len_after);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + c.copied, buf.begin()));
    EXPECT_EQ(buf[c.copied], 0xEE);  // nothing past what was copied
  }
  vku8 one = 0;
  vku32 len = 1;
  // Nothing is left of the truncated packets: the part that did not fit is gone, not kept for the
  // next call.
  EXPECT_EQ(clfwbpf_get_pkt(a_.get(), &one, &len), 1);
}

// tcpdump's own compilation of `expr` for a raw-IP file, as instructions.
std::vector<fwbpf_insn> tcpdump_program(const std::string& raw_pcap, const std::string& expr) {
  // With -ddd tcpdump prints decimal numbers: the instruction count, then code, jt, jf and k for
  // each. The file gives the link type, so the offsets count from the IP header.
  std::string out;
  EXPECT_EQ(run_tool({"tcpdump", "-ddd", "-r", raw_pcap, expr}, &out), 0);
  std::istringstream in(out);
  size_t n = 0;
  in >> n;
  std::vector<fwbpf_insn> prog(n);
  for (fwbpf_insn& i : prog) {
    // Read as full integers and narrowed afterwards, because extracting into an 8-bit type would
    // take one character instead of a number.
    unsigned code, jt, jf;
    in >> code >> jt >> jf >> i.k;
    i.code = static_cast<vku16>(code);
    i.jt = static_cast<vku8>(jt);
    i.jf = static_cast<vku8>(jf);
  }
  EXPECT_TRUE(in) << out;
  return prog;
}

bool same_program(const std::vector<fwbpf_insn>& a, const std::vector<fwbpf_insn>& b) {
  // The sizes are compared first, so memcmp does not run past the shorter program.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(fwbpf_insn)) == 0;
}

TEST_F(BpfTest, FilterIsTcpdumpsProgramAndSelectsPackets) {
  const std::string raw = root_ / "raw.pcap";
  FILE* f = fopen(raw.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // A pcap header without packets is enough here: tcpdump needs the file just for its link type.
  ASSERT_EQ(clfwbpf_write_pcap_hdr(f), 0);
  ASSERT_EQ(fclose(f), 0);
  const std::vector<fwbpf_insn> port80 = tcpdump_program(raw, "tcp port 80");
  ASSERT_FALSE(port80.empty());

  ASSERT_EQ(clfwbpf_open_pre_filter(a_.get()), 0);
  ASSERT_EQ(clfwbpf_set_filter(a_.get(), "tcp port 80"), 0);
  EXPECT_TRUE(same_program(dev_.descriptors().at(0).program, port80));

  // What the program keeps is what the reader sees.
  dev_.queue_packet(header_at(1, 0), tcp_packet(22, 2222));
  // Neither port of the first packet is 80, so the next call must skip to second 2 and the one
  // after it find nothing.
  dev_.queue_packet(header_at(2, 0), tcp_packet(3333, 80));
  const vku8* p = nullptr;
  const fwbpf_pkt_hdr* h = nullptr;
  ASSERT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 0);
  EXPECT_EQ(h->pkt_sec, 2u);
  EXPECT_EQ(clfwbpf_get_pkt_ptr(a_.get(), &p, &h), 1);

  struct Case {
    const char* what;
    const char* filter;
    int refusals;  // of the device
    int code;
  };
  // Bad text fails at the compilation with -1. "udp" compiles, so the device has to be told to
  // refuse it, which gives -3.
  const std::vector<Case> cases = {
      {"text that does not compile", "tcp port", 0, -1},
      {"program the device refuses", "udp", 1, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusals > 0) dev_.fail(FWBPF_IOC_SETFILTER, EINVAL, c.refusals);
    EXPECT_EQ(clfwbpf_set_filter(a_.get(), c.filter), c.code);
    // A filter that fails to install leaves the earlier program in force.
    EXPECT_TRUE(same_program(dev_.descriptors().at(0).program, port80));
  }
  clfwbpf_close(a_.get());
  EXPECT_EQ(clfwbpf_set_filter(a_.get(), "tcp port 80"), -2);
}

// One packet as libpcap reads it back.
struct Read {
  // `caplen` counts the bytes stored in the file, `len` the packet's length on the wire.
  long sec, usec;
  vku32 caplen, len;
  std::vector<vku8> bytes;
};

std::vector<Read> read_back(const std::string& file, int* dlt, int* snap) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* pc = pcap_open_offline(file.c_str(), err);
  EXPECT_NE(pc, nullptr) << err;
  if (pc == nullptr) return {};
  *dlt = pcap_datalink(pc);
  *snap = pcap_snapshot(pc);
  std::vector<Read> out;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  // Ends at the end of the file and on a damaged record alike, so callers must check how many
  // packets came back. The bytes are copied because libpcap may reuse its buffer on the next call.
  while (pcap_next_ex(pc, &h, &d) == 1)
    out.push_back(Read{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len, std::vector<vku8>(d, d + h->caplen)});
  pcap_close(pc);
  return out;
}

TEST_F(BpfTest, PcapFilesReadByTcpdumpAndLibpcap) {
  ASSERT_EQ(clfwbpf_open_pre_filter(a_.get()), 0);
  ASSERT_EQ(clfwbpf_open_pos_filter(b_.get()), 0);
  const std::vector<vku8> syn = tcp_packet(1234, 80), data = tcp_packet(80, 1234, 100);
  // Each reader gets its own copy; the empty packet writes nothing.
  dev_.queue_packet(header_at(1700000000, 123456), syn);
  // The writers return 0 for this record as for the others, hence three rounds of 0 below but two
  // packets in the file.
  dev_.queue_raw(raw_record(0, 0));
  dev_.queue_packet(header_at(1700000001, 5, 1500), data);

  const std::string plain = root_ / "plain.pcap", zipped = root_ / "zipped.pcap.gz";
  FILE* f = fopen(plain.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(clfwbpf_write_pcap_hdr(f), 0);
  gzFile gz = nullptr;
  ASSERT_EQ(clfwbpf_create_pcap_zfile(zipped.c_str(), &gz), 0);
  for (int r : {0, 0, 0}) {
    EXPECT_EQ(clfwbpf_write_pkt_to_pcap_file(f, a_.get()), r);
    EXPECT_EQ(clfwbpf_write_pkt_to_pcap_zfile(gz, b_.get()), r);
  }
  EXPECT_EQ(clfwbpf_write_pkt_to_pcap_file(f, a_.get()), 1);
  EXPECT_EQ(clfwbpf_write_pkt_to_pcap_zfile(gz, b_.get()), 1);
  // Both files must be closed before they are read back: until then data may sit in the stdio
  // buffer or in zlib.
  ASSERT_EQ(fclose(f), 0);
  ASSERT_EQ(gzclose(gz), Z_OK);

  // Numeric addresses and ports and plain epoch seconds keep the expected text independent of name
  // lookups and the time zone.
  const std::string by_file = run_both({"/usr/bin/tcpdump", "-nn", "-tt", "-r", plain});
  std::string unzipped;
  ASSERT_EQ(run_tool({"zcat", zipped}, &unzipped), 0);
  const std::string by_pipe = run_both({"/usr/bin/tcpdump", "-nn", "-tt", "-r", "-"}, &unzipped);
  for (const std::string& out : {by_file, by_pipe}) {
    EXPECT_NE(out.find("link-type RAW (Raw IP), snapshot length 65535"), std::string::npos) << out;
    EXPECT_NE(out.find("1700000000.123456 IP 10.0.0.1.1234 > 10.0.0.2.80: Flags [S]"), std::string::npos) << out;
    // The data packet shows the SYN flag too, as tcp_packet sets it whatever the payload.
    EXPECT_NE(out.find("1700000001.000005 IP 10.0.0.1.80 > 10.0.0.2.1234: Flags [S]"), std::string::npos) << out;
    EXPECT_NE(out.find("length 100"), std::string::npos) << out;
  }

  int dlt = 0, snap = 0;
  const std::vector<Read> got = read_back(plain, &dlt, &snap);
  EXPECT_EQ(dlt, DLT_RAW);
  EXPECT_EQ(snap, 65535);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].caplen, 40u);
  EXPECT_EQ(got[0].len, 40u);
  EXPECT_EQ(got[0].bytes, syn);
  EXPECT_EQ(got[1].sec, 1700000001);
  EXPECT_EQ(got[1].usec, 5);
  // 40 header bytes and 100 of payload were captured, while the wire length is the 1500 given when
  // the packet was queued.
  EXPECT_EQ(got[1].caplen, 140u);
  EXPECT_EQ(got[1].len, 1500u);
  EXPECT_EQ(got[1].bytes, data);
}

TEST_F(BpfTest, ShortWritesGiveTheirCodes) {
  struct Case {
    size_t room;  // bytes the file takes
    int code;
  };
  // A pcap record is a 16-byte header and then the packet, here 40 bytes. Room for 15 cuts the
  // header (-98), 16 to 55 cuts the packet (-99), and 56 holds both.
  const std::vector<Case> cases = {{0, -98}, {15, -98}, {16, -99}, {16 + 39, -99}, {16 + 40, 0}};
  ASSERT_EQ(clfwbpf_open_pre_filter(a_.get()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    dev_.queue_packet(header_at(1, 1), tcp_packet(1, 2));
    std::vector<char> mem(c.room + 1);
    // A size of 0 is not portable for fmemopen, so that case opens one byte and fills it below.
    FILE* f = fmemopen(mem.data(), c.room == 0 ? 1 : c.room, "w");
    ASSERT_NE(f, nullptr);
    // Without buffering the short write shows inside the call under test; otherwise stdio would
    // take the bytes and fail later, at the close.
    setvbuf(f, nullptr, _IONBF, 0);
    if (c.room == 0) fputc('x', f);  // a file that is already full
    EXPECT_EQ(clfwbpf_write_pkt_to_pcap_file(f, a_.get()), c.code);
    fclose(f);
  }
  // Writes to /dev/full fail with ENOSPC, which makes the file header's own failure code visible.
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(clfwbpf_write_pcap_hdr(full), -2);
  fclose(full);
  gzFile gz = nullptr;
  EXPECT_EQ(clfwbpf_create_pcap_zfile((root_ / "no/such/dir/f.gz").c_str(), &gz), -1);
  // A file that could not be created leaves the caller's handle null.
  EXPECT_EQ(gz, nullptr);
}

}  // namespace
