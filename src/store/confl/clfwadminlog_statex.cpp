// The generic-state client of fwstatexd: fire-and-forget operations, the
// cluster data conversation with its retry while the daemon is busy, and
// file replication.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"

namespace {

constexpr int kAnswerWaitSeconds = 1800;
// A daemon that stalls in the middle of an answer is not waited for forever.
constexpr int kRecvWaitMs = kAnswerWaitSeconds * 1000;
constexpr long kBusyPauseMs = 150;
constexpr long kBusyLimitMs = 45000;
constexpr int kFileReplyTimeout = 250;

// A connected stream socket to the conversation socket, served by root.
// The socket, -1 no socket, -2 not reachable (or a stranger listens there).
int connect_conv() {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  std::string path = vk_root_path(FWSTATEXD_CONV_PATH);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ucred cr{};
  socklen_t crl = sizeof cr;
  if (path.size() >= sizeof a.sun_path) {
    ::close(s);
    return -2;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &crl) != 0 || cr.uid != 0) {
    ::close(s);
    return -2;
  }
  return s;
}

// Waits until `s` is readable, at most `seconds` in all.  1 readable, 0 the
// time ran out, -1 the wait failed.
int wait_readable(int s, int seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{s, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

struct ConvResult {
  int code;
  bool busy;
};

// One attempt of the conversation.  On success the data is in *buffer/*len.
ConvResult converse(StatexdConv kind, const void* info, int info_size, void** buffer, int* len) {
  int s = connect_conv();
  if (s == -1) return {-10, false};
  if (s < 0) return {-11, false};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{s};
  GenConvPkt open{kind, info_size};
  if (fwtd_send_timeout(s, &open, sizeof open, 0, 0) != SocketNoError ||
      (info_size > 0 && fwtd_send_timeout(s, info, static_cast<size_t>(info_size), 0, 0) != SocketNoError))
    return {-12, false};
  int w = wait_readable(s, kAnswerWaitSeconds);
  if (w == 0) {
    // Abandoned queries would keep the daemon gathering for nobody.
    confl_warn_fwstatexd();
    return {-14, false};
  }
  RespConvHeader head;
  if (w < 0 || fwtd_recv_timeout(s, &head, sizeof head, kRecvWaitMs, 0) != SocketNoError) return {-14, false};
  int h = confl_parse_conv_head(&head, sizeof head, &head);
  if (h == 1) return {0, true};
  if (h != 0) return {h, false};
  void* data = std::malloc(head.totallen > 0 ? static_cast<size_t>(head.totallen) : 1);
  if (data == nullptr) return {-2, false};
  if (head.totallen > 0) {
    int r = fwtd_recv_timeout(s, data, static_cast<size_t>(head.totallen), kRecvWaitMs, 0);
    if (r != SocketNoError) {
      std::free(data);
      return {r == SocketConnectonLost ? -16 : -15, false};
    }
  }
  *buffer = data;
  *len = head.totallen;
  return {0, false};
}

}  // namespace

int confl_parse_conv_head(const void* buf, size_t n, RespConvHeader* out) {
  RespConvHeader head{};
  VkCursor c(buf, n);
  if (!c.get(&head)) return -14;
  *out = head;
  if (head.status == FWSTATEX_RESP_ERROR_IN_USE) return 1;
  if (head.status != FWSTATEX_RESP_SUCESS) {
    // A status beyond the known ones counts as the generic error, so the
    // code stays inside the documented range.
    vki32 st =
        head.status > FWSTATEX_RESP_SUCESS && head.status <= FWSTATEX_RESP_ERROR ? head.status : FWSTATEX_RESP_ERROR;
    return -20 - st;
  }
  // A length from the peer is checked before anything is allocated.
  if (head.totallen < 0 || head.totallen > FWSTATEX_MAX_TOTALLEN) return -2;
  return 0;
}

int confl_send_conf_to_statexd(const fwstatex_data* data) { return confl_send_conf_to_statexd_within(data, -1); }

int confl_send_conf_to_statexd_within(const fwstatex_data* data, int max_ms) {
  if (data == nullptr || data->len < 0 || data->len > FWSTATEX_MAX_DATA) return -1;
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  std::string path = vk_root_path(FWSTATEXD_ITEXTO_PATH);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    ::close(s);
    return -3;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -3;
  }
  size_t n = static_cast<size_t>(data->len) + offsetof(fwstatex_data, buffer);
  if (max_ms >= 0) {
    // A full queue at the daemon is waited for only that long: a datagram
    // goes out whole or not at all.
    const int r = fwtd_send_timeout(s, data, n, max_ms > 0 ? max_ms : 1, MSG_NOSIGNAL);
    ::close(s);
    return r == SocketNoError ? 0 : -4;
  }
  ssize_t sent = ::send(s, data, n, MSG_NOSIGNAL);
  ::close(s);
  return sent == static_cast<ssize_t>(n) ? 0 : -4;
}

int confl_get_data_from_cluster_ex(StatexdConv kind, void** buffer, int* len, const void* info, int info_size) {
  if (buffer == nullptr || len == nullptr) return -1;
  *buffer = nullptr;
  *len = 0;
  if (kind < 0 || kind > FWSTATEXD_CONV_LAST - 1 || info_size > FWSTATEXD_MAX_INFO) return -1;
  if (info == nullptr || info_size <= 0) info_size = 0;
  for (long spent = 0;;) {
    ConvResult r = converse(kind, info, info_size, buffer, len);
    if (!r.busy) return r.code;
    // Busy with another member's query: ask again a little later.
    vk_pause_ms(kBusyPauseMs);
    spent += kBusyPauseMs;
    if (spent > kBusyLimitMs) return -20 - FWSTATEX_RESP_ERROR_IN_USE;
  }
}

int confl_warn_fwstatexd() {
  int s = connect_conv();
  if (s < 0) return s;
  GenConvPkt cancel{FWSTATEXD_CONV_CANCEL, 0};
  int r = fwtd_send_timeout(s, &cancel, sizeof cancel, 0, 0) == SocketNoError ? 0 : -3;
  ::close(s);
  return r;
}

int confl_send_file_to_cluster(StatexdFile kind, const char* filename, int opt) {
  if (kind < 0 || kind >= FWSTATEXD_FILE_LAST || filename == nullptr || filename[0] == '\0') return -50;
  int s = confl_get_bound_sock(FWSTATEXD_FILE_RESP_PATTERN);
  if (s < 0) return s - 100;
  GenFilePkt pkt;
  std::memset(&pkt, 0, sizeof pkt);
  pkt.pid = static_cast<vki32>(::getpid());
  pkt.opt = opt;
  pkt.file = kind;
  std::strncpy(pkt.filename, filename, sizeof pkt.filename - 1);
  int result = 0;
  if (confl_send_pkt_ex(s, &pkt, sizeof pkt, FWSTATEXD_FILE_PATH) != 0) {
    result = -201;
  } else if ((opt & FWSTATEXD_FILE_NO_WAIT) == 0) {
    int r = confl_get_pkt(s, &pkt, sizeof pkt, kFileReplyTimeout);
    result = r != 0 ? r - 300 : pkt.file;
  }
  confl_close_sock(s, FWSTATEXD_FILE_RESP_PATTERN);
  return result;
}
