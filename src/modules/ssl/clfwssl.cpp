/*
 * Stores the SSL settings and the applet settings, exchanges requests with a daemon over a Unix
 * socket, and builds a sorted list of users. The settings travel as packed documents: saves go
 * through the proxy store, while the main document is read straight from its gzip file under a
 * size limit. A daemon request uses one connection, with a header and optional body each way and a
 * bounded wait at each step. The user list is separate from both: it is created, filled in order
 * without duplicates, copied out as an array and then freed, with no locking of its own.
 */
#include "modules/ssl/clfwssl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/common/clfwgzstream.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/libera.h"
#include "records/proxies/ssl_doc.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"

namespace {

constexpr const char* kAppletTitle = "Vekmar Firewall SSL VPN";

using CharBuf = std::unique_ptr<char, decltype(&std::free)>;

// The applet settings used when no file has been saved yet. Clearing the record first also ends
// the title, since the copy stops one byte short of the field.
void applet_defaults(ssl_applet_conf* conf) {
  std::memset(conf, 0, sizeof *conf);
  conf->listen_port = 443;
  conf->neg_tout = 15;
  conf->conn_tout = 180;
  conf->cli_auth_domain = 1;
  std::strncpy(conf->title, kAppletTitle, sizeof conf->title - 1);
}

enum class Recv { done, closed, failed };

// Receives exactly `len` bytes, waiting at most kTlsproxdReplyWaitMs on the
// system's clock for each piece; `*got` says how many came.
Recv recv_all(int fd, void* buf, size_t len, size_t* got) {
  *got = 0;
  auto* p = static_cast<char*>(buf);
  while (*got < len) {
    // Tries to read without blocking and waits only when nothing is there, so data already queued
    // costs no poll.
    const ssize_t n = ::recv(fd, p + *got, len - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Recv::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Recv::failed;
    // The deadline is computed anew on each pass, so it limits the silence between pieces and not
    // the whole transfer. Running out of time counts as a failure, like any result other than 1.
    if (vk_wait_fd(fd, POLLIN, vk_time_ms() + kTlsproxdReplyWaitMs, -1, true) != 1) return Recv::failed;
  }
  return Recv::done;
}

// Closes the connection on every way out of the exchange once the connect has succeeded.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The exchange itself; the caller clears the outputs on failure.
int exchange(vku32 op, vku32 req_size, const void* req, vku32* result, vku32* reply_size, void** reply) {
  const std::string path = vk_root_path(FWTLSPROXD_SOCK_PATH);
  // The connect is bounded too: a daemon whose listen queue is full must not
  // hold its caller.
  const int fd = vk_unix_connect_send(path.c_str(), nullptr, 0, vk_time_ms() + kTlsproxdReplyWaitMs, -1);
  if (fd == VK_UNIX_NO_SOCKET) return -2;
  if (fd < 0) return -3;
  FdCloser closer{fd};
  const tlsproxd_hdr hdr{op, req_size};
  if (fwtd_send_timeout(fd, &hdr, sizeof hdr, kTlsproxdReplyWaitMs, 0) != SocketNoError) return -4;
  if (req_size > 0 && fwtd_send_timeout(fd, req, req_size, kTlsproxdReplyWaitMs, 0) != SocketNoError) return -5;
  tlsproxd_hdr back{};
  size_t got = 0;
  const Recv h = recv_all(fd, &back, sizeof back, &got);
  if (h != Recv::done) {
    // A cut header gives the bytes received minus 7, except that 7 bytes
    // would read as success: that one counts as a failed receive.
    if (got > 0 && got < 7) return static_cast<int>(got) - 7;
    // A close before the first byte gives -7. Seven bytes, or none because the wait ran out or the
    // receive failed, give -8. A header cut after 3 bytes has already returned 3 - 7 = -4 above.
    return h == Recv::closed && got == 0 ? -7 : -8;
  }
  // A non-zero code ends the exchange before the size field is looked at, so a refusal never
  // carries reply data to the caller.
  if (back.code != 0) {
    *result = back.code;
    return 1;
  }
  if (back.size == 0) return 0;
  // The size comes from the other side, so it is limited before it decides an allocation. Too
  // large a reply and a failed allocation share -9.
  if (back.size > kTlsproxdMaxReply) return -9;
  CharBuf data(static_cast<char*>(std::malloc(back.size)), std::free);
  if (!data) return -9;
  // The buffer stays owned here until it is completely filled; a cut reply is freed and the
  // outputs remain untouched.
  const Recv d = recv_all(fd, data.get(), back.size, &got);
  if (d != Recv::done) return d == Recv::closed ? -10 : -11;
  *reply_size = back.size;
  *reply = data.release();
  return 0;
}

}  // namespace

int fw_grava_ssl_empacotado(const char* doc, int size, vku32 lockNum) {
  // A null document is accepted with size 0, in which case nothing is assigned to the payload.
  if (size < 0 || (size > 0 && doc == nullptr)) return -1;
  return proxy_store_save(kSslStore, lockNum, [&](ProxyPayload* p) {
    if (size > 0) p->main.assign(doc, static_cast<size_t>(size));
    return 0;
  });
}

int fw_recebe_ssl_empacotado(char** doc, int* size) {
  if (doc == nullptr || size == nullptr) return -1;
  *doc = nullptr;
  *size = 0;
  char* buf = nullptr;
  size_t len = 0;
  const std::string path = vk_root_path(kSslStore.file);
  switch (clfw_gzstream_load(path.c_str(), kSslMaxContextBytes, &buf, &len)) {
    case CLFWGZS_OK:
      *doc = buf;
      *size = static_cast<int>(len);
      return 0;
    // A missing file is a success with a null document and size 0, so callers must check the
    // pointer and not just the result.
    case CLFWGZS_MISSING:
      return 0;
    case CLFWGZS_OPEN:
      return -2;
    case CLFWGZS_NO_MEMORY:
      return -3;
    default:
      return -4;
  }
}

int fw_recebe_ssl(contexto_ssl** list) {
  if (list == nullptr) return -1;
  *list = nullptr;
  char* doc = nullptr;
  int size = 0;
  const int rc = fw_recebe_ssl_empacotado(&doc, &size);
  if (rc != 0) return rc;
  CharBuf hold(doc, std::free);
  // With no file saved, the reader is given a null text and size 0. The text is freed after
  // unpacking, whatever the result.
  return desempacota_ssl(doc, size, list);
}

int fw_grava_ssl_applet(const ssl_applet_conf* conf, vku32 lockNum) {
  if (conf == nullptr) return -11;
  return proxy_store_save(kSslAppletStore, lockNum, [&](ProxyPayload* p) {
    char* text = nullptr;
    int len = 0;
    // A negative length counts as a packing failure, because it would turn into a huge size in the
    // assign below.
    if (empacota_ssl_applet(&text, &len, conf) != 0 || len < 0) {
      std::free(text);
      return -11;
    }
    CharBuf hold(text, std::free);
    if (len > 0) p->main.assign(text, static_cast<size_t>(len));
    return 0;
  });
}

int fw_recebe_ssl_applet(ssl_applet_conf* conf) {
  if (conf == nullptr) return -1;
  ProxyPayload p;
  int raw = 0;
  const ProxyLoad got = proxy_store_load(kSslAppletStore, &p, &raw);
  if (got == ProxyLoad::missing) {
    applet_defaults(conf);
    return 0;
  }
  // Passes on the store's own code when there is one, and -2 when it is zero, so a failed load
  // cannot look like success.
  if (got != ProxyLoad::ok) return raw != 0 ? raw : -2;
  std::memset(conf, 0, sizeof *conf);
  if (desempacota_ssl_applet(p.main.c_str(), static_cast<int>(p.main.size()), conf) != 0) {
    // A failed unpacking may leave the record partly filled. Its contents are released and then
    // cleared, so the caller is left with no dangling pointers.
    libera_ssl_applet(conf, 0);
    std::memset(conf, 0, sizeof *conf);
    return -11;
  }
  return 0;
}

int fw_tlsproxd_send_requisition(vku32 op, vku32 req_size, const void* req, vku32* result, vku32* reply_size,
                                 void** reply) {
  vku32 code = 0;
  vku32 size = 0;
  void* data = nullptr;
  int rc = -1;
  // A size without a body is refused with -1 before any connection is made.
  if (req_size == 0 || req != nullptr) rc = exchange(op, req_size, req, &code, &size, &data);
  if (rc != 1) code = 0;
  if (result != nullptr) *result = code;
  if (reply_size != nullptr) *reply_size = size;
  // The reply passes to the caller, who frees it; with no place to put it, it is freed here.
  if (reply != nullptr)
    *reply = data;
  else
    std::free(data);
  return rc;
}

// The user list.

struct tlsproxd_user_node {
  fwtlsproxd_user user;
  tlsproxd_user_node* prev;
  tlsproxd_user_node* next;
};

struct tlsproxd_users_ctx {
  tlsproxd_user_node* first;
  tlsproxd_user_node* last;
  int count;
};

namespace {

// Negative when `a` sorts before `b` (the list is descending), 0 for the
// same user.
int order(const fwtlsproxd_user& a, const fwtlsproxd_user& b) {
  // Context decides first, then address, then name, the larger one coming first: context 5 against
  // 3 gives -1.
  if (a.context != b.context) return a.context > b.context ? -1 : 1;
  if (a.cli_addr != b.cli_addr) return a.cli_addr > b.cli_addr ? -1 : 1;
  const int c = std::strncmp(a.name, b.name, sizeof a.name);
  return c > 0 ? -1 : (c < 0 ? 1 : 0);
}

// Leaves the last byte alone, so the target must be zeroed beforehand to end up terminated. A
// longer text is cut and a null one leaves the field empty.
template <size_t N>
void copy_text(char (&to)[N], const char* from) {
  if (from != nullptr) std::strncpy(to, from, N - 1);
}

}  // namespace

tlsproxd_users_ctx* fw_init_tlsproxd_user_array_ctx() {
  return static_cast<tlsproxd_users_ctx*>(std::calloc(1, sizeof(tlsproxd_users_ctx)));
}

int fw_add_tlsproxd_user_to_ctx(tlsproxd_users_ctx* list, const fwtlsproxd_user* user) {
  if (list == nullptr || user == nullptr) return -1;
  return fw_add_tlsproxd_user_to_ctx_ex(list, user->context, user->cli_addr, user->name, user->profile, user->domain,
                                        user->log_time);
}

int fw_add_tlsproxd_user_to_ctx_ex(tlsproxd_users_ctx* list, vku16 context, vku32 cli_addr, const char* name,
                                   const char* profile, const char* domain, long log_time) {
  if (list == nullptr) return -1;
  fwtlsproxd_user u{};
  u.context = context;
  u.cli_addr = cli_addr;
  copy_text(u.name, name);
  copy_text(u.profile, profile);
  copy_text(u.domain, domain);
  u.log_time = log_time;
  tlsproxd_user_node* at = list->first;
  while (at != nullptr) {
    const int c = order(u, at->user);
    // The same context, address and name are already listed: that entry stays as it is, the new
    // profile, domain and log time are dropped, and the result is still 0.
    if (c == 0) return 0;
    // Stops at the first entry that belongs after the new one. Adding context 7 to 9, 5, 3 passes
    // 9 and stops at 5, giving 9, 7, 5, 3.
    if (c < 0) break;
    at = at->next;
  }
  auto* n = static_cast<tlsproxd_user_node*>(std::calloc(1, sizeof(tlsproxd_user_node)));
  if (n == nullptr) return -1;
  n->user = u;
  n->next = at;
  // A null position means the end of the list, so the old last entry comes before the new one; in
  // an empty list that is null too, and the node becomes both first and last.
  n->prev = at != nullptr ? at->prev : list->last;
  (n->prev != nullptr ? n->prev->next : list->first) = n;
  (at != nullptr ? at->prev : list->last) = n;
  list->count++;
  return 0;
}

int fw_get_tlsproxd_user_array_from_ctx(const tlsproxd_users_ctx* list, fwtlsproxd_user** array, int* count) {
  if (array != nullptr) *array = nullptr;
  if (count != nullptr) *count = 0;
  if (list == nullptr || array == nullptr || count == nullptr) return -1;
  // An empty list succeeds with a null array and count 0.
  if (list->count == 0) return 0;
  auto* a = static_cast<fwtlsproxd_user*>(std::calloc(static_cast<size_t>(list->count), sizeof(fwtlsproxd_user)));
  if (a == nullptr) return -1;
  int i = 0;
  // Copies the records in list order and leaves the list intact, so the array outlives it and is
  // freed separately.
  for (const tlsproxd_user_node* n = list->first; n != nullptr; n = n->next) a[i++] = n->user;
  *array = a;
  *count = i;
  return 0;
}

void fw_free_tlsproxd_user_array_ctx(tlsproxd_users_ctx* list) {
  if (list == nullptr) return;
  for (tlsproxd_user_node* n = list->first; n != nullptr;) {
    // The link is read before its node is freed.
    tlsproxd_user_node* next = n->next;
    std::free(n);
    n = next;
  }
  std::free(list);
}
