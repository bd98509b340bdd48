#include "records/packet/fwadmin_pkt.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "records/engine/recmem.h"
#include "runtime/crypto/md5.h"
#include "runtime/crypto/wipe.h"

namespace {

// The configuration session of this process.  No lock: one session per
// process, driven by one thread at a time.
struct FwadminSession {
  int timeout = 0;  // seconds; each transfer phase waits at most half of it
  Chave_crypt ksc{};
  Chave ksa{};
  vku32 ne = 0;  // last sequence number sent
  vku32 nr = 0;  // last sequence number accepted
};
FwadminSession g_session;

// Separator bytes of the key split; both peers must use the same pair.
constexpr vku8 kSplitCipher = 0x01;
constexpr vku8 kSplitMac = 0x02;

struct FreeDeleter {
  void operator()(void* p) const { rec_free(p); }
};
using Buffer = std::unique_ptr<vku8, FreeDeleter>;

// The counters skip 0xFFFFFFFF and 0: after 0xFFFFFFFE comes 1.
vku32 next_seq(vku32 n) {
  ++n;
  return n == 0xFFFFFFFFu ? 1u : n;
}

void put_be32(vku8* p, vku32 v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}

vku32 get_be32(const vku8* p) {
  vku32 v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// Keyed MD5 over up to two pieces (the receiver holds header and body apart).
void keyed_md5(const void* a, vku32 a_len, const void* b, vku32 b_len, const Chave* ksa, vku8 digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, ksa, sizeof(Chave));
  MD5Update(&ctx, a, a_len);
  MD5Update(&ctx, b, b_len);
  MD5Update(&ctx, ksa, sizeof(Chave));
  MD5Final(digest, &ctx);
}

void make_iv(vku32 seed, vku8 iv[8]) {
  vku32 inv = ~seed;
  std::memcpy(iv, &seed, 4);
  std::memcpy(iv + 4, &inv, 4);
}

// Compares two digests in time independent of where they differ.
bool same_digest(const vku8 a[16], const vku8 b[16]) {
  vku8 diff = 0;
  for (int i = 0; i < 16; ++i) diff |= static_cast<vku8>(a[i] ^ b[i]);
  return diff == 0;
}

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Wait budget of one transfer phase: half the time-out, counted in
// milliseconds so that a time-out of 1 s still waits half a second.
Millis phase_budget() { return Millis(g_session.timeout > 0 ? vki64{g_session.timeout} * 500 : 0); }

// Waits until `sock` is ready for `events` or `deadline` passes (a deadline
// already past looks once without waiting).  false when it did not become
// ready in time or the wait failed.
bool wait_ready(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    int wait_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    pollfd pfd{sock, events, 0};
    int r = ::poll(&pfd, 1, wait_ms);
    if (r > 0) return true;  // errors and hang-ups show in the transfer itself
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && (wait_ms == 0 || Clock::now() >= deadline)) return false;
  }
}

// Reads exactly `n` bytes, all waits of the phase together within `budget`
// (0: only what is already waiting).  false on time-out, end of stream or error.
bool recv_phase(int sock, vku8* p, size_t n, Millis budget) {
  const auto deadline = Clock::now() + budget;
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(sock, p + done, n - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(sock, POLLIN, deadline)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sends all `n` bytes.  Whenever the socket takes nothing (full: EAGAIN;
// short of kernel buffers: ENOBUFS) the send waits and retries, for at most
// `budget` without progress.  A full socket is waited for with poll; a
// socket out of buffers may well poll writable, so that wait is a pause that
// grows, not a spin.  false when the budget ran out, the peer has gone or
// another error ended the send.
bool send_phase(int sock, const vku8* p, size_t n, Millis budget) {
  constexpr Millis kLongestPause{50};
  auto stall_end = Clock::now() + budget;
  Millis pause{1};
  size_t done = 0;
  while (done < n) {
    ssize_t sent = ::send(sock, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      stall_end = Clock::now() + budget;
      pause = Millis{1};
    } else if (sent == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(sock, POLLOUT, stall_end)) return false;
    } else if (errno == ENOBUFS) {
      auto left = std::chrono::ceil<Millis>(stall_end - Clock::now());
      if (left <= Millis{0}) return false;
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, kLongestPause);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Header checks made before anything is allocated or waited for.
bool header_plausible(const hDados& h) {
  if (h.t_pack < FWADMIN_HDR_LEN || h.t_pack > FWADMIN_TPACK_MAX) return false;
  vku32 body = h.t_pack - FWADMIN_HDR_LEN;
  if (body % 8 != 0 || body > FWADMIN_BODY_MAX) return false;
  if (h.t_pad < 0 || h.t_pad > 7 || static_cast<vku32>(h.t_pad) > body) return false;
  return h.compress >= 0;
}

// Builds the clear packet: header (digest zero) and the padded body.  Null on
// a failed allocation or compression, or a payload too large to send: one
// whose length the header cannot carry, or whose body every receiver would
// refuse (above FWADMIN_BODY_MAX once compressed).
Buffer build_clear_packet(const void* payload, vku32 length, vku32 seq, vki32 tag, vki32 tag_st, vku32* t_pack) {
  if (length > static_cast<vku32>(INT_MAX)) return nullptr;
  const bool stored = length <= FWADMIN_STORE_MAX;
  const size_t room = stored ? size_t{length} + 8 : size_t{length} + length / 128 + 20;
  Buffer pkt(static_cast<vku8*>(rec_alloc(FWADMIN_HDR_LEN + room)));
  if (!pkt) return nullptr;
  vku8* body = pkt.get() + FWADMIN_HDR_LEN;
  size_t body_len = length;
  hDados h{};
  if (stored) {
    if (length > 0) std::memcpy(body, payload, length);
  } else {
    uLongf out_len = room;
    if (::compress(body, &out_len, static_cast<const Bytef*>(payload), length) != Z_OK) return nullptr;
    body_len = out_len;
    h.compress = static_cast<vki32>(length);
  }
  h.t_pad = body_len % 8 == 0 ? 0 : static_cast<vki32>(8 - body_len % 8);
  if (body_len + static_cast<size_t>(h.t_pad) > FWADMIN_BODY_MAX) return nullptr;
  std::memset(body + body_len, 0, static_cast<size_t>(h.t_pad));
  h.nr = seq;
  h.tag = tag;
  h.tag_st = tag_st;
  h.t_pack = static_cast<vku32>(FWADMIN_HDR_LEN + body_len + static_cast<size_t>(h.t_pad));
  hdados_encode(&h, pkt.get());
  *t_pack = h.t_pack;
  return pkt;
}

// Inflates or hands over the body less its padding as the payload.
int deliver_payload(Buffer body, vku32 body_len, const hDados& h, char** payload, int* length) {
  const vku32 data_len = body_len - static_cast<vku32>(h.t_pad);
  if (h.compress == 0) {
    if (body_len == 0) return 0;
    body.get()[data_len] = 0;  // within the padding or the spare byte
    *payload = reinterpret_cast<char*>(body.release());
    *length = static_cast<int>(data_len);
    return 0;
  }
  Buffer out(static_cast<vku8*>(rec_alloc(static_cast<size_t>(h.compress) + 1)));
  if (!out) return -1;
  uLongf out_len = static_cast<uLongf>(h.compress);
  if (::uncompress(out.get(), &out_len, body.get(), data_len) != Z_OK) return -1;
  if (out_len == 0) return 0;  // an empty payload is NULL and 0, however it came
  out.get()[out_len] = 0;
  *payload = reinterpret_cast<char*>(out.release());
  *length = static_cast<int>(out_len);
  return 0;
}

}  // namespace

void set_timeout(int seconds) { g_session.timeout = seconds; }

void get_timeout(int* seconds) {
  if (seconds != nullptr) *seconds = g_session.timeout;
}

void set_ksc(const Chave_crypt* ksc) {
  if (ksc != nullptr) std::memcpy(&g_session.ksc, ksc, sizeof(Chave_crypt));
}

void set_ksa(const Chave* ksa) {
  if (ksa != nullptr) std::memcpy(&g_session.ksa, ksa, sizeof(Chave));
}

void set_nr(int n) { g_session.nr = static_cast<vku32>(n); }

void set_ne(int n) { g_session.ne = static_cast<vku32>(n); }

void separa_k(const Chave* session_key, Chave_crypt* ksc, Chave* ksa) {
  vku8 digest[16];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, session_key, sizeof(Chave));
  MD5Update(&ctx, &kSplitCipher, 1);
  MD5Final(digest, &ctx);
  blowfish_set_key(ksc, digest, sizeof digest);
  MD5Init(&ctx);
  MD5Update(&ctx, session_key, sizeof(Chave));
  MD5Update(&ctx, &kSplitMac, 1);
  MD5Final(digest, &ctx);
  std::memcpy(ksa, digest, sizeof(Chave));
  vk_wipe(digest, sizeof digest);
}

void calcula_hash(const char* text, vku8 digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, text, static_cast<vku32>(std::strlen(text)));
  MD5Final(digest, &ctx);
}

void md5_buffer(const void* buffer, vku32 length, const Chave* ksa, vku8 digest[16]) {
  keyed_md5(buffer, length, nullptr, 0, ksa, digest);
}

void encripta_buffer(void* buffer, int length, vku32 seed, const Chave_crypt* ksc) {
  vku8 iv[8];
  make_iv(seed, iv);
  blowfish_cbc_encrypt(ksc, buffer, length, iv);
}

void decripta_buffer(void* buffer, int length, vku32 seed, const Chave_crypt* ksc) {
  vku8 iv[8];
  make_iv(seed, iv);
  blowfish_cbc_decrypt(ksc, buffer, length, iv);
}

void hdados_encode(const hDados* h, vku8 wire[FWADMIN_HDR_LEN]) {
  put_be32(wire + offsetof(hDados, nr), h->nr);
  put_be32(wire + offsetof(hDados, tag), static_cast<vku32>(h->tag));
  put_be32(wire + offsetof(hDados, tag_st), static_cast<vku32>(h->tag_st));
  std::memcpy(wire + offsetof(hDados, md5), h->md5, sizeof h->md5);
  put_be32(wire + offsetof(hDados, t_pack), h->t_pack);
  put_be32(wire + offsetof(hDados, t_pad), static_cast<vku32>(h->t_pad));
  put_be32(wire + offsetof(hDados, compress), static_cast<vku32>(h->compress));
}

void hdados_decode(const vku8 wire[FWADMIN_HDR_LEN], hDados* h) {
  h->nr = get_be32(wire + offsetof(hDados, nr));
  h->tag = static_cast<vki32>(get_be32(wire + offsetof(hDados, tag)));
  h->tag_st = static_cast<vki32>(get_be32(wire + offsetof(hDados, tag_st)));
  std::memcpy(h->md5, wire + offsetof(hDados, md5), sizeof h->md5);
  h->t_pack = get_be32(wire + offsetof(hDados, t_pack));
  h->t_pad = static_cast<vki32>(get_be32(wire + offsetof(hDados, t_pad)));
  h->compress = static_cast<vki32>(get_be32(wire + offsetof(hDados, compress)));
}

int fwadmin_manda_pacote(int sock, const void* payload, vku32 length, vki32 tag, vki32 tag_st) {
  if (payload == nullptr && length != 0) return -1;
  // A packet refused before any byte goes out does not use up its number:
  // the peer never sees it and keeps expecting that number next.
  const vku32 seq = next_seq(g_session.ne);
  vku32 t_pack = 0;
  Buffer pkt = build_clear_packet(payload, length, seq, tag, tag_st, &t_pack);
  if (!pkt) return -1;
  g_session.ne = seq;
  md5_buffer(pkt.get(), t_pack, &g_session.ksa, pkt.get() + offsetof(hDados, md5));
  encripta_buffer(pkt.get(), FWADMIN_HDR_LEN, 0, &g_session.ksc);
  if (payload != nullptr) {
    encripta_buffer(pkt.get() + FWADMIN_HDR_LEN, static_cast<int>(t_pack - FWADMIN_HDR_LEN), htonl(seq),
                    &g_session.ksc);
  }
  return send_phase(sock, pkt.get(), t_pack, phase_budget()) ? 0 : -1;
}

int fwadmin_recebe_pacote(int sock, char** payload, int* length, vki32* tag, vki32* tag_st) {
  if (payload == nullptr || length == nullptr || tag == nullptr || tag_st == nullptr) return -1;
  *payload = nullptr;
  *length = 0;
  vku8 wire[FWADMIN_HDR_LEN];
  if (!recv_phase(sock, wire, sizeof wire, phase_budget())) return -1;
  decripta_buffer(wire, sizeof wire, 0, &g_session.ksc);
  hDados h;
  hdados_decode(wire, &h);
  // An unexpected number leaves the counter alone, so the expected packet is
  // still accepted later; once it matches, the number is used up.
  const vku32 expected = next_seq(g_session.nr);
  if (h.nr != expected) return -1;
  g_session.nr = expected;
  if (!header_plausible(h)) return -1;
  const vku32 body_len = h.t_pack - static_cast<vku32>(FWADMIN_HDR_LEN);
  Buffer body;
  if (body_len > 0) {
    // One spare byte, so that a stored payload can be handed on terminated.
    body.reset(static_cast<vku8*>(rec_alloc(size_t{body_len} + 1)));
    if (!body || !recv_phase(sock, body.get(), body_len, phase_budget())) return -1;
    decripta_buffer(body.get(), static_cast<int>(body_len), htonl(h.nr), &g_session.ksc);
  }
  std::memset(wire + offsetof(hDados, md5), 0, sizeof h.md5);
  vku8 mac[16];
  keyed_md5(wire, sizeof wire, body.get(), body_len, &g_session.ksa, mac);
  if (!same_digest(mac, h.md5)) return -1;
  if (deliver_payload(std::move(body), body_len, h, payload, length) != 0) return -1;
  *tag = h.tag;
  *tag_st = h.tag_st;
  return 0;
}
