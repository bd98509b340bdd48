// The configuration packet layer: framing, counters, refusals, and a real
// peer process over loopback TCP.
#include "records/packet/fwadmin_pkt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "pkt_support.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vksocket.h"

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

// The peer: its own process and session; echoes each packet back with the
// next tag until the stream ends, then exits 0 when it echoed them all.
[[noreturn]] void echo_peer(int listener, size_t expected) {
  int c = ::accept(listener, nullptr, nullptr);
  install_test_session(10);
  size_t echoed = 0;
  for (;;) {
    char* p = nullptr;
    int len = 0;
    vki32 tag = 0, st = 0;
    if (fwadmin_recebe_pacote(c, &p, &len, &tag, &st) != 0) break;
    int rc = fwadmin_manda_pacote(c, p, static_cast<vku32>(len), tag + kEchoTagStep, st);
    std::free(p);
    if (rc != 0) _exit(3);
    ++echoed;
  }
  _exit(echoed == expected ? 0 : 2);
}

TEST_F(Packet, TwoProcessesExchangeOverLoopbackTcp) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  const auto payloads = exchange_payloads();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) echo_peer(listener, payloads.size());
  ::close(listener);

  SOCKET s = -1;
  ASSERT_EQ(fwtd_connect_timeout(&s, htonl(INADDR_LOOPBACK), ntohs(sa.sin_port), 5), SocketNoError);
  vki32 tag = 100;
  for (const auto& sent : payloads) {
    SCOPED_TRACE(sent.size());
    ASSERT_EQ(fwadmin_manda_pacote(s, sent.data(), static_cast<vku32>(sent.size()), tag, -tag), 0);
    char* p = nullptr;
    int len = 0;
    vki32 rtag = 0, rst = 0;
    ASSERT_EQ(fwadmin_recebe_pacote(s, &p, &len, &rtag, &rst), 0);
    std::string back = p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
    std::free(p);
    EXPECT_TRUE(back == sent);
    EXPECT_EQ(rtag, tag + kEchoTagStep);
    EXPECT_EQ(rst, -tag);
    ++tag;
  }
  ::close(s);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
