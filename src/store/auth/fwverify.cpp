/*
 * Talks to the authentication daemon over a local stream socket, in fixed-size records. A request
 * is sent by fwverify_connect_send, and its answer is gathered by fwverify_read_answer and checked
 * by fwverify_parse_answer; fwverify_notice has its own connection loop, bounded in real time. For
 * lists, the answer record just names a file: fw_get_list has the name checked, opens and unlinks
 * the file through open_answer, and hands it over as a stream that fwverify_get_info can read
 * whole.
 */
#include "store/auth/fwverify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "runtime/types/vkcursor.h"

namespace {

// Between two connection attempts of a notice while the listen queue is full.
constexpr int kConnectRetryMs = 5;

// Closes its descriptor on every way out of a scope. Setting fd to -1 hands the descriptor on; a
// copy of the struct would close it twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The whole field is cleared first, so no old bytes travel in the fixed record. A 64-byte field
// takes at most 63 bytes of text.
void fwverify_set_text(char* field, size_t cap, const char* src) {
  std::memset(field, 0, cap);
  if (src == nullptr || cap == 0) return;
  std::memcpy(field, src, strnlen(src, cap - 1));
}

namespace {

// fwverifyd's socket under the sandbox root; false when no local socket
// address can hold the path.
bool verifyd_address(sockaddr_un* a) {
  const std::string path = vk_root_path(FWVERIFYD_SOCK_PATH);
  a->sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused as well: the last byte must stay zero, and that
  // zero comes from the caller's cleared structure.
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int fwverify_connect_send(const proxy_auth_com* req, int seconds, int stop_fd) {
  const std::string path = vk_root_path(FWVERIFYD_SOCK_PATH);
  // The wait becomes an absolute time in milliseconds; the long long factor keeps a large
  // `seconds` from overflowing an int.
  const int s = vk_unix_connect_send(path.c_str(), req, sizeof *req, vk_time_ms() + seconds * 1000LL, stop_fd);
  switch (s) {
    case VK_UNIX_NO_SOCKET:
      return FWVERIFY_ERR_SOCKET;
    case VK_UNIX_STOPPED:
      return FWVERIFY_ERR_STOPPED;
    case VK_UNIX_NOT_SENT:
      return FWVERIFY_ERR_CONNECT;
    default:
      return s;
  }
}

int fwverify_notice(const proxy_auth_com* req, int max_ms) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return FWVERIFY_ERR_SOCKET;
  // Takes the socket over before the address is checked, so each later return closes it.
  Fd guard{s};
  sockaddr_un a{};
  if (!verifyd_address(&a)) return FWVERIFY_ERR_CONNECT;
  // Real time, not the system clock: a test that stops the clock must not
  // turn the bound into a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  // Connecting is tried at least once, even with a bound of 0. The write below has its own bound,
  // so with max_ms 200 a caller can be held for about 400 ms.
  while (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    // A full listen queue answers at once instead of waiting: ask again
    // a little later, until the bound.
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return FWVERIFY_ERR_CONNECT;
    ::poll(nullptr, 0, kConnectRetryMs);
  }
  if (fwtd_send_timeout(s, req, sizeof *req, max_ms > 0 ? max_ms : 1, MSG_NOSIGNAL) != SocketNoError)
    return FWVERIFY_ERR_CONNECT;
  return 0;
}

int fwverify_read_answer(int s, int seconds, bool retry_failed_wait, proxy_auth_com* ans, int stop_fd) {
  std::memset(ans, 0, sizeof *ans);
  // One deadline covers the whole record, so a peer sending a few bytes at a time cannot prolong
  // the wait.
  const long long deadline = vk_time_ms() + seconds * 1000LL;
  vku8 buf[sizeof(proxy_auth_com)];
  size_t got = 0;
  while (got < sizeof buf) {
    const int w = vk_wait_fd(s, POLLIN, deadline, stop_fd, retry_failed_wait);
    // Silence after 2000 bytes is a short answer, not a timeout: the daemon did begin to reply.
    if (w == 0) return got == 0 ? FWVERIFY_ERR_TIMEOUT : FWVERIFY_ERR_SHORT;
    if (w == VK_UNIX_STOPPED) return FWVERIFY_ERR_STOPPED;
    if (w < 0) return FWVERIFY_ERR_WAIT;
    // Asks for no more than the rest of this record, so a following one stays in the socket for
    // the next call, as fw_get_list needs. If nothing is there despite the wakeup, the loop goes
    // back to waiting.
    ssize_t n = ::recv(s, buf + got, sizeof buf - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return FWVERIFY_ERR_SHORT;
    got += static_cast<size_t>(n);
  }
  return fwverify_parse_answer(buf, got, ans);
}

int fwverify_parse_answer(const void* buf, size_t len, proxy_auth_com* ans) {
  std::memset(ans, 0, sizeof *ans);
  VkCursor c(buf, len);
  // The length is compared first because a longer input would otherwise be accepted with its tail
  // ignored.
  if (c.left() != sizeof *ans || !c.get(ans)) return FWVERIFY_ERR_SHORT;
  return 0;
}

// `seconds` applies to connecting and again to the answer, so 30 can take about 60 in all. A
// failed connection leaves `ans` zeroed.
int fwverify_exchange(const proxy_auth_com* req, proxy_auth_com* ans, int seconds) {
  std::memset(ans, 0, sizeof *ans);
  int s = fwverify_connect_send(req, seconds);
  if (s < 0) return s;
  Fd guard{s};
  return fwverify_read_answer(s, seconds, true, ans);
}

int fwverify_send_only(const proxy_auth_com* req) {
  int s = fwverify_connect_send(req, FWVERIFY_WAIT_SECONDS);
  if (s < 0) return s;
  ::close(s);
  return 0;
}

int fwverify_answer_name(const proxy_auth_resp_get* get, char* base, size_t cap) {
  if (cap != 0) base[0] = '\0';
  const char* end = static_cast<const char*>(std::memchr(get->resp_file, '\0', sizeof get->resp_file));
  if (end == nullptr) return -1;
  std::string_view path(get->resp_file, static_cast<size_t>(end - get->resp_file));
  std::string_view dir(FWVERIFYD_ANSWER_DIR);
  // The size test comes first, so that the index is within the path and at least one character
  // follows the slash. The slash test refuses a sibling such as "fwverifyd2/x", which shares the
  // prefix.
  if (path.size() <= dir.size() + 1 || !path.starts_with(dir) || path[dir.size()] != '/') return -1;
  std::string_view name = path.substr(dir.size() + 1);
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos || name.size() >= cap) return -1;
  std::memcpy(base, name.data(), name.size());
  base[name.size()] = '\0';
  return 0;
}

namespace {

// Opens the answer file named by `get` for reading and unlinks it: only a
// regular file owned by root with a single name, and never through a link.
// The descriptor, or -1.
int open_answer(const proxy_auth_resp_get* get) {
  // As large as resp_file itself, so any name taken from that field fits with its terminator.
  char base[sizeof get->resp_file];
  if (fwverify_answer_name(get, base, sizeof base) != 0) return -1;
  // Opening and unlinking both go through this descriptor, so they act in the same directory even
  // if its path is replaced meanwhile.
  int dir = ::open(vk_root_path(FWVERIFYD_ANSWER_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  Fd dguard{dir};
  // Non-blocking, so that a FIFO put in its place cannot hang the caller.
  int fd = ::openat(dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  Fd guard{fd};
  struct stat st;
  // The checks look at the opened descriptor, not the name, so they hold for the very file that
  // will be read. A refused file is not unlinked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) return -1;
  // Clears O_NONBLOCK, which was wanted just for the open; the caller reads the file in the
  // ordinary way.
  if (::fcntl(fd, F_SETFL, 0) != 0) return -1;
  ::unlinkat(dir, base, 0);
  guard.fd = -1;
  return fd;
}

}  // namespace

FILE* fw_get_list(const char* auth_name, int type, long* size, const char* user) {
  if (size != nullptr) *size = 0;
  if (size == nullptr) return nullptr;
  proxy_auth_com req{};
  if (type != 0) {
    req.op = FWVERIFY_OP_LIST;
  } else {
    req.op = FWVERIFY_OP_LIST_USER;
    fwverify_set_text(req.u.req.nome, sizeof req.u.req.nome, user);
  }
  fwverify_set_text(req.u.req.auth, sizeof req.u.req.auth, auth_name);
  // The cache field is 0 for the local user base and 1 for any other authenticator, a null name
  // included.
  req.cache = (auth_name != nullptr && std::strcmp(auth_name, FWVERIFY_LOCAL_BASE) == 0) ? 0 : 1;
  int s = fwverify_connect_send(&req, FWVERIFY_LIST_WAIT_SECONDS);
  if (s < 0) return nullptr;
  Fd guard{s};
  proxy_auth_com ans;
  // A "not ready" record means another will follow on the same connection. Each one starts a new
  // wait of 180 seconds, so the total has no fixed limit.
  do {
    if (fwverify_read_answer(s, FWVERIFY_LIST_WAIT_SECONDS, false, &ans) != 0) return nullptr;
  } while (ans.status == FWVERIFY_ST_NOT_READY);
  if (ans.status != FWVERIFY_ST_OK) return nullptr;
  int fd = open_answer(&ans.u.resp_get);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* f = nullptr;
  // Once fdopen succeeds the stream owns the descriptor; until then a failure has to close it
  // here.
  if (::fstat(fd, &st) != 0 || (f = ::fdopen(fd, "r")) == nullptr) {
    ::close(fd);
    return nullptr;
  }
  *size = static_cast<long>(st.st_size);
  return f;
}

int fwverify_get_info(const char* auth_name, int type, const char* user, char** data, long* size) {
  if (size != nullptr) *size = 0;
  if (data == nullptr) return -1;
  *data = nullptr;
  long n = 0;
  FILE* f = fw_get_list(auth_name, type, &n, user);
  if (f == nullptr) return -1;
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  // An empty list is a success with no buffer, so callers must test `*data` as well as the result.
  if (n == 0) return 0;
  char* buf = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1));
  if (buf == nullptr) return -1;
  // The size was taken when the file was opened; fewer bytes than that count as a failure, not as
  // a shorter list.
  if (std::fread(buf, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
    std::free(buf);
    return -1;
  }
  *data = buf;
  if (size != nullptr) *size = n;
  return 0;
}
