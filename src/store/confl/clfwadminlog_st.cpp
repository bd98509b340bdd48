// The cluster-state client: the dealers file through which fwledgerd finds
// the local dealer of each state number, registration, sending a change,
// receiving one.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"

namespace {

// Far more records than there are state numbers: a larger file is damaged.
constexpr off_t kMaxDealers = 65536;
// How long confl_dealers_find answers -7 for a state number after confl_dealers_hold.
constexpr int kHoldSeconds = 20;
constexpr int kAckTimeout = 30;

// The process-wide copy of the dealers file, for the side that delivers.
std::mutex g_dealers_lock;
ConfLDealers g_dealers;

std::string own_reply_path(pid_t pid) {
  char sys[CONFL_ST_SOCK_LEN];
  std::snprintf(sys, sizeof sys, FWLEDGERD_RESP_PATTERN, static_cast<int>(pid));
  return vk_root_path(sys);
}

// Writes from the start of the file and carries on after a partial write; an error or a write of
// nothing ends it with false.
bool write_all_at(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  off_t at = 0;
  while (n > 0) {
    ssize_t w = ::pwrite(fd, b, n, at);
    if (w <= 0) return false;
    b += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Rewrites the registration of `st_num` in the dealers file.  0 or the codes of confl_open_st.
int register_in_file(vki32 st_num) {
  std::string file = vk_root_path(CONFL_DEALERS_PATH);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -2;
  // The exclusive lock spans reading, changing and writing back, so two processes registering at
  // once cannot lose each other's record.
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -3;
  }
  ConfLStReg* regs = nullptr;
  int n = 0;
  int r = confl_read_st_file(fd, &regs, &n);
  if (r != 0) {
    ::close(fd);
    return r;
  }
  int i = 0;
  while (i < n && regs[i].st != st_num) ++i;
  // A known state number has its record overwritten; a new one gets a record at the end. With an
  // empty file regs is null, and realloc then allocates like malloc.
  if (i == n) {
    ConfLStReg* grown = static_cast<ConfLStReg*>(std::realloc(regs, (n + 1) * sizeof *regs));
    if (grown == nullptr) {
      std::free(regs);
      ::close(fd);
      return -6;
    }
    regs = grown;
    std::memset(&regs[n], 0, sizeof regs[n]);
    ++n;
  }
  ConfLStReg& rec = regs[i];
  // Cleared in full so that no tail of a longer earlier path stays in the file.
  std::memset(rec.sock, 0, sizeof rec.sock);
  // Stored without the root prefix, which confl_get_st_sock adds when it looks the path up.
  std::snprintf(rec.sock, sizeof rec.sock, FWLEDGERD_RESP_PATTERN, static_cast<int>(::getpid()));
  rec.sock_len = static_cast<vki32>(std::strlen(rec.sock));
  rec.st = st_num;
  // The table never gets shorter here, so writing over the old content leaves no stale records
  // behind it. The sync comes before the close, which gives up the lock.
  bool ok = write_all_at(fd, regs, n * sizeof *regs) && ::fsync(fd) == 0;
  std::free(regs);
  ::close(fd);
  return ok ? 0 : -1;
}

}  // namespace

// On success the caller owns the array and frees it; an empty file gives 0 with a null array. The
// callers here hold the file's lock, which keeps the size from fstat valid while reading.
int confl_read_st_file(int f, ConfLStReg** dealers, int* n_dealers) {
  *dealers = nullptr;
  *n_dealers = 0;
  struct stat st;
  if (::fstat(f, &st) != 0) return -4;
  if (st.st_size == 0) return 0;
  // A part of a record, or far too many, means a damaged file: nothing of it is used.
  if (st.st_size % static_cast<off_t>(sizeof(ConfLStReg)) != 0 ||
      st.st_size / static_cast<off_t>(sizeof(ConfLStReg)) > kMaxDealers)
    return -5;
  size_t bytes = static_cast<size_t>(st.st_size);
  ConfLStReg* regs = static_cast<ConfLStReg*>(std::malloc(bytes));
  if (regs == nullptr) return -6;
  size_t got = 0;
  while (got < bytes) {
    ssize_t r = ::pread(f, reinterpret_cast<char*>(regs) + got, bytes - got, static_cast<off_t>(got));
    // End of file before all the bytes arrived means the file shrank after fstat.
    if (r <= 0) {
      std::free(regs);
      return -5;
    }
    got += static_cast<size_t>(r);
  }
  *dealers = regs;
  *n_dealers = static_cast<int>(bytes / sizeof(ConfLStReg));
  return 0;
}

void confl_dealers_free(ConfLDealers* t) {
  std::free(t->regs);
  t->regs = nullptr;
  t->n = 0;
}

// The old table is replaced only once the new one has been read whole, so a failed load leaves it
// in use.
int confl_dealers_load(ConfLDealers* t, const char* file) {
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return -3;
  }
  ConfLStReg* regs = nullptr;
  int n = 0;
  int r = confl_read_st_file(fd, &regs, &n);
  ::close(fd);
  if (r != 0) return r;
  confl_dealers_free(t);
  t->regs = regs;
  t->n = n;
  // Holds live only in memory: whatever the file has in this field is dropped, and a reload lifts
  // the holds set before it.
  for (int i = 0; i < n; ++i) t->regs[i].held_until = 0;
  return 0;
}

// The path points into the table and is valid only until the next load or free. -1 means no usable
// record, -7 a record on hold.
int confl_dealers_find(ConfLDealers* t, vki32 st_num, time_t now, const char** path) {
  *path = nullptr;
  for (int i = 0; i < t->n; ++i) {
    ConfLStReg& r = t->regs[i];
    if (r.st != st_num) continue;
    // A path that is not terminated inside its field, or empty, names no socket.
    if (std::memchr(r.sock, '\0', sizeof r.sock) == nullptr || r.sock[0] == '\0') return -1;
    // Zero means no hold. A hold set at 1000 lasts until 1020: at 1019 the answer is -7, at 1020
    // the hold is cleared and the path returned.
    if (r.held_until != 0) {
      if (now < r.held_until) return -7;
      r.held_until = 0;
    }
    *path = r.sock;
    return 0;
  }
  return -1;
}

void confl_dealers_hold(ConfLDealers* t, vki32 st_num, time_t now) {
  for (int i = 0; i < t->n; ++i)
    if (t->regs[i].st == st_num) t->regs[i].held_until = static_cast<vki32>(now + kHoldSeconds);
}

int confl_get_st_sock(vki32 st_num, sockaddr_un* add, int force_reread, time_t now) {
  std::memset(add, 0, sizeof *add);
  // Held until the path has been copied, since it points into g_dealers and a reload would free
  // it.
  std::lock_guard<std::mutex> g(g_dealers_lock);
  if (force_reread != 0 || g_dealers.n == 0) {
    int r = confl_dealers_load(&g_dealers, vk_root_path(CONFL_DEALERS_PATH).c_str());
    if (r != 0) return r;
  }
  const char* path = nullptr;
  int r = confl_dealers_find(&g_dealers, st_num, now, &path);
  if (r != 0) return r;
  std::string full = vk_root_path(path);
  // A path that fills the whole field is refused too, which leaves room for the terminating zero
  // from the memset above.
  if (full.size() >= sizeof add->sun_path) return -1;
  add->sun_family = AF_UNIX;
  std::memcpy(add->sun_path, full.data(), full.size());
  return 0;
}

void confl_hold_st_sock(vki32 st_num, time_t now) {
  std::lock_guard<std::mutex> g(g_dealers_lock);
  confl_dealers_hold(&g_dealers, st_num, now);
}

// Registers in the file before telling the daemon, so that its reread finds the new record. With s
// of -1 it makes the reply socket itself, otherwise it uses the caller's. Returns the socket, or a
// negative code.
int confl_open_st(vki32 st_num, int s) {
  int r = register_in_file(st_num);
  if (r != 0) return r;
  // fwledgerd reads the dealers file again on SIGUSR2; a daemon that is not
  // running reads it when it starts.
  send_signal(vk_pid_file_path("fwledgerd").c_str(), SIGUSR2);
  bool made = false;
  if (s == -1) {
    std::string path = own_reply_path(::getpid());
    SOCKET fd = -1;
    int c = fwtd_create_dgram_socket(&fd, path.c_str(), nullptr);
    if (c == -1) return -7;
    if (c != 0) return -8;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || confl_enable_creds(fd) != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return -8;
    }
    s = fd;
    made = true;
  }
  HCnfPkt pkt;
  std::memset(&pkt, 0, sizeof pkt);
  pkt.magicNum = HCNF_MAGIC;
  pkt.pid = static_cast<vki32>(::getpid());
  pkt.op = HCNFOP_REGISTER_ST;
  pkt.d.stNum = static_cast<vku32>(st_num);
  if (confl_send_pkt_ex(s, &pkt, sizeof pkt, nullptr) != 0) {
    // Only a socket made here is closed; one passed in stays with the caller.
    if (made) confl_close_st_ex(s, -1);
    return -21;
  }
  return s;
}

// Sends a header, a state record and len bytes of data as one packet, then waits for the answer
// unless the flag in st_num says not to. -21 means the send failed, -3 that the answer was not OK;
// a failed wait gives its own code less 30.
int confl_commit_st_perm(int sock, const void* data, int len, vki32 st_num, vku32 st_id, vki32 st_timeout,
                         vki32 st_cancel_num, vku32 st_cancel_id, pid_t pid) {
  const bool no_wait = (st_num & CONFL_ST_NO_WAIT) != 0;
  // The flag shares the number's bits and must be gone before st_num goes into the packet.
  st_num &= ~CONFL_ST_NO_WAIT;
  if (len < 0 || len > CONFL_ST_MAX_DATA) return -1;
  if (data == nullptr) len = 0;
  vku8 buf[CONFL_ST_MAX_COMMIT] = {};
  HCnfPkt head;
  std::memset(&head, 0, sizeof head);
  head.magicNum = HCNF_MAGIC;
  head.pid = static_cast<vki32>(pid > 0 ? pid : ::getpid());
  head.op = HCNFOP_ST_CHG;
  ConfLStPkt st{};
  st.id = CONFL_ST_PKT_ID;
  st.st = st_num;
  st.st_id = st_id;
  // A timeout is sent only along with a nonzero id.
  st.st_timeout = st_id != 0 ? st_timeout : 0;
  st.st_cancel = st_cancel_num;
  st.st_cancel_id = st_cancel_id;
  st.len = len;
  std::memcpy(buf, &head, sizeof head);
  std::memcpy(buf + sizeof head, &st, sizeof st);
  if (len > 0) std::memcpy(buf + sizeof head + sizeof st, data, static_cast<size_t>(len));
  if (confl_send_pkt_ex(sock, buf, sizeof head + sizeof st + static_cast<size_t>(len), nullptr) != 0) return -21;
  if (no_wait) return 0;
  HCnfPkt ack;
  int r = confl_get_pkt(sock, &ack, sizeof ack, kAckTimeout);
  if (r != 0) return r - 30;
  if (ack.magicNum != HCNF_MAGIC) return -2;
  return ack.op == HCNFOP_OK ? 0 : -3;
}

// Accepts two shapes: a change, whose size must be exactly the record plus its len, or a bare
// acknowledgement. An OK acknowledgement returns 0 with state number 0 and no data. For a change,
// data points into buf and lives no longer than it.
int confl_parse_st(const void* buf, size_t n, vki32* st_num, const void** data, int* data_len) {
  *st_num = 0;
  *data = nullptr;
  *data_len = 0;
  if (n < sizeof(ConfLStPkt)) return -1;
  ConfLStPkt st;
  VkCursor c(buf, n);
  if (!c.get(&st)) return -1;
  // len is checked for range before the cast, where a negative value would turn into a huge size.
  if (st.id == CONFL_ST_PKT_ID && st.len >= 0 && st.len <= CONFL_ST_MAX_DATA &&
      n == sizeof st + static_cast<size_t>(st.len)) {
    *st_num = st.st;
    if (st.len > 0) *data = static_cast<const vku8*>(buf) + sizeof st;
    *data_len = st.len;
    return 0;
  }
  if (n != sizeof(HCnfPkt)) return -2;
  HCnfPkt ack;
  VkCursor a(buf, n);
  if (!a.get(&ack)) return -2;
  if (ack.magicNum != HCNF_MAGIC) return -12;
  if (ack.op != HCNFOP_OK) return -13;
  return 0;
}

// On success with data the caller owns the malloc'd copy and frees it. On failure the outputs stay
// zero and null.
int confl_read_st(int s, vki32* st_num, void** data, int* data_len) {
  *st_num = 0;
  *data = nullptr;
  *data_len = 0;
  vku8 buf[CONFL_ST_MAX_DELIVERY];
  uid_t uid;
  ssize_t n = confl_recv_dgram(s, buf, sizeof buf, 0, &uid);
  if (n < 0) return -1;
  // Only fwledgerd (root) delivers changes: a change from anyone else would
  // let any local user log sessions in.
  if (uid != 0) return -4;
  // Longer than any change: inconsistent whatever its head says.
  if (static_cast<size_t>(n) > sizeof buf) return -2;
  const void* at = nullptr;
  int len = 0;
  vki32 st = 0;
  int r = confl_parse_st(buf, static_cast<size_t>(n), &st, &at, &len);
  if (r != 0) return r;
  if (len > 0) {
    // The parsed data lies in the local buf, so it has to be copied to outlive this call.
    void* copy = std::malloc(static_cast<size_t>(len));
    if (copy == nullptr) return -3;
    std::memcpy(copy, at, static_cast<size_t>(len));
    *data = copy;
  }
  *st_num = st;
  *data_len = len;
  return 0;
}

// A pid of -1 stands for the calling process. The socket path is removed even when s is negative
// and there is nothing to close.
void confl_close_st_ex(int s, pid_t pid) {
  if (s >= 0) ::close(s);
  ::unlink(own_reply_path(pid == -1 ? ::getpid() : pid).c_str());
}
