/*
 * Asks the allowance daemon to test and consume, list or reset quotas over Unix datagram sockets.
 * Each context has its own bound socket and a queue of requests in sending order; an answer is
 * matched to its request by id, which runs the callback and frees the request, and older requests
 * are finished on the way. A list answer names a file that is read and then removed. The queue and
 * its counters have no lock, so calls on one context must not overlap.
 */
#include "modules/quota/clfwallow.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"

namespace {

constexpr size_t kItemBytes = sizeof(clfwallow_list_item);
constexpr size_t kAnswerMax = 1024;
constexpr int kQueryRoom = 272;
constexpr vku32 kNoAnswer = 1;
// Above this many requests queued without wanting an answer, a test and
// consume asks for one anyway, so that the queue drains.
constexpr int kNonRespLimit = 100;

void unlink_op(clfwallow_ctx ctx, clfwallow_op* op) {
  (op->prev != nullptr ? op->prev->next : ctx->pending_ops.first) = op->next;
  (op->next != nullptr ? op->next->prev : ctx->pending_ops.last) = op->prev;
  ctx->n_pending_ops--;
  if (op->flags & kNoAnswer) ctx->n_non_resp_pending--;
}

// Takes the request out of the queue, gives it its callback and frees it.
void finish_op(clfwallow_ctx ctx, clfwallow_op* op, int status, clfwallow_data* result) {
  // Unlinked before the callback runs, so the callback sees a queue without this request. It must
  // not finish the context, which callers go on using afterwards.
  unlink_op(ctx, op);
  if (op->cli_cb != nullptr) op->cli_cb(op->cli_cb_data, status, result);
  std::free(op);
}

clfwallow_op* new_op(clfwallow_callback cb, void* data) {
  auto* op = static_cast<clfwallow_op*>(std::calloc(1, sizeof(clfwallow_op)));
  if (op == nullptr) return nullptr;
  op->cli_cb = cb;
  op->cli_cb_data = data;
  return op;
}

bool daemon_sent(const sockaddr_un& from, socklen_t len) {
  const std::string daemon = vk_root_path(kAllowdSocket);
  const size_t off = offsetof(sockaddr_un, sun_path);
  // An unnamed sender has no path bytes after the family and is refused.
  if (len <= off) return false;
  const size_t n = strnlen(from.sun_path, len - off);
  return daemon.size() == n && std::memcmp(daemon.data(), from.sun_path, n) == 0;
}

// The list file an answer names, when it is a regular file directly in
// the run directory: its items, and the file removed.  1004 otherwise,
// nothing removed.
int take_list_file(const std::string& name, clfwallow_data* data) {
  // With the slash included, a directory whose name merely starts alike does not match. What
  // follows must be one plain name: list.1 passes, a/b and .. do not.
  const std::string dir = vk_root_path(kAllowRunDir) + "/";
  if (name.compare(0, dir.size(), dir) != 0) return CLFWALLOW_LIST_UNREADABLE;
  const std::string entry = name.substr(dir.size());
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return CLFWALLOW_LIST_UNREADABLE;
  if (clfwallow_read_bin_list_file(name.c_str(), &data->items, &data->n_items) != 0) return CLFWALLOW_LIST_UNREADABLE;
  unlink(name.c_str());
  return 0;
}

}  // namespace

int clfwallow_init(clfwallow_ctx* ctx, int max_pending, int timeout) {
  return clfwallow_init_ex(ctx, max_pending, timeout, 0, nullptr);
}

// Returns the socket's descriptor and sets *ctx only on success. -1 no memory, -3 no socket, -4
// buffer sizes refused, -5 a name too long or not bound. Two contexts of one thread need a
// different prefix or number, or the second unlinks the first one's socket name.
int clfwallow_init_ex(clfwallow_ctx* ctx, int max_pending, int timeout, int number, const char* prefix) {
  *ctx = nullptr;
  auto* c = static_cast<clfwallow_ctx_data*>(std::calloc(1, sizeof(clfwallow_ctx_data)));
  if (c == nullptr) return -1;
  c->s = -1;
  c->max_pending_ops = max_pending;
  c->timeout = timeout;
  if (prefix == nullptr) prefix = "";
  const std::string dir = vk_root_path(kAllowRunDir);
  char path[sizeof(sockaddr_un::sun_path)];
  const int n = std::snprintf(path, sizeof path, "%s/%sclfwallow-socket.%d-%lu%d", dir.c_str(), prefix,
                              static_cast<int>(getpid()), static_cast<unsigned long>(syscall(SYS_gettid)), number);
  if (std::strlen(prefix) > CLFWALLOW_PREFIX_MAX || n < 0 || static_cast<size_t>(n) >= sizeof c->sockname) {
    std::free(c);
    return -5;
  }
  std::memcpy(c->sockname, path, static_cast<size_t>(n) + 1);
  c->s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->s < 0) {
    std::free(c);
    return -3;
  }
  // Room for every request pending at once, and an answer.
  const long room = static_cast<long>(max_pending) * kQueryRoom + 1024;
  // For 100 pending requests room is 100 * 272 + 1024 = 28224 bytes; setsockopt takes an int, so
  // larger values are held to the greatest one.
  const int buf = room > 0x7fffffffL ? 0x7fffffff : static_cast<int>(room);
  if (setsockopt(c->s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0 ||
      setsockopt(c->s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0) {
    close(c->s);
    std::free(c);
    return -4;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, c->sockname, static_cast<size_t>(n) + 1);
  unlink(c->sockname);
  if (bind(c->s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c->s);
    std::free(c);
    return -5;
  }
  *ctx = c;
  return c->s;
}

// Ends the waiting requests with CLFWALLOW_FINISHED, or silently when with_callbacks is 0, then
// frees the context. The socket goes first, so a callback that tries to read gets -5.
void clfwallow_finish(clfwallow_ctx ctx, int with_callbacks) {
  if (ctx == nullptr) return;
  if (ctx->s >= 0) {
    close(ctx->s);
    unlink(ctx->sockname);
    ctx->s = -1;
  }
  while (clfwallow_op* op = ctx->pending_ops.first) {
    if (with_callbacks == 0) op->cli_cb = nullptr;
    finish_op(ctx, op, CLFWALLOW_FINISHED, nullptr);
  }
  std::free(ctx);
}

// Takes over op whatever happens: queued when sent, otherwise given its callback with status 0 and
// no result, then freed, so callers must not touch it afterwards. 2 means the send found no room
// and a later try may work; -101 is another failure.
int clfwallow_commit_std_op(clfwallow_ctx ctx, clfwallow_op* op, fwallowd_query* q) {
  q->magic = FWALLOWD_MAGIC;
  q->id = ++ctx->id;
  std::memset(q->socket, 0, sizeof q->socket);
  std::memcpy(q->socket, ctx->sockname, strnlen(ctx->sockname, sizeof q->socket - 1));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string daemon = vk_root_path(kAllowdSocket);
  ssize_t sent = -1;
  if (daemon.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, daemon.c_str(), daemon.size() + 1);
    sent = sendto(ctx->s, q, sizeof *q, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    errno = ENAMETOOLONG;
  }
  if (sent == static_cast<ssize_t>(sizeof *q)) {
    op->op = q->type;
    op->id = q->id;
    op->next = nullptr;
    // Added at the tail, so the queue stays in sending order, which clfwallow_take_answer relies
    // on.
    op->prev = ctx->pending_ops.last;
    (ctx->pending_ops.last != nullptr ? ctx->pending_ops.last->next : ctx->pending_ops.first) = op;
    ctx->pending_ops.last = op;
    ctx->n_pending_ops++;
    if (op->flags & kNoAnswer) ctx->n_non_resp_pending++;
    return 0;
  }
  const int err = errno;
  if (op->cli_cb != nullptr) op->cli_cb(op->cli_cb_data, 0, nullptr);
  std::free(op);
  return err == EAGAIN || err == ENOBUFS ? 2 : -101;
}

int clfwallow_test_and_consume(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, int timeout, vku32 bytes,
                               vku32 user, clfwallow_service service, vku32 instance, int resp_flags, vku64 quota) {
  // A full queue gives up its oldest request if that one wants no answer, telling its callback
  // status 0 and no result. When the oldest still waits for an answer, 1 is returned and nothing
  // is sent.
  if (ctx->n_pending_ops >= ctx->max_pending_ops) {
    clfwallow_op* head = ctx->pending_ops.first;
    if (head == nullptr || !(head->flags & kNoAnswer)) return 1;
    finish_op(ctx, head, 0, nullptr);
  }
  clfwallow_op* op = new_op(cb, cb_data);
  if (op == nullptr) return -2;
  fwallowd_query q{};
  q.quota = quota;
  q.type = FWALLOWD_TEST_CONSUME;
  q.user = user;
  q.service = static_cast<vku32>(service);
  q.instance = instance;
  q.timeout = timeout;
  q.bytes = bytes;
  // With room for 40 the quarter is 10, so an answer is asked for once 11 such requests wait; with
  // room for 1000 the limit of 100 comes first. One answer then clears them all, as
  // clfwallow_take_answer finishes everything ahead of it.
  const bool many_unanswered =
      ctx->n_non_resp_pending > kNonRespLimit || ctx->n_non_resp_pending > ctx->max_pending_ops / 4;
  if ((resp_flags & 1) != 0 || many_unanswered)
    q.flags |= FWALLOWD_ANSWER_REQUIRED;
  else
    op->flags |= kNoAnswer;
  if ((resp_flags & 2) != 0) q.flags |= FWALLOWD_CALLER_FLAG;
  return clfwallow_commit_std_op(ctx, op, &q);
}

namespace {

// Unlike test and consume, never drops a waiting request to make room. On 1 or -2 the callback is
// not called; a failed send does call it.
int queue_plain(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, int type, vku64 quota, vku32 user,
                vku32 flags) {
  if (ctx->n_pending_ops >= ctx->max_pending_ops) return 1;
  clfwallow_op* op = new_op(cb, cb_data);
  if (op == nullptr) return -2;
  fwallowd_query q{};
  q.quota = quota;
  q.type = type;
  q.user = user;
  q.flags = flags;
  return clfwallow_commit_std_op(ctx, op, &q);
}

}  // namespace

int clfwallow_list(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, vku64 quota, vku32 user) {
  return queue_plain(ctx, cb, cb_data, FWALLOWD_LIST, quota, user, 0);
}

int clfwallow_reset(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, vku64 quota, vku32 user, vku32 what) {
  return queue_plain(ctx, cb, cb_data, FWALLOWD_RESET, quota, user, what & 3);
}

int clfwallow_read(clfwallow_ctx ctx, clfwallow_data* result) {
  if (ctx == nullptr || ctx->s < 0) return -5;
  // Fixed once, so datagrams from other senders do not lengthen the wait. With a timeout of 0 or
  // less the socket is read without waiting.
  const long long deadline = vk_time_ms() + (ctx->timeout > 0 ? ctx->timeout : 0);
  unsigned char buf[kAnswerMax];
  for (;;) {
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(ctx->s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 0) {
      // Only the daemon's answers count: anyone else able to reach the
      // socket could otherwise name a file for the client to read and
      // remove.
      if (!daemon_sent(from, from_len)) continue;
      return clfwallow_take_answer(ctx, buf, static_cast<size_t>(n), result);
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -2;
    if (ctx->timeout <= 0) return -1;
    if (vk_wait_fd(ctx->s, POLLIN, deadline, -1, true) != 1) return -1;
  }
}

int clfwallow_take_answer(clfwallow_ctx ctx, const void* answer, size_t len, clfwallow_data* result) {
  if (len < sizeof(fwallowd_answer)) return -3;
  fwallowd_answer a;
  std::memcpy(&a, answer, sizeof a);
  if (a.magic != FWALLOWD_MAGIC) return CLFWALLOW_BAD_MAGIC;
  if (ctx->pending_ops.first == nullptr) return CLFWALLOW_NOTHING_PENDING;
  clfwallow_op* op = ctx->pending_ops.first;
  // Answers are expected in sending order. With 5, 6 and 7 waiting, answer 7 finishes 5 and 6 with
  // status 0 and no result, then goes on with 7.
  while (op != nullptr && op->id != a.id) {
    finish_op(ctx, op, 0, nullptr);
    op = ctx->pending_ops.first;
  }
  if (op == nullptr) return -4;
  if (op->op != a.type) {
    finish_op(ctx, op, CLFWALLOW_TYPE_MISMATCH, nullptr);
    return CLFWALLOW_TYPE_MISMATCH;
  }
  clfwallow_data local{};
  // With result given, the caller owns its items and releases them with free. Without it they live
  // only until the callback returns, so a callback that needs them longer must copy them.
  clfwallow_data* data = result != nullptr ? result : &local;
  *data = {};
  // Filled before the status check, so a non-zero status carries the remaining amount too.
  if (op->op == FWALLOWD_TEST_CONSUME) data->kbytes_left = a.kbytes_left;
  if (a.status != 0) {
    const int status = a.status;
    finish_op(ctx, op, status, data);
    return status;
  }
  if (op->op == FWALLOWD_LIST && !(op->flags & kNoAnswer)) {
    const size_t with_zero = len - sizeof a;
    if (with_zero < 2) {
      finish_op(ctx, op, CLFWALLOW_BAD_FILE_NAME, nullptr);
      return CLFWALLOW_BAD_FILE_NAME;
    }
    const char* name = static_cast<const char*>(answer) + offsetof(fwallowd_answer, file);
    if (const int rc = take_list_file(std::string(name, strnlen(name, with_zero)), data); rc != 0) {
      finish_op(ctx, op, rc, nullptr);
      return rc;
    }
  }
  finish_op(ctx, op, 0, data);
  if (data == &local) std::free(local.items);
  return 0;
}

// The requests stay queued and their callbacks still run, with null data, so a callback used with
// this must cope with null.
void clfwallow_invalidate_pending_by_data(clfwallow_ctx ctx, void* data) {
  for (clfwallow_op* op = ctx->pending_ops.first; op != nullptr; op = op->next)
    if (op->cli_cb_data == data) op->cli_cb_data = nullptr;
}

int clfwallow_is_empty(clfwallow_ctx ctx) { return ctx->pending_ops.first == nullptr ? 1 : 0; }

// Hands over a malloc'ed array the caller frees; an empty file gives 0 and no array. -1 not
// examined, -2 not a whole number of items, -3 no memory, -4 not opened, not regular or changed
// since, -5 not read to its end.
int clfwallow_read_bin_list_file(const char* path, clfwallow_list_item** items, int* count) {
  *items = nullptr;
  *count = 0;
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  if (st.st_size < 0 || st.st_size % static_cast<off_t>(kItemBytes) != 0) return -2;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from holding up the open
  // before fstat can reject it.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -4;
  struct stat now {};
  // What was examined is what is read: a regular file, of that size.
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != st.st_size ||
      static_cast<unsigned long long>(now.st_size) / kItemBytes > 0x7fffffffULL) {
    close(fd);
    return -4;
  }
  const size_t bytes = static_cast<size_t>(now.st_size);
  if (bytes == 0) {
    close(fd);
    return 0;
  }
  auto* buf = static_cast<clfwallow_list_item*>(std::malloc(bytes));
  if (buf == nullptr) {
    close(fd);
    return -3;
  }
  size_t got = 0;
  while (got < bytes) {
    const ssize_t r = read(fd, reinterpret_cast<char*>(buf) + got, bytes - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != bytes) {
    std::free(buf);
    return -5;
  }
  *items = buf;
  *count = static_cast<int>(bytes / kItemBytes);
  return 0;
}

// A count of 0 or less writes an empty file, which the reader takes as an empty list.
int clfwallow_save_bin_list_file(const char* path, const clfwallow_list_item* items, int count) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const size_t bytes = count > 0 ? static_cast<size_t>(count) * kItemBytes : 0;
  size_t put = 0;
  while (put < bytes) {
    const ssize_t w = write(fd, reinterpret_cast<const char*>(items) + put, bytes - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    put += static_cast<size_t>(w);
  }
  close(fd);
  return put == bytes ? 0 : -2;
}

// The filter picks: a non-zero result has the entry unlinked, and pid is just passed on to it.
void clfwallow_clean(int (*filter)(const char* name, int pid), int pid) {
  // By descriptor: the working directory is the whole process's, and the
  // configuration daemon's other threads rely on theirs.
  const int dfd = open(vk_root_path(kAllowRunDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return;
  }
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (filter(e->d_name, pid) != 0) unlinkat(dfd, e->d_name, 0);
  }
  // Closes dfd as well, which belongs to the stream once fdopendir succeeds.
  closedir(d);
}
