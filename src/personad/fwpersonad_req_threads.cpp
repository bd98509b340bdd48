#include "personad/fwpersonad_req_threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <vector>

#include "personad/fwpersonad_signals.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksetting.h"

// A set of IPv4 addresses in one preallocated open-addressing table (linear
// probing), sized for every request the cap lets be pending at twice that
// many slots, so adding never allocates and probes stay short.  The hash is
// keyed per process: a sender who picks spoofed sources cannot aim them at
// one chain.
struct fwpersonad_pending_addrs {
  std::mutex lock;
  std::vector<vku32> key;
  std::vector<vku8> used;
  vku32 mask = 0;
  int shift = 0;  // keeps the top bits of the product, the well-mixed ones
  vku32 seed = 0;

  explicit fwpersonad_pending_addrs(vku32 max_pending)
      : key(std::bit_ceil(static_cast<size_t>(max_pending) * 2)),
        used(key.size()),
        mask(static_cast<vku32>(key.size() - 1)),
        shift(32 - std::countr_zero(key.size())),
        seed(std::random_device{}()) {}

  vku32 home(vku32 addr) const { return static_cast<vku32>(((addr ^ seed) * 0x9E3779B1u) >> shift) & mask; }

  // False when the address is already there.
  bool add(vku32 addr) {
    std::lock_guard<std::mutex> hold(lock);
    vku32 i = home(addr);
    for (; used[i]; i = (i + 1) & mask)
      if (key[i] == addr) return false;
    key[i] = addr;
    used[i] = 1;
    return true;
  }

  // Takes the address out and moves later members of its probe run back,
  // so that no lookup stops short of them.
  void remove(vku32 addr) {
    std::lock_guard<std::mutex> hold(lock);
    vku32 i = home(addr);
    for (; used[i] && key[i] != addr; i = (i + 1) & mask) {
    }
    if (!used[i]) return;
    for (vku32 j = (i + 1) & mask; used[j]; j = (j + 1) & mask) {
      // The member at j may fill the hole at i unless its home lies
      // cyclically after i and no later than j.
      vku32 h = home(key[j]);
      bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      key[i] = key[j];
      i = j;
    }
    used[i] = 0;
  }
};

namespace {

// What each kind of session request carries, and where.
struct RequestShape {
  size_t len;       // the type's total datagram length
  vku8 multi_type;  // the type byte that asks for a multi-user address; 0: the v2 record's `many` says
  size_t card_at;   // payload offset of the card part; 0: none
  bool sec;         // carries the v2 security information
};
constexpr RequestShape kShapeReq{sizeof(fwpersonad_header) + sizeof(fwpersonad_req), 13, 0, false};
constexpr RequestShape kShapeReqV2{sizeof(fwpersonad_header) + sizeof(fwpersonad_req_v2), 0, 0, true};
constexpr RequestShape kShapeCard{sizeof(fwpersonad_header) + sizeof(fwpersonad_req_card), 14,
                                  offsetof(fwpersonad_req_card, card), false};
constexpr RequestShape kShapeCardV2{sizeof(fwpersonad_header) + sizeof(fwpersonad_req_card_v2), 0,
                                    offsetof(fwpersonad_req_card_v2, card), true};
constexpr int kWorkerNice = -20;

const vku8* payload(const void* datagram) { return static_cast<const vku8*>(datagram) + sizeof(fwpersonad_header); }

// The fields every session request carries: the socket, the sender, the
// header's version and firewall address, and the encrypted request block.
void fill_common(fwpersonad_req_sess* r, int s, const sockaddr_in* from, const void* datagram) {
  const auto* d = static_cast<const vku8*>(datagram);
  std::memset(r, 0, sizeof *r);
  r->s = s;
  r->src_addr = *from;
  r->version = d[0];
  std::memcpy(&r->ip_dst, d + 4, sizeof r->ip_dst);
  std::memcpy(&r->sess, payload(datagram), sizeof r->sess);
}

// The multi-user choice of a version-2 record (host order by now).  Any
// non-zero value asks for a multi-user address, not only those whose low
// byte is set.
vku8 many_of_v2(const void* datagram) {
  vku32 many = 0;
  std::memcpy(&many, payload(datagram) + offsetof(fwpersonad_req_v2, many), sizeof many);
  return many != 0 ? 1 : 0;
}

bool args_ok(fwpersonad_req_queues* q, const sockaddr_in* from, const void* datagram, size_t len, size_t need) {
  return q != nullptr && q->n_req_threads > 0 && from != nullptr && datagram != nullptr && len >= need;
}

void wake(fwpersonad_req_thread_info* info) {
  pthread_mutex_lock(&info->mutex_fila_req_sess);
  info->sleeping = false;
  pthread_cond_signal(&info->cond_fila_req_sess);
  pthread_mutex_unlock(&info->mutex_fila_req_sess);
}

// Wakes `info`'s worker if it sleeps: true if it did.  The worker counts as
// looking from this moment, not from when it runs: the main loop queues a
// whole batch of datagrams in a row, and would otherwise wake one worker per
// datagram before the first woken one got to look.  The woken worker wakes
// the next when it takes a request and others still wait.
bool wake_if_asleep(fwpersonad_req_thread_info* info) {
  pthread_mutex_lock(&info->mutex_fila_req_sess);
  const bool asleep = info->sleeping;
  if (asleep) {
    info->sleeping = false;
    info->counted = true;
    info->queues->n_searching++;
    pthread_cond_signal(&info->cond_fila_req_sess);
  }
  pthread_mutex_unlock(&info->mutex_fila_req_sess);
  return asleep;
}

// Wakes the worker `first` if it sleeps, else another that does, if any.
// With every worker busy no mutex is taken: a worker counts itself as about
// to sleep before it reads the pending count (wait_for_work), so either it
// is counted here or it sees the request.
void wake_a_sleeper(fwpersonad_req_queues* q, fwpersonad_req_thread_info* first) {
  if (q->n_may_sleep.load() == 0) return;
  if (first != nullptr && wake_if_asleep(first)) return;
  for (int w = 0; w < q->n_req_threads; w++)
    if (&q->info[w] != first && wake_if_asleep(&q->info[w])) return;
}

// Holds a ring's lock so that the producer's full test, growth and push, or
// a worker's emptiness test and shrink, act as one.
class RingHold {
 public:
  explicit RingHold(VkRingBuffer* rb) : rb_(rb), ok_(vkringbuffer_lock(rb) == RBE_SUCCESS) {}
  ~RingHold() {
    if (ok_) vkringbuffer_unlock(rb_);
  }
  RingHold(const RingHold&) = delete;
  RingHold& operator=(const RingHold&) = delete;
  bool ok() const { return ok_; }

 private:
  VkRingBuffer* rb_;
  bool ok_;
};

// Queues one built record; the main thread is the only caller.
int queue_request(fwpersonad_req_queues* q, const fwpersonad_req_sess* r) {
  if (q->n_pending.load() >= q->max_pending) {
    q->n_dropped++;
    return RBE_NO_SPACE_OR_DATA;
  }
  in_addr_t source = r->src_addr.sin_addr.s_addr;
  if (!q->pending_addrs->add(source)) {
    q->n_duplicates++;
    return 0;
  }
  fwpersonad_req_thread_info* info = &q->info[q->next_req_thread];
  q->next_req_thread = (q->next_req_thread + 1) % q->n_req_threads;
  int rc = RBE_LOCK_ERROR;
  {
    RingHold hold(info->rb_req_sess);
    if (hold.ok()) {
      if (vkringbuffer_full(info->rb_req_sess) == 1 &&
          vkringbuffer_resize(info->rb_req_sess, info->req_sess_size + FWPERSONAD_RING_STEP) == RBE_SUCCESS)
        info->req_sess_size += FWPERSONAD_RING_STEP;
      rc = vkringbuffer_push(info->rb_req_sess, r);
      // Counted under the ring's lock, under which a worker takes it and
      // counts it off: the count is exactly what the rings hold.
      if (rc == RBE_SUCCESS) q->n_pending++;
    }
  }
  if (rc != RBE_SUCCESS) {
    q->pending_addrs->remove(source);
    q->n_dropped++;
    return rc;
  }
  // A worker that is looking for work takes this request from any ring,
  // so none is woken: under a flood of requests each wake-up cost the main
  // loop more than the request itself.  Read after the count went up: a
  // worker that stops looking reads the count afterwards (see
  // wait_for_work and fwpersonad_thread_req_sess), so either it was seen
  // looking and sees this request, or it was not and this wakes one.
  //
  // Otherwise the ring's worker is woken, or, when it is busy with a
  // request (which may wait seconds for a password check), a worker that
  // sleeps: any worker takes from any ring.
  if (q->n_searching.load() == 0) wake_a_sleeper(q, info);
  return 0;
}

// Builds the queue record of one received datagram and queues it.  Nothing
// is read before the length is known to cover the type.
int queue_datagram(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len,
                   const RequestShape& shape) {
  if (!args_ok(q, from, datagram, len, shape.len)) return RBE_WRONG_ARGS;
  fwpersonad_req_sess r;
  fill_common(&r, s, from, datagram);
  if (shape.multi_type != 0)
    r.many = static_cast<const vku8*>(datagram)[1] == shape.multi_type ? 1 : 0;
  else
    r.many = many_of_v2(datagram);
  if (shape.card_at != 0) {
    r.is_card = 1;
    std::memcpy(&r.card, payload(datagram) + shape.card_at, sizeof r.card);
  }
  if (shape.sec) {
    r.sec = 1;
    std::memcpy(&r.sec_info, payload(datagram) + offsetof(fwpersonad_req_v2, sec), sizeof r.sec_info);
  }
  return queue_request(q, &r);
}

// Copies the oldest request of a ring out and removes it, as one step.
bool take_from(fwpersonad_req_queues* q, VkRingBuffer* rb, fwpersonad_req_sess* out) {
  RingHold hold(rb);
  if (!hold.ok() || vkringbuffer_top(rb, out) != RBE_SUCCESS) return false;
  vkringbuffer_pop(rb);
  // Still under the ring's lock: a client's retry is a repeat exactly while
  // its first request is in a ring.
  q->pending_addrs->remove(out->src_addr.sin_addr.s_addr);
  q->n_pending--;
  return true;
}

// An idle worker gives back the room its ring grew by; only while the ring
// is empty, which the ring's lock keeps true until the resize is done.
void shrink_idle_ring(fwpersonad_req_thread_info* info) {
  RingHold hold(info->rb_req_sess);
  if (!hold.ok() || info->req_sess_size <= FWPERSONAD_RING_STEP) return;
  if (vkringbuffer_empty(info->rb_req_sess) == 1 &&
      vkringbuffer_resize(info->rb_req_sess, FWPERSONAD_RING_STEP) == RBE_SUCCESS)
    info->req_sess_size = FWPERSONAD_RING_STEP;
}

// Sleeps until a signal or the stop, unless a request is pending in any
// ring.  The test and the wait are made under the worker's mutex, under
// which every signal is given, so no wake-up is lost; the worker stops
// counting as looking before it tests, so a request queued meanwhile is
// either seen here or woken for.
void wait_for_work(fwpersonad_req_thread_info* info) {
  fwpersonad_req_queues* q = info->queues;
  pthread_mutex_lock(&info->mutex_fila_req_sess);
  q->n_searching--;
  q->n_may_sleep++;
  if (!q->stop.load() && q->n_pending.load() == 0) {
    info->sleeping = true;
    pthread_cond_wait(&info->cond_fila_req_sess, &info->mutex_fila_req_sess);
    info->sleeping = false;
  }
  q->n_may_sleep--;
  if (!info->counted) q->n_searching++;
  info->counted = false;
  pthread_mutex_unlock(&info->mutex_fila_req_sess);
}

// Every signal the daemon handles goes to the main thread (a worker that took
// one would leave the main loop asleep), and session requests are answered
// before the main loop's work.
void prepare_worker_thread() {
  fwpersonad_block_signals(nullptr);
  // Only a privileged daemon may raise its priority; without the privilege
  // the worker runs at the process's own.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
}

void release_thread_info(fwpersonad_req_thread_info* info) {
  vkringbuffer_destroy(&info->rb_req_sess);
  if (info->cond_ok) pthread_cond_destroy(&info->cond_fila_req_sess);
  if (info->mutex_ok) VkStdDeleteCriticalSess(&info->mutex_fila_req_sess);
  BN_CTX_free(info->bn_ctx);
  info->bn_ctx = nullptr;
  info->cond_ok = info->mutex_ok = false;
  info->req_sess_size = 0;
}

}  // namespace

int fwpersonad_read_n_req_threads() {
  return static_cast<int>(
      vk_setting_number(FWPERSONAD_REQ_THREADS_FILE, FWPERSONAD_MAX_REQ_THREADS, 1, FWPERSONAD_MAX_REQ_THREADS));
}

int init_thread_info(fwpersonad_req_thread_info* info) {
  if (info == nullptr) return -1;
  if (vkringbuffer_init(&info->rb_req_sess, FWPERSONAD_RING_STEP, sizeof(fwpersonad_req_sess)) != RBE_SUCCESS)
    return -1;
  info->mutex_ok = VkStdInitCriticalSess(&info->mutex_fila_req_sess) == 0;
  if (!info->mutex_ok) {
    release_thread_info(info);
    return -2;
  }
  info->cond_ok = VkThreadCondInit(&info->cond_fila_req_sess) == 0;
  if (!info->cond_ok) {
    release_thread_info(info);
    return -3;
  }
  info->req_sess_size = FWPERSONAD_RING_STEP;
  return 0;
}

int fwpersonad_req_queues_init(fwpersonad_req_queues* q, int count, vku32 max_pending) {
  if (q == nullptr || count < 1 || count > FWPERSONAD_MAX_REQ_THREADS || max_pending == 0) return -1;
  q->n_req_threads = 0;
  q->next_req_thread = 0;
  q->max_pending = max_pending;
  q->n_pending = 0;
  q->n_searching = 0;
  q->n_may_sleep = 0;
  q->n_dropped = 0;
  q->n_duplicates = 0;
  q->stop = false;
  q->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->stop_fd < 0) return -1;
  try {
    q->pending_addrs = new fwpersonad_pending_addrs(max_pending);
  } catch (const std::exception&) {
    close(q->stop_fd);
    q->stop_fd = -1;
    return -1;
  }
  for (int w = 0; w < count; w++) {
    fwpersonad_req_thread_info* info = &q->info[w];
    *info = fwpersonad_req_thread_info{};
    if (int rc = init_thread_info(info); rc != 0) {
      destroy_req_threads(q);
      return rc - 10;
    }
    info->queues = q;
    info->index = w;
    q->n_req_threads = w + 1;
  }
  return 0;
}

int init_req_threads(fwpersonad_req_queues* q, int count, fwpersonad_req_handler handler, void* arg,
                     vku32 max_pending) {
  if (handler == nullptr) return -1;
  if (int rc = fwpersonad_req_queues_init(q, count, max_pending); rc != 0) return rc;
  q->handler = handler;
  q->handler_arg = arg;
  // Each worker's scratch context is made here, so that a shortage is
  // reported to the caller instead of ending the process from a worker.
  for (int w = 0; w < count; w++) {
    q->info[w].bn_ctx = BN_CTX_new();
    if (q->info[w].bn_ctx == nullptr) {
      destroy_req_threads(q);
      return -3;
    }
  }
  for (int w = 0; w < count; w++) {
    fwpersonad_req_thread_info* info = &q->info[w];
    if (VkStdCreateJoinableThread(&info->thread, fwpersonad_thread_req_sess, info) != 0) {
      destroy_req_threads(q);
      return -2;
    }
    info->running = true;
    // Named before the daemon serves, so an operator (and a test) can count
    // the workers apart from the other threads.
    pthread_setname_np(info->thread, FWPERSONAD_REQ_THREAD_NAME);
  }
  return 0;
}

void destroy_req_threads(fwpersonad_req_queues* q) {
  if (q == nullptr) return;
  q->stop = true;
  if (q->stop_fd >= 0) {
    const vku64 one = 1;
    [[maybe_unused]] const ssize_t n = write(q->stop_fd, &one, sizeof one);
  }
  for (int w = 0; w < q->n_req_threads; w++)
    if (q->info[w].running) wake(&q->info[w]);
  // A worker must not use a ring after it is released.
  for (int w = 0; w < q->n_req_threads; w++) {
    if (!q->info[w].running) continue;
    pthread_join(q->info[w].thread, nullptr);
    q->info[w].running = false;
  }
  for (int w = 0; w < q->n_req_threads; w++) release_thread_info(&q->info[w]);
  q->n_req_threads = 0;
  delete q->pending_addrs;
  q->pending_addrs = nullptr;
  if (q->stop_fd >= 0) close(q->stop_fd);
  q->stop_fd = -1;
}

int adiciona_fila_req(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len) {
  return queue_datagram(q, s, from, datagram, len, kShapeReq);
}

int adiciona_fila_req_sec(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len) {
  return queue_datagram(q, s, from, datagram, len, kShapeReqV2);
}

int adiciona_fila_cartao(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len) {
  return queue_datagram(q, s, from, datagram, len, kShapeCard);
}

int adiciona_fila_cartao_sec(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram,
                             size_t len) {
  return queue_datagram(q, s, from, datagram, len, kShapeCardV2);
}

int fwpersonad_req_take(fwpersonad_req_queues* q, int own, fwpersonad_req_sess* out) {
  if (q == nullptr || out == nullptr || own < 0 || own >= q->n_req_threads) return -1;
  if (take_from(q, q->info[own].rb_req_sess, out)) return own;
  for (int w = 0; w < q->n_req_threads; w++)
    if (w != own && take_from(q, q->info[w].rb_req_sess, out)) return w;
  return -1;
}

void* fwpersonad_thread_req_sess(void* arg) {
  auto* info = static_cast<fwpersonad_req_thread_info*>(arg);
  fwpersonad_req_queues* q = info->queues;
  prepare_worker_thread();
  fwpersonad_req_sess req;
  q->n_searching++;
  while (!q->stop.load()) {
    if (fwpersonad_req_take(q, info->index, &req) < 0) {
      shrink_idle_ring(info);
      wait_for_work(info);
      continue;
    }
    // The last worker to stop looking while requests wait wakes another:
    // the main loop did not wake anyone for them while this one looked.
    if (q->n_searching.fetch_sub(1) == 1 && q->n_pending.load() > 0) wake_a_sleeper(q, nullptr);
    q->handler(&req, info->bn_ctx, q->handler_arg);
    q->n_searching++;
  }
  q->n_searching--;
  return nullptr;
}

vku32 fwpersonad_req_ring_size(fwpersonad_req_queues* q, int worker) {
  if (q == nullptr || worker < 0 || worker >= q->n_req_threads) return 0;
  RingHold hold(q->info[worker].rb_req_sess);
  return q->info[worker].req_sess_size;
}
