// The configuration packet layer: framing, counters, refusals, and a real
// peer process over loopback TCP.
#include "records/packet/fwadmin_pkt.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "pkt_support.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vksocket.h"

// The kernel answers ENOBUFS on a send only under memory pressure, which a
// test cannot bring about: this program's send() fails that way while
// g_enobufs_left is above zero, and is the C library's otherwise.
std::atomic<int> g_enobufs_left{0};

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  using SendFn = ssize_t (*)(int, const void*, size_t, int);
  static const SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
  for (int left = g_enobufs_left.load(); left > 0;)
    if (g_enobufs_left.compare_exchange_weak(left, left - 1)) {
      errno = ENOBUFS;
      return -1;
    }
  return real(fd, buf, n, flags);
}

namespace {

hDados decode_header(const std::string& wire) {
  vku8 raw[FWADMIN_HDR_LEN];
  std::memcpy(raw, wire.data(), sizeof raw);
  Chave k = test_session_key();
  Chave_crypt ksc;
  Chave ksa;
  separa_k(&k, &ksc, &ksa);
  decripta_buffer(raw, sizeof raw, 0, &ksc);
  hDados h;
  hdados_decode(raw, &h);
  return h;
}

// A header of our own making, encrypted under the session's cipher key (MAC
// left zero): what a peer could send that knows the key or replays a header.
std::string forged_header(const hDados& h) {
  vku8 raw[FWADMIN_HDR_LEN];
  hdados_encode(&h, raw);
  Chave k = test_session_key();
  Chave_crypt ksc;
  Chave ksa;
  separa_k(&k, &ksc, &ksa);
  encripta_buffer(raw, sizeof raw, 0, &ksc);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

// A whole packet of our own making with a valid digest: what a peer with the
// session keys may send, whatever our own sender would make of a payload.
std::string sealed_packet(hDados h, const std::string& body) {
  h.t_pack = static_cast<vku32>(FWADMIN_HDR_LEN + body.size());
  std::string wire(h.t_pack, '\0');
  auto* raw = reinterpret_cast<vku8*>(wire.data());
  std::memset(h.md5, 0, sizeof h.md5);
  hdados_encode(&h, raw);
  std::memcpy(raw + FWADMIN_HDR_LEN, body.data(), body.size());
  Chave k = test_session_key();
  Chave_crypt ksc;
  Chave ksa;
  separa_k(&k, &ksc, &ksa);
  md5_buffer(raw, h.t_pack, &ksa, raw + offsetof(hDados, md5));
  encripta_buffer(raw, FWADMIN_HDR_LEN, 0, &ksc);
  encripta_buffer(raw + FWADMIN_HDR_LEN, static_cast<int>(body.size()), htonl(h.nr), &ksc);
  return wire;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string text_payload(size_t n) {
  std::string s;
  while (s.size() < n) s += "<rule><id>" + std::to_string(s.size()) + "</id><name>allow web</name></rule>";
  s.resize(n);
  return s;
}

class Packet : public ::testing::Test {
 protected:
  void SetUp() override { install_test_session(10); }
};

// ---- framing

struct FramingCase {
  const char* what;
  std::string payload;
  vku32 t_pack;  // 0: not checked (compressed size)
  vki32 t_pad;   // -1: not checked
  vki32 compress;
};

TEST_F(Packet, FramesStoredAndCompressedPayloads) {
  const FramingCase cases[] = {
      {"empty", "", 40, 0, 0},
      {"one block", std::string(8, 'q'), 48, 0, 0},
      {"100 bytes stored", random_bytes(100, 1), 144, 4, 0},
      {"101 bytes compressed", std::string(101, 'x'), 0, -1, 101},
      {"large compressed", text_payload(5000), 0, -1, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_test_session(10);
    std::string wire = capture_packet(c.payload, 11, -4);
    ASSERT_GE(wire.size(), FWADMIN_HDR_LEN);
    hDados h = decode_header(wire);
    EXPECT_EQ(h.nr, 1u);
    EXPECT_EQ(h.tag, 11);
    EXPECT_EQ(h.tag_st, -4);
    EXPECT_EQ(h.t_pack, wire.size());
    EXPECT_EQ((h.t_pack - FWADMIN_HDR_LEN) % 8, 0u);
    if (c.t_pack != 0) {
      EXPECT_EQ(h.t_pack, c.t_pack);
    }
    if (c.t_pad >= 0) {
      EXPECT_EQ(h.t_pad, c.t_pad);
    }
    EXPECT_EQ(h.compress, c.compress);
    if (c.compress != 0) {
      EXPECT_LT(h.t_pack, FWADMIN_HDR_LEN + c.payload.size());
    }

    Received r = receive_bytes(wire);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(r.null_payload, c.payload.empty());
    EXPECT_EQ(r.tag, 11);
    EXPECT_EQ(r.tag_st, -4);
  }
}

TEST_F(Packet, NullPayloadWithLengthIsRefused) {
  SockPair sp;
  EXPECT_EQ(fwadmin_manda_pacote(sp.fd[0], nullptr, 5, 1, 0), -1);
  EXPECT_EQ(drain(sp.fd[1]), "");
}

// However an empty payload arrives (no body, or a compressed body that
// inflates to nothing, which a peer may send), the caller gets NULL and 0.
TEST_F(Packet, AuthenticatedEmptyPayloadIsNullAndZero) {
  std::string nothing(16, '\0');
  uLongf zlen = nothing.size();
  ASSERT_EQ(::compress(reinterpret_cast<Bytef*>(nothing.data()), &zlen, reinterpret_cast<const Bytef*>(""), 0), Z_OK);
  std::string empty_stream = nothing.substr(0, zlen);
  hDados h{};
  h.nr = 1;
  h.compress = 5;  // what the peer said it would inflate to, at most
  h.t_pad = static_cast<vki32>((8 - empty_stream.size() % 8) % 8);
  std::string body = empty_stream + std::string(static_cast<size_t>(h.t_pad), '\0');
  const std::string cases[] = {sealed_packet(h, body), capture_packet("")};
  for (const auto& wire : cases) {
    set_nr(0);
    Received r = receive_bytes(wire);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.null_payload);
    EXPECT_EQ(r.payload, "");
  }
  // A payload pointer with length 0 is the same empty packet.
  set_ne(0);
  SockPair sp;
  ASSERT_EQ(fwadmin_manda_pacote(sp.fd[0], "unused", 0, 7, -3), 0);
  set_nr(0);
  EXPECT_TRUE(receive_bytes(drain(sp.fd[1])).null_payload);
}

TEST_F(Packet, CountersSkipAllOnesAndZero) {
  const struct { vku32 start, expected; } cases[] = {{0, 1}, {0xFFFFFFFDu, 0xFFFFFFFEu}, {0xFFFFFFFEu, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    set_ne(static_cast<int>(c.start));
    std::string wire = capture_packet("x");
    EXPECT_EQ(decode_header(wire).nr, c.expected);
    set_nr(static_cast<int>(c.start));
    EXPECT_EQ(receive_bytes(wire).rc, 0);
    EXPECT_EQ(receive_bytes(wire).rc, -1);  // used up
  }
}

// ---- refusals

TEST_F(Packet, OutOfOrderIsRefusedAndTheExpectedStillAccepted) {
  std::string p1 = capture_packet("first");
  std::string p2 = capture_packet("second");
  EXPECT_EQ(receive_bytes(p2).rc, -1);
  EXPECT_EQ(receive_bytes(p1).payload, "first");
  EXPECT_EQ(receive_bytes(p1).rc, -1);  // replayed
  EXPECT_EQ(receive_bytes(p2).payload, "second");
  EXPECT_EQ(receive_bytes(p2).rc, -1);  // replayed
}

TEST_F(Packet, TamperedByteIsRefusedAndUsesUpTheNumber) {
  const struct {
    const char* what;
    size_t offset;  // from the start of the packet; npos: the last byte
  } cases[] = {{"header digest", 20}, {"first body byte", 40}, {"body middle", 77}, {"padding", std::string::npos}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_test_session(10);
    std::string p1 = capture_packet(std::string(60, 'm'));  // 60 bytes: 4 of padding
    std::string p2 = capture_packet("next");
    size_t at = c.offset == std::string::npos ? p1.size() - 1 : c.offset;
    p1[at] = static_cast<char>(p1[at] ^ 0x01);
    Received r = receive_bytes(p1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.null_payload);
    EXPECT_EQ(receive_bytes(p2).payload, "next");
  }
}

std::atomic<unsigned long> g_allocs{0};
bool count_allocs(unsigned long) {
  ++g_allocs;
  return true;
}

TEST_F(Packet, ImplausibleHeadersAreRefusedBeforeAnyAllocation) {
  const struct {
    const char* what;
    vku32 t_pack;
    vki32 t_pad, compress;
  } cases[] = {
      {"2 GiB", 0x80000000u, 0, 0},
      {"largest a sender could announce", FWADMIN_TPACK_MAX, 0, 0},
      {"just above the body cap", static_cast<vku32>(FWADMIN_HDR_LEN + FWADMIN_BODY_MAX + 8), 0, 0},
      {"shorter than a header", 39, 0, 0},
      {"body not whole blocks", 41, 0, 0},
      {"padding of 8", 48, 8, 0},
      {"negative padding", 48, -1, 0},
      {"padding without body", 40, 1, 0},
      {"negative compress", 48, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_test_session(10);
    hDados h{};
    h.nr = 1;
    h.t_pack = c.t_pack;
    h.t_pad = c.t_pad;
    h.compress = c.compress;
    g_allocs = 0;
    rec_set_alloc_hook(count_allocs);
    Received r = receive_bytes(forged_header(h));
    rec_set_alloc_hook(nullptr);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(g_allocs.load(), 0u);
    EXPECT_TRUE(r.null_payload);
  }
}

TEST_F(Packet, ShortStreamsAndTimeOutsFail) {
  std::string wire = capture_packet(text_payload(300));
  const struct {
    const char* what;
    size_t keep;
  } cases[] = {{"nothing", 0}, {"part of the header", 20}, {"header only", 40}, {"body cut", wire.size() - 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_nr(0);
    EXPECT_EQ(receive_bytes(wire.substr(0, c.keep)).rc, -1);
  }
  // A time-out of 0 takes only what is already waiting.
  set_timeout(0);
  set_nr(0);
  SockPair sp;
  char* p = nullptr;
  int len = 0;
  vki32 tag = 0, st = 0;
  EXPECT_EQ(fwadmin_recebe_pacote(sp.fd[1], &p, &len, &tag, &st), -1);
  ASSERT_EQ(::send(sp.fd[0], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  EXPECT_EQ(fwadmin_recebe_pacote(sp.fd[1], &p, &len, &tag, &st), 0);
  EXPECT_EQ(std::string(p, static_cast<size_t>(len)), text_payload(300));
  EXPECT_EQ(p[len], '\0');
  std::free(p);
}

// The header phase has one budget for all its waits: a peer that trickles
// one byte at a time cannot stretch it by keeping each single wait short.
TEST_F(Packet, ReceivePhaseBudgetCoversAllItsWaits) {
  std::string wire = capture_packet("trickled");
  set_timeout(2);  // one second per phase
  SockPair sp;
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (char c : wire) {
      if (stop || ::send(sp.fd[0], &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  char* p = nullptr;
  int len = 0;
  vki32 tag = 0, st = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fwadmin_recebe_pacote(sp.fd[1], &p, &len, &tag, &st), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  trickler.join();
  EXPECT_EQ(p, nullptr);
  EXPECT_LT(waited, std::chrono::milliseconds(2500));  // 40 bytes would take 4 s
}

// The budget is counted in milliseconds: a time-out of 1 s gives each phase
// half a second, not a rounded-down 0.
TEST_F(Packet, TimeOutOfOneSecondGivesEachPhaseHalfASecond) {
  using namespace std::chrono;
  const std::string payload = random_bytes(64 << 10, 12);  // fits a local socket's buffer
  std::string wire = capture_packet(payload);
  ASSERT_FALSE(wire.empty());
  set_timeout(1);
  {  // a packet that arrives after 200 ms is received
    SockPair sp;
    std::thread late([&] {
      std::this_thread::sleep_for(milliseconds(200));
      ::send(sp.fd[0], wire.data(), 40, MSG_NOSIGNAL);
      std::this_thread::sleep_for(milliseconds(200));  // and so is a body that follows 200 ms later
      ::send(sp.fd[0], wire.data() + 40, wire.size() - 40, MSG_NOSIGNAL);
    });
    char* p = nullptr;
    int len = 0;
    vki32 tag = 0, st = 0;
    set_nr(0);
    EXPECT_EQ(fwadmin_recebe_pacote(sp.fd[1], &p, &len, &tag, &st), 0);
    late.join();
    EXPECT_EQ(std::string(p != nullptr ? p : "", static_cast<size_t>(len)), payload);
    std::free(p);
  }
  {  // nothing at all: the header phase gives up after about half a second
    SockPair sp;
    char* p = nullptr;
    int len = 0;
    vki32 tag = 0, st = 0;
    auto start = steady_clock::now();
    EXPECT_EQ(fwadmin_recebe_pacote(sp.fd[1], &p, &len, &tag, &st), -1);
    auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(450));
    EXPECT_LT(waited, milliseconds(1500));
  }
  {  // a full socket whose reader starts after 200 ms still takes the packet
    SockPair sp;
    int small = 4096;
    ::setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(milliseconds(200));
      char buf[65536];
      for (ssize_t n; (n = ::recv(sp.fd[1], buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    set_ne(0);
    EXPECT_EQ(fwadmin_manda_pacote(sp.fd[0], payload.data(), static_cast<vku32>(payload.size()), 7, -3), 0);
    sp.close_writer();
    reader.join();
    set_nr(0);
    EXPECT_EQ(receive_bytes(got).payload, payload);
  }
}

TEST_F(Packet, SendGivesUpWhenThePeerDoesNotRead) {
  set_timeout(0);
  SockPair sp;
  int small = 4096;
  ::setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string big = random_bytes(1 << 20, 9);
  EXPECT_EQ(fwadmin_manda_pacote(sp.fd[0], big.data(), static_cast<vku32>(big.size()), 1, 0), -1);
  // The counter stays advanced: the next packet carries 2.
  EXPECT_EQ(decode_header(capture_packet("after")).nr, 2u);
}

TEST_F(Packet, DigestsAreMd5) {
  vku8 d[16];
  calcula_hash("abc", d);
  const vku8 abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, std::memcmp(d, abc, 16));
}

// ---- two processes over loopback TCP

constexpr int kEchoTagStep = 1;

std::vector<std::string> exchange_payloads() {
  return {"",
          random_bytes(100, 2),
          random_bytes(101, 3),
          std::string(101, 'z'),
          random_bytes(1 << 20, 4),
          text_payload(1 << 20)};
}

// The peer: its own process and session.  It answers each packet with the
// next tag and either the payload itself (echo) or its length as text, until
// the stream ends, then exits 0 when it answered `expected` packets.
[[noreturn]] void peer(int listener, size_t expected, bool echo) {
  int c = ::accept(listener, nullptr, nullptr);
  install_test_session(60);  // tens of megabytes take a while under the sanitizers
  size_t answered = 0;
  for (;;) {
    char* p = nullptr;
    int len = 0;
    vki32 tag = 0, st = 0;
    if (fwadmin_recebe_pacote(c, &p, &len, &tag, &st) != 0) break;
    std::string length = std::to_string(len);
    int rc = echo ? fwadmin_manda_pacote(c, p, static_cast<vku32>(len), tag + kEchoTagStep, st)
                  : fwadmin_manda_pacote(c, length.data(), static_cast<vku32>(length.size()), tag + kEchoTagStep, st);
    std::free(p);
    if (rc != 0) _exit(3);
    ++answered;
  }
  _exit(answered == expected ? 0 : 2);
}

// A peer process on loopback TCP and our end of the connection.
class LoopbackPeer {
 public:
  LoopbackPeer(size_t expected, bool echo) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) peer(listener, expected, echo);
    ::close(listener);
    if (fwtd_connect_timeout(&sock_, htonl(INADDR_LOOPBACK), ntohs(sa.sin_port), 5) != SocketNoError) sock_ = -1;
  }
  ~LoopbackPeer() {
    if (sock_ >= 0) ::close(sock_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int sock() const { return sock_; }
  // Closes our end and waits: true when the peer answered what it expected.
  bool finished() {
    ::close(sock_);
    sock_ = -1;
    int status = 0;
    bool ok = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }
  // Sends `payload` and receives the answer; "<rc N>" when either fails.
  std::string ask(const std::string& payload, vki32 tag = 100) {
    int rc = fwadmin_manda_pacote(sock_, payload.data(), static_cast<vku32>(payload.size()), tag, -tag);
    if (rc != 0) return "<send " + std::to_string(rc) + ">";
    char* p = nullptr;
    int len = 0;
    vki32 rtag = 0, rst = 0;
    rc = fwadmin_recebe_pacote(sock_, &p, &len, &rtag, &rst);
    std::string back = p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
    std::free(p);
    if (rc != 0 || rtag != tag + kEchoTagStep || rst != -tag) return "<receive " + std::to_string(rc) + ">";
    return back;
  }

 private:
  pid_t pid_ = -1;
  SOCKET sock_ = -1;
};

TEST_F(Packet, TwoProcessesExchangeOverLoopbackTcp) {
  const auto payloads = exchange_payloads();
  LoopbackPeer peer(payloads.size(), true);
  ASSERT_GE(peer.sock(), 0);
  vki32 tag = 100;
  for (const auto& sent : payloads) {
    SCOPED_TRACE(sent.size());
    EXPECT_TRUE(peer.ask(sent, tag++) == sent);
  }
  EXPECT_TRUE(peer.finished());
}

// Sender and receiver apply the same body limit: what the sender sends, the
// peer accepts; what the peer would refuse, the sender refuses before
// anything goes out, and without using up a sequence number.
TEST_F(Packet, OneBodyLimitOnBothSides) {
  const std::string under = random_bytes(FWADMIN_BODY_MAX - (64 << 10), 21);  // incompressible
  const std::string over = random_bytes(FWADMIN_BODY_MAX + 64, 22);
  const std::string zeros(FWADMIN_BODY_MAX + (16 << 20), '\0');  // the limit is the body's, not the payload's
  // Compressing, sealing and checking 64 MiB under the sanitizers on a
  // machine busy with other tests can take minutes; the budget only bounds
  // the waits, so a large one costs nothing when the work is quick.
  set_timeout(600);
  LoopbackPeer peer(4, false);
  ASSERT_GE(peer.sock(), 0);
  EXPECT_EQ(peer.ask(under), std::to_string(under.size()));
  EXPECT_EQ(fwadmin_manda_pacote(peer.sock(), over.data(), static_cast<vku32>(over.size()), 1, 0), -1);
  pollfd pfd{peer.sock(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 200), 0);  // no answer: the peer saw nothing
  EXPECT_EQ(peer.ask("after"), "5");   // and still expects the next number
  EXPECT_EQ(peer.ask(zeros), std::to_string(zeros.size()));
  EXPECT_EQ(peer.ask(""), "0");
  EXPECT_TRUE(peer.finished());
}

// ENOBUFS on a send means the kernel is short of buffers for a moment: the
// sender pauses and retries within its wait budget, as it does for a full
// socket, and gives up only when the budget runs out.
TEST_F(Packet, SendRetriesWhenTheKernelIsShortOfBuffers) {
  const std::string payload = text_payload(300 << 10);
  {
    LoopbackPeer peer(1, true);
    ASSERT_GE(peer.sock(), 0);
    g_enobufs_left = 6;
    EXPECT_TRUE(peer.ask(payload) == payload);
    EXPECT_EQ(g_enobufs_left.load(), 0);
    EXPECT_TRUE(peer.finished());
  }
  set_timeout(1);
  SockPair sp;
  g_enobufs_left = 1 << 30;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fwadmin_manda_pacote(sp.fd[0], payload.data(), static_cast<vku32>(payload.size()), 1, 0), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  g_enobufs_left = 0;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(drain(sp.fd[1]), "");
}

}  // namespace
