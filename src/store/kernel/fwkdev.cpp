#include "store/kernel/fwkdev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "records/vpn/clfwvlangw.h"
#include "store/kernel/fwbpfdev.h"
#include "store/kernel/fwcarga.h"
#include "store/kernel/fwkdevshm.h"
#include "store/kernel/fwkdevwire.h"

namespace {

// A stand-in that stops answering must not hang a daemon thread for ever.
constexpr int kWaitMs = 30000;

// One lock per descriptor (striped by number): a request and its answer are
// one exchange on the stream, and the 15 workers, the main loop and the
// cluster thread all share the same descriptor.
std::mutex& fd_lock(int fd) {
  static std::mutex locks[64];
  return locks[static_cast<unsigned>(fd) % 64];
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, kWaitMs);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// The stand-in answers within microseconds while it is busy.  Trying the
// socket before sleeping in poll, and for a short while again before
// sleeping, spares the caller a wake-up per request; an idle stand-in costs
// a caller at most this much spinning.
constexpr auto kSpin = std::chrono::microseconds(200);

bool send_all(int fd, const vku8* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_for(fd, POLLOUT)) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads what the socket holds, up to `n` bytes, into `p`: spins for a
// moment when nothing is there yet, then waits.  The bytes read, 0 at the
// end of the stream or on a failure.
size_t recv_some(int fd, vku8* p, size_t n) {
  const auto spin_until = std::chrono::steady_clock::now() + kSpin;
  bool spinning = true;
  for (;;) {
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0 || (errno != EINTR && errno != EAGAIN)) return 0;
    if (errno == EINTR) continue;
    if (spinning && std::chrono::steady_clock::now() < spin_until) continue;
    spinning = false;
    if (!wait_for(fd, POLLIN)) return 0;
  }
}

// One answer: its head, then its body, read with as few calls as the socket
// allows (one request is outstanding per descriptor, so nothing but this
// answer can follow on the stream).
bool recv_answer(int fd, vku32 request, std::vector<vku8>* body) {
  vku8 first[512];
  size_t have = 0;
  while (have < KDEV_HEAD_BYTES) {
    size_t got = recv_some(fd, first + have, sizeof first - have);
    if (got == 0) return false;
    have += got;
  }
  vku32 echoed = 0, body_len = 0;
  if (kdev_parse_head(first, KDEV_MAGIC_ANSWER, &echoed, &body_len) != 0 || echoed != request) return false;
  if (have > KDEV_HEAD_BYTES + body_len) return false;  // more than one answer: the stream is garbled
  body->assign(first + KDEV_HEAD_BYTES, first + have);
  body->resize(body_len);
  for (size_t at = have - KDEV_HEAD_BYTES; at < body_len;) {
    size_t got = recv_some(fd, body->data() + at, body_len - at);
    if (got == 0) return false;
    at += got;
  }
  return true;
}

bool recv_exact(int fd, vku8* p, size_t n) {
  while (n > 0) {
    const size_t got = recv_some(fd, p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// One answer on a descriptor that carries its own requests, where the
// stand-in may send notices (data waits) at any time: notices before the
// answer are skipped, and nothing after the answer is read, so that a notice
// sent after it keeps the descriptor readable for the caller's poll.
bool recv_descriptor_answer(int fd, vku32 request, std::vector<vku8>* body) {
  vku8 head[KDEV_HEAD_BYTES];
  vku32 echoed = 0, body_len = 0;
  do {
    if (!recv_exact(fd, head, sizeof head)) return false;
  } while (kdev_parse_head(head, KDEV_MAGIC_NOTICE, &echoed, &body_len) == 0 && body_len == 0 && echoed == 0);
  if (kdev_parse_head(head, KDEV_MAGIC_ANSWER, &echoed, &body_len) != 0 || echoed != request) return false;
  body->resize(body_len);
  return recv_exact(fd, body->data(), body_len);
}

// Descriptors that fw_kdev_open connected to a stand-in, by number: the
// generation of the open (0: not a stand-in socket) and the socket's path.
// On the device, ioctls of many threads run at once; over one stream they
// would wait for each other, so each thread asks the stand-in on a
// connection of its own, made on its first request and kept while the
// descriptor's generation stays the same.
constexpr int kMarkedFds = 4096;
std::atomic<vku64> g_generation[kMarkedFds];
std::atomic<vku64> g_last_generation{0};
std::mutex g_paths_lock;
std::string g_paths[kMarkedFds];

vku64 generation_of(int fd) {
  return fd >= 0 && fd < kMarkedFds ? g_generation[fd].load(std::memory_order_acquire) : 0;
}

void mark_socket(int fd, const char* path) {
  if (fd < 0 || fd >= kMarkedFds) return;
  if (path == nullptr) {
    g_generation[fd].store(0, std::memory_order_release);
    return;
  }
  std::lock_guard<std::mutex> hold(g_paths_lock);
  g_paths[fd] = path;
  g_generation[fd].store(++g_last_generation, std::memory_order_release);
}

int connect_to(const char* path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(sa.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// This thread's own connections, closed when the thread ends.
struct OwnConnections {
  struct Own {
    int fd;  // the descriptor the caller names
    vku64 generation;
    int conn;  // this thread's connection to its stand-in
  };
  std::vector<Own> list;
  ~OwnConnections() {
    for (const Own& o : list) close(o.conn);
  }
  // The connection for `fd` of generation `gen`, made when missing or made
  // for an earlier open of the same number; -1 when it cannot be made.
  int get(int fd, vku64 gen) {
    for (Own& o : list) {
      if (o.fd != fd) continue;
      if (o.generation == gen) return o.conn;
      close(o.conn);
      o = list.back();
      list.pop_back();
      break;
    }
    std::string path;
    {
      std::lock_guard<std::mutex> hold(g_paths_lock);
      path = g_paths[fd];
    }
    int conn = connect_to(path.c_str());
    if (conn >= 0) list.push_back(Own{fd, gen, conn});
    return conn;
  }
  void drop(int conn) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].conn == conn) {
        close(conn);
        list[i] = list.back();
        list.pop_back();
        return;
      }
  }
};

thread_local OwnConnections t_own;

template <typename T>
T field(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const vku8*>(record) + offset, sizeof v);
  return v;
}

// Adds the reference of the pointer at `offset` when it is set and names bytes.
int add_ref(std::vector<KdevRef>* refs, const void* record, size_t offset, vku32 flags, size_t len) {
  void* ptr = field<void*>(record, offset);
  if (ptr == nullptr || len == 0) return 0;
  if (len > KDEV_MAX_BUF_BYTES) return -1;
  refs->push_back(KdevRef{static_cast<vku32>(offset), flags, ptr, len});
  return 0;
}

// A kernel rule at `base`: its two range arrays and its port array.
int rule_refs(std::vector<KdevRef>* refs, const void* rec, size_t base, size_t range_bytes) {
  const size_t src = base + offsetof(regra, source), dst = base + offsetof(regra, destination);
  const size_t n_src = field<vku16>(rec, src + offsetof(fwsubnet_array4, size));
  const size_t n_dst = field<vku16>(rec, dst + offsetof(fwsubnet_array4, size));
  const size_t n_ports = field<vku16>(rec, base + offsetof(regra, tamanho_array));
  if (add_ref(refs, rec, src, KDEV_BUF_IN, n_src * range_bytes) != 0) return -1;
  if (add_ref(refs, rec, dst, KDEV_BUF_IN, n_dst * range_bytes) != 0) return -1;
  return add_ref(refs, rec, base + offsetof(regra, array_porta), KDEV_BUF_IN, n_ports * sizeof(portas));
}

bool in_range(int t, int lo, int hi) { return t >= lo && t <= hi; }

int include_refs(const fwcarga_inc* rq, std::vector<KdevRef>* refs) {
  const int t = rq->tabela;
  const size_t data = offsetof(fwcarga_inc, data);
  if (in_range(t, 1, 4) || in_range(t, 18, 21) || in_range(t, 45, 48))
    return rule_refs(refs, rq, data + offsetof(regra_envio, r), sizeof(fwsubnet4));
  if (t == 42 || t == 43) {
    const int* plen = rq->data.pscan_ioctl.plen;
    const size_t n = plen != nullptr && *plen > 0 ? static_cast<size_t>(*plen) : 0;
    if (add_ref(refs, rq, data + offsetof(fwscanwatch_ioctl, buffer), KDEV_BUF_IN, n * sizeof(fwsubnet4)) != 0)
      return -1;
    return add_ref(refs, rq, data + offsetof(fwscanwatch_ioctl, plen), KDEV_BUF_IN, sizeof(int));
  }
  if (t == 53)
    return add_ref(refs, rq, data + offsetof(fwcarga_ioctl, buffer), KDEV_BUF_IN,
                   size_t{rq->data.ioctl_data.len} * sizeof(vku32));
  if (t == 39 || t == 44)  // an address pair of the application filter or the IDS
    return add_ref(refs, rq, data + offsetof(fwcarga_bpf_rule, rule), KDEV_BUF_IN, sizeof(fwbpf_rule));
  if (t == 56) return add_ref(refs, rq, data, KDEV_BUF_IN, sizeof(proxy_vlan_gateway));  // the gateway node
  if (t == 57) return add_ref(refs, rq, data, KDEV_BUF_IN, 24);                          // the bypass rule
  return 0;
}

int include6_refs(const fwcarga_inc_ipv6* rq, std::vector<KdevRef>* refs) {
  const vku32 t = rq->tabela;
  if (!in_range(static_cast<int>(t), 63, 66) && !in_range(static_cast<int>(t), 71, 74)) return 0;
  return rule_refs(refs, rq, offsetof(fwcarga_inc_ipv6, data), sizeof(fwsubnet6));
}

int pscan_list_refs(const fwscanwatch_ioctl* rq, std::vector<KdevRef>* refs) {
  const size_t cap = rq->plen != nullptr && *rq->plen > 0 ? static_cast<size_t>(*rq->plen) : 0;
  if (add_ref(refs, rq, offsetof(fwscanwatch_ioctl, plen), KDEV_BUF_IN | KDEV_BUF_OUT, sizeof(int)) != 0) return -1;
  return add_ref(refs, rq, offsetof(fwscanwatch_ioctl, buffer), KDEV_BUF_OUT, cap);
}

int bpf_filter_refs(const fwbpf_program* rq, std::vector<KdevRef>* refs) {
  return add_ref(refs, rq, offsetof(fwbpf_program, bf_insns), KDEV_BUF_IN, size_t{rq->bf_len} * sizeof(fwbpf_insn));
}

int read_refs(const KdevReadRecord* rq, std::vector<KdevRef>* refs) {
  return add_ref(refs, rq, offsetof(KdevReadRecord, buf), KDEV_BUF_OUT, rq->len);
}

int answer_of(int result) {
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return result;
}

// The request as the module copies it in: the record and the buffers its
// pointers reference.  False (EINVAL in `*result`) when a buffer is over the limit.
bool copy_in(unsigned long request, void* arg, KdevRequest* out, std::vector<KdevRef>* refs_out, int* result) {
  KdevRequest& rq = *out;
  std::vector<KdevRef>& refs = *refs_out;
  rq.request = static_cast<vku32>(request);
  const size_t size = kdev_record_size(rq.request);
  if (size != 0 && arg != nullptr) {
    if (kdev_pointer_refs(request, arg, &refs) != 0) {
      *result = -EINVAL;
      return false;
    }
    const vku8* a = static_cast<const vku8*>(arg);
    rq.record.assign(a, a + size);
  } else {
    rq.record.assign(size, 0);
  }
  for (const KdevRef& r : refs) {
    KdevBuf b;
    b.offset = r.offset;
    b.flags = r.flags;
    b.len = static_cast<vku32>(r.len);
    if ((r.flags & KDEV_BUF_IN) != 0) b.bytes.assign(static_cast<vku8*>(r.ptr), static_cast<vku8*>(r.ptr) + r.len);
    rq.bufs.push_back(std::move(b));
  }
  return true;
}

// The answer copied out to the caller's record and buffers: the ioctl
// result, or minus the errno.
int copy_out(const KdevAnswer& an, void* arg, const std::vector<KdevRef>& refs) {
  if (!an.record.empty() && arg != nullptr) std::memcpy(arg, an.record.data(), an.record.size());
  for (const KdevBuf& b : an.bufs)
    for (const KdevRef& r : refs)
      if (r.offset == b.offset && !b.bytes.empty()) std::memcpy(r.ptr, b.bytes.data(), std::min(b.bytes.size(), r.len));
  return an.result < 0 ? -(an.err > 0 && an.err < 4096 ? an.err : EIO) : an.result;
}

// Sends one request and applies its answer; false when the exchange broke.
// `on_descriptor`: the exchange runs on the caller's descriptor itself, where
// the stand-in may also send notices.
bool exchange(int fd, bool on_descriptor, unsigned long request, void* arg, int* result) {
  KdevRequest rq;
  std::vector<KdevRef> refs;
  if (!copy_in(request, arg, &rq, &refs, result)) return true;
  const std::vector<vku8> frame = kdev_build_request(rq);
  if (!send_all(fd, frame.data(), frame.size())) return false;

  std::vector<vku8> body;
  KdevAnswer an;
  const bool answered =
      on_descriptor ? recv_descriptor_answer(fd, rq.request, &body) : recv_answer(fd, rq.request, &body);
  if (!answered || kdev_parse_answer(rq, body.data(), body.size(), &an) != 0) return false;
  *result = copy_out(an, arg, refs);
  return true;
}

// Descriptors open on a stand-in's segment, by number, with its mapping.
std::atomic<KdevShm*> g_segments[kMarkedFds];

KdevShm* segment_of(int fd) {
  return fd >= 0 && fd < kMarkedFds ? g_segments[fd].load(std::memory_order_acquire) : nullptr;
}

// The request run on the segment in this thread, as the module runs it in
// the caller's context.
int segment_ioctl(KdevShm* shm, unsigned long request, void* arg) {
  KdevRequest rq;
  std::vector<KdevRef> refs;
  int result = 0;
  if (copy_in(request, arg, &rq, &refs, &result)) result = copy_out(kdev_shm_handle(shm, rq), arg, refs);
  return answer_of(result);
}

int socket_ioctl(int fd, unsigned long request, void* arg) {
  int result = 0;
  const vku64 gen = generation_of(fd);
  if (const int own = gen != 0 ? t_own.get(fd, gen) : -1; own >= 0) {
    if (!exchange(own, false, request, arg, &result)) {
      t_own.drop(own);  // the next request connects again
      result = -EIO;
    }
    return answer_of(result);
  }
  std::lock_guard<std::mutex> hold(fd_lock(fd));
  if (!exchange(fd, true, request, arg, &result)) {
    shutdown(fd, SHUT_RDWR);
    result = -EIO;
  }
  return answer_of(result);
}

}  // namespace

int kdev_pointer_refs(unsigned long request, const void* record, std::vector<KdevRef>* refs) {
  refs->clear();
  int r = 0;
  if (request == FW_IOC_INCLUI || request == FW_IOC_EXCLUI)
    r = include_refs(static_cast<const fwcarga_inc*>(record), refs);
  else if (request == FW_IOC_INCLUI_IPV6)
    r = include6_refs(static_cast<const fwcarga_inc_ipv6*>(record), refs);
  else if (request == FW_IOC_PSCAN_LIST)
    r = pscan_list_refs(static_cast<const fwscanwatch_ioctl*>(record), refs);
  else if (request == FWBPF_IOC_SETFILTER)
    r = bpf_filter_refs(static_cast<const fwbpf_program*>(record), refs);
  else if (request == KDEV_READ)
    r = read_refs(static_cast<const KdevReadRecord*>(record), refs);
  if (r != 0) {
    refs->clear();
    errno = EINVAL;
  }
  return r;
}

namespace {

// `shared`: the stand-in's requests may travel on each thread's own
// connection, as for a device whose state is the module's, not the file's.
int open_device(const char* path, bool shared) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) {
    int fd = open(path, O_RDWR);
    mark_socket(fd, nullptr);
    if (fd >= 0 && S_ISREG(st.st_mode) && kdev_shm_is_segment(fd)) {
      // A stand-in's segment: mapped once per open, used by every thread.
      KdevShm* shm = fd < kMarkedFds ? kdev_shm_map(fd) : nullptr;
      if (shm == nullptr) {
        const int e = fd < kMarkedFds ? errno : EMFILE;
        close(fd);
        errno = e;
        return -1;
      }
      g_segments[fd].store(shm, std::memory_order_release);
    }
    return fd;
  }
  int fd = connect_to(path);
  if (fd < 0) return -1;
  // Callers decide about close-on-exec themselves, as for the device.
  fcntl(fd, F_SETFD, 0);
  mark_socket(fd, shared ? path : nullptr);
  return fd;
}

}  // namespace

int fw_kdev_open(const char* path) { return open_device(path, true); }

int fw_kdev_open_private(const char* path) { return open_device(path, false); }

ssize_t fw_kdev_read(int fd, void* buf, size_t len) {
  struct stat st;
  // A stand-in's segment is a file, but its bytes are not the device's data.
  if (segment_of(fd) == nullptr && generation_of(fd) == 0) {
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) return read(fd, buf, len);
  }
  KdevReadRecord rq{buf, static_cast<vku32>(std::min<size_t>(len, KDEV_MAX_BUF_BYTES)), 0};
  const int r = fw_kdev_ioctl(fd, KDEV_READ, &rq);
  if (r > static_cast<int>(rq.len)) {  // more than the answer could carry: a garbled stand-in
    errno = EIO;
    return -1;
  }
  return r;
}

void fw_kdev_close(int fd) {
  if (fd < 0) return;
  mark_socket(fd, nullptr);
  if (fd < kMarkedFds) kdev_shm_unmap(g_segments[fd].exchange(nullptr, std::memory_order_acq_rel));
  close(fd);
}

int fw_kdev_ioctl(int fd, unsigned long request, void* arg) {
  if (KdevShm* shm = segment_of(fd); shm != nullptr) return segment_ioctl(shm, request, arg);
  if (generation_of(fd) != 0) return socket_ioctl(fd, request, arg);
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISSOCK(st.st_mode)) return socket_ioctl(fd, request, arg);
  return ioctl(fd, request, arg);
}
