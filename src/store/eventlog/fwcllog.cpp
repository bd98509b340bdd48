/*
 * Carries events and erase requests to fweventd as datagrams, runs log queries over streams to
 * fwlogqueryd, and looks up a message's action byte in a cached copy of the parameters. Both event
 * calls end in send_event_packet, which waits for room, while an erase request gets a single
 * attempt. A query runs through scanlog: scanlog_start sends it, wait_readable waits for the first
 * bytes, and scanlog_read takes the header, then the records. Its stream stays open for the next
 * query unless fail_query closes it. The process-wide event socket must be opened with init_log
 * first, since the sending calls do not open it.
 */
#include "store/eventlog/fwcllog.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfileid.h"
#include "runtime/sys/vkroot.h"
#include "runtime/types/vkcursor.h"
#include "store/cluster/clfwpulse.h"
#include "store/params/clfwparam.h"

namespace {

// The process-wide event socket and the log-query connections by type.
int s = -1;
std::mutex s_lock;  // two threads opening it at once would leak a socket
// Closed is -1 because 0 is a valid descriptor, so a type added to the four needs its own -1 here.
// Queries of one type must not overlap: they share a stream, and their replies would mix.
int scanlog_s[FWLOGQUERY_N_TYPES] = {-1, -1, -1, -1};

constexpr int kSendAttempts = 10;
constexpr int kRoomWaitMs = 1000;
constexpr long kReplyWaitSec = 300;
// How long one poll lasts at most, so that a wait measured on the system's
// clock notices a clock moved by a test.
constexpr int kPollSliceMs = 100;

// A new socket of `kind` connected to the system path `path`, or -1.
int connect_local(const char* path, int kind) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Resolved before the socket exists, so a failure here leaves no descriptor to close.
  if (vk_root_path_buf(path, a.sun_path, sizeof a.sun_path) != 0) return -1;
  int fd = ::socket(AF_UNIX, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Expects a zeroed field: a null text leaves it untouched, and bytes after the terminator are not
// cleared. A 300-character text in a 256-byte field gives n = 255, with the terminator in the last
// byte.
void copy_text(char* field, size_t field_size, const char* text) {
  if (text == nullptr) return;
  size_t n = strnlen(text, field_size - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

bool is_cluster_module(int modulo) {
  return modulo == FWLOG_MOD_CLUSTER_CTRL || modulo == FWLOG_MOD_CLUSTER_CONF || modulo == FWLOG_MOD_CLUSTER_STATE;
}

// Sends one packet on the non-blocking event socket: waits up to a second
// for room before each attempt, retries a full socket a few times.
int send_event_packet(int sock, const log_pacote& pkt) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    pollfd p{sock, POLLOUT, 0};
    int r = ::poll(&p, 1, kRoomWaitMs);
    // A timeout or an interrupted poll gives up at once. The loop repeats only when poll reported
    // room but the send still found the socket full.
    if (r <= 0 || (p.revents & POLLOUT) == 0) return -1;
    ssize_t n = ::send(sock, &pkt, sizeof pkt, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    ::usleep(100);
  }
  return -1;
}

// Sends under s_lock, so close_log cannot close the descriptor midway; MSG_DONTWAIT keeps the hold
// short. A full socket therefore fails at once instead of being retried as for events.
int send_erase(vku8 what, int from, int to) {
  log_pacote pkt;
  std::memset(&pkt, 0, sizeof pkt);
  pkt.op = LOG_PACOTE_OP_ERASE;
  pkt.id = log_pacote_id(LOG_PACOTE_OP_ERASE);
  pkt.u.del.first_day = from;
  pkt.u.del.last_day = to;
  pkt.u.del.what = what;
  std::lock_guard<std::mutex> g(s_lock);
  if (s < 0) return -1;
  ssize_t n = ::send(s, &pkt, sizeof pkt, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(sizeof pkt) ? 0 : -1;
}

// ---- get_acao's cache of the parameters' action table ----

struct ActionCache {
  // Guards the other three members; key and acoes mean something only while valid is true.
  std::mutex lock;
  bool valid = false;
  VkFileId key;
  vku8 acoes[PARAM_N_ACOES];
};

ActionCache& action_cache() {
  static ActionCache c;
  return c;
}

// Waits for `fd` to be readable within `timeout_ms` on the system's clock:
// 1 readable, 0 time out, -1 ended without data (hang-up or error),
// -2 with errno when the wait failed.
int wait_readable(int fd, long long timeout_ms) {
  // The deadline is fixed once, so interrupted or empty polls do not extend the wait. With 250 ms
  // the polls last about 100, 100 and 50 ms; with 0 the result is a time out without polling.
  const long long deadline = vk_time_ms() + timeout_ms;
  for (;;) {
    long long left = deadline - vk_time_ms();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
    if (r < 0) {
      if (errno == EINTR) continue;  // again, with what is left of the time
      return -2;
    }
    if (r == 0) continue;
    // Tested before the hang-up case, so data that arrived before the peer closed is still read.
    if (p.revents & POLLIN) return 1;
    return -1;
  }
}

bool valid_type(int type) { return type >= 0 && type < FWLOGQUERY_N_TYPES; }

// After a failure the stream may hold part of a reply, which the next query would take for its
// own; closing it forces a new connection. An invalid type is accepted, because close_scanlog
// ignores it.
int fail_query(int type, fwlogquery_ctx* p_ctx, int code) {
  close_scanlog(type);
  if (p_ctx != nullptr) p_ctx->how_many = 0;
  return code;
}

}  // namespace

vki32 fwlogquery_check_word(vki32 how_many) {
  // Unsigned arithmetic makes the multiplications wrap, where signed overflow would be undefined.
  // Each step can be inverted (the multipliers are odd), so two different counts never share a
  // check word.
  vku32 x = static_cast<vku32>(how_many) ^ 0x6C0A91E5u;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return static_cast<vki32>(x);
}

int init_log_r() { return connect_local(FWEVENTD_SOCK_PATH, SOCK_DGRAM | SOCK_NONBLOCK); }

void close_log_r(int sock) {
  if (sock >= 0) ::close(sock);
}

int init_log() {
  std::lock_guard<std::mutex> g(s_lock);
  if (s < 0) s = init_log_r();
  return s;
}

void close_log() {
  std::lock_guard<std::mutex> g(s_lock);
  close_log_r(s);
  s = -1;
}

int envia_novo_ev_r(int sock, char action, char modulo, vki16 pri, vki16 tipo_msg, const char* msg, const char* msg2) {
  log_pacote pkt;
  std::memset(&pkt, 0, sizeof pkt);
  // Tested before the socket, so a passive member gets 0 even when sock is negative, and a caller
  // that retries on negative results does not keep the event.
  if (!is_cluster_module(modulo) && clfwpulse_is_cl_failover_and_slave() == 1) return 0;
  // A closed socket cannot take the event: no point waiting for room on it.
  if (sock < 0) return -1;
  pkt.op = LOG_PACOTE_OP_EVENT;
  pkt.id = log_pacote_id(LOG_PACOTE_OP_EVENT);
  fwloga_reg& r = pkt.u.log;
  r.modulo = static_cast<vki8>(modulo);
  r.tipo = LOG_PACOTE_TIPO_EVENT;
  r.prioridade = pri;
  r.tipo_msg = tipo_msg;
  r.action = static_cast<vku8>(action);
  copy_text(r.u.eve.msg, sizeof r.u.eve.msg, msg);
  copy_text(r.u.eve.msg2, sizeof r.u.eve.msg2, msg2);
  return send_event_packet(sock, pkt);
}

int envia_novo_ev(char action, char modulo, vki16 pri, vki16 tipo_msg, const char* msg, const char* msg2) {
  int sock;
  {
    // Only the descriptor is read under the lock; the send may wait for room, and holding the lock
    // would stall the other users of the socket.
    std::lock_guard<std::mutex> g(s_lock);
    sock = s;
  }
  return envia_novo_ev_r(sock, action, modulo, pri, tipo_msg, msg, msg2);
}

int apaga_log(int from, int to) { return send_erase(FWLOGA_DEL_LOG, from, to); }
int apaga_ev(int from, int to) { return send_erase(FWLOGA_DEL_EVE, from, to); }
int apaga_stat(int from, int to) { return send_erase(FWLOGA_DEL_STAT, from, to); }
int apaga_log6(int from, int to) { return send_erase(FWLOGA_DEL_LOG6, from, to); }

char get_acao(int tipo_msg) {
  if (tipo_msg < 0 || tipo_msg >= PARAM_N_ACOES) return 0;
  const char unreadable = (tipo_msg == 319 || tipo_msg == 320) ? 0 : 1;
  ActionCache& c = action_cache();
  std::lock_guard<std::mutex> g(c.lock);
  // The key is taken before the file is read, so what is cached is never
  // older than its key: a change after the look is seen by the next call.
  const VkFileId key = vk_file_id(FW_PARAM_FILE);
  if (!c.valid || !(c.key == key)) {
    parametro_reg* raw = nullptr;
    if (fw_recebe_par(&raw) != 0 || raw == nullptr) {
      // Dropping the old table makes the next call read the file again, even if the file has not
      // changed by then.
      c.valid = false;
      return unreadable;
    }
    std::memcpy(c.acoes, raw->acoes, sizeof c.acoes);
    std::free(raw);
    c.key = key;
    c.valid = true;
  }
  return static_cast<char>(c.acoes[tipo_msg]);
}

// ---- Log queries ----

int init_scanlog(int type) {
  if (!valid_type(type)) return 1;
  // A connection left open by an earlier query is reused; after a failed open the slot stays -1,
  // so the next call tries again.
  if (scanlog_s[type] >= 0) return 0;
  scanlog_s[type] = connect_local(FWLOGQUERYD_SOCK_PATH, SOCK_STREAM);
  return scanlog_s[type] >= 0 ? 0 : 1;
}

void close_scanlog(int i) {
  if (!valid_type(i)) return;
  if (scanlog_s[i] >= 0) ::close(scanlog_s[i]);
  scanlog_s[i] = -1;
}

int scanlog_start(fwlogquery_ctx* p_ctx, int type) {
  if (p_ctx == nullptr || !valid_type(type)) return -1;
  if (init_scanlog(type) != 0) return fail_query(type, p_ctx, -1);
  auto pkt = std::make_unique<fwlogqueryd_pkt>();
  std::memset(pkt.get(), 0, sizeof *pkt);
  std::memcpy(&pkt->ctx, p_ctx, sizeof pkt->ctx);
  pkt->id = fwlogquery_check_word(p_ctx->how_many);
  const vku8* p = reinterpret_cast<const vku8*>(pkt.get());
  size_t left = sizeof *pkt;
  // A stream may accept only part of the packet, so the loop continues from the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end the
  // process.
  while (left > 0) {
    ssize_t n = ::send(scanlog_s[type], p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_query(type, p_ctx, -1);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return scanlog_s[type];
}

int fwlogquery_parse_reply(const void* buf, size_t len, fwlogquery_ctx* out) {
  // Cleared first and filled only after the checks pass, so a rejected header never leaves its
  // values in *out.
  std::memset(out, 0, sizeof *out);
  VkCursor c(buf, len);
  vki32 id = 0;
  fwlogquery_ctx ctx;
  // The id takes 4 bytes and the padding 4, which puts the context at offset 8, as in
  // fwlogqueryd_pkt.
  if (!c.get_i32(&id) || !c.skip(4) || !c.get(&ctx)) return -2;
  if (id != fwlogquery_check_word(ctx.how_many)) return -2;
  // The count sizes the allocation and the second receive in scanlog_read, so it must be bounded
  // before use.
  if (ctx.how_many < 0 || ctx.how_many > FWLOGQUERY_MAX_RESULTS) return -2;
  std::memcpy(out, &ctx, sizeof ctx);
  return 0;
}

int scanlog_read(fwlogquery_resdata** pp_result, fwlogquery_ctx* p_ctx, int type) {
  if (pp_result != nullptr) *pp_result = nullptr;
  if (pp_result == nullptr || p_ctx == nullptr || !valid_type(type)) return fail_query(type, p_ctx, -1);
  const int sock = scanlog_s[type];
  if (sock < 0) return fail_query(type, p_ctx, -1);
  auto header = std::make_unique<fwlogqueryd_pkt>();
  int rc = full_recv(sock, header.get(), sizeof *header, kReplyWaitSec);
  // The shift by 30 keeps receive codes apart from the codes below: a time out (-1) becomes -31, a
  // closed peer (-2) becomes -32.
  if (rc != 0) return fail_query(type, p_ctx, rc - 30);
  fwlogquery_ctx ctx;
  if (fwlogquery_parse_reply(header.get(), sizeof *header, &ctx) != 0) return fail_query(type, p_ctx, -2);
  std::memcpy(p_ctx, &ctx, sizeof ctx);
  if (ctx.how_many == 0) return 0;
  const size_t n = static_cast<size_t>(ctx.how_many);
  auto* recs = static_cast<fwlogquery_resdata*>(std::calloc(n, sizeof(fwlogquery_resdata)));
  if (recs == nullptr) return fail_query(type, p_ctx, -3);
  // The context was already copied to the caller, so fail_query must set how_many back to 0, or it
  // would announce records that *pp_result does not hold.
  if (full_recv(sock, recs, n * sizeof(fwlogquery_resdata), kReplyWaitSec) != 0) {
    std::free(recs);
    return fail_query(type, p_ctx, -4);
  }
  *pp_result = recs;
  return 0;
}

int scanlog(fwlogquery_ctx* p_ctx, fwlogquery_resdata** pp_result) {
  if (pp_result != nullptr) *pp_result = nullptr;
  if (p_ctx == nullptr || pp_result == nullptr) return -11;
  const int type = p_ctx->type;
  if (!valid_type(type)) {
    p_ctx->how_many = 0;
    return -11;
  }
  int sock = scanlog_start(p_ctx, type);
  if (sock < 0) return -11;
  // Waiting here first separates a daemon that never answers (-12) from a reply that stops
  // partway, which scanlog_read reports with its own codes.
  switch (wait_readable(sock, kReplyWaitSec * 1000)) {
    case 1:
      break;
    case 0:
      return fail_query(type, p_ctx, -12);
    case -1:
      return fail_query(type, p_ctx, -14);
    default:
      return fail_query(type, p_ctx, -33);
  }
  return scanlog_read(pp_result, p_ctx, type);
}

// The timeout restarts for each piece, so the whole call can last longer than timeout_sec. A
// 20032-byte header arriving as 8192 and 11840 bytes takes two rounds, each with its own wait. A
// total of 0 returns 0 without touching the socket.
int full_recv(int sock, void* buf, size_t total, int timeout_sec) {
  vku8* p = static_cast<vku8*>(buf);
  size_t got = 0;
  while (got < total) {
    int w = wait_readable(sock, static_cast<long long>(timeout_sec) * 1000);
    if (w == 0) return -1;
    if (w == -2) return -2000 - errno;
    // A hang-up or error: the receive below reports which.
    ssize_t n = ::recv(sock, p + got, total - got, MSG_DONTWAIT);
    if (n == 0) return -2;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1000 - errno;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}
