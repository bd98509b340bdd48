/*
 * Runs a single-threaded event loop that calls back when descriptors become ready or timers
 * expire. Each descriptor has an entry in a registration-order list, a slot in an index by number
 * and, while waited on, a record in a sorted poll array. Each round waits no longer than the first
 * timer allows, then runs due timers, the caller's hook and ready descriptors, in that order.
 * Callbacks may add or delete entries, even their own, because deletion of a running entry is put
 * off until it returns. Call fwd_init before registering anything.
 */
#include "vpnlinkd/fwdaemon.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys/vkclock.h"

const struct timeval fwd_t_never = {0x7fffff00, 0};
// wait_ready skips the poll when the first timer is less than these 10 microseconds away.
const struct timeval fwd_t_zero = {0, 10};
// The time as last read, not a live clock: it is refreshed by fwd_init, after each wait and by
// fwd_run_due_timers.
struct timeval fwd_now;

namespace {

struct FdList {
  FwdWaitingFd* first;
  FwdWaitingFd* last;
};
struct TimerList {
  FwdTimer* first;
  FwdTimer* last;
};

FdList fwd_fds;
FwdWaitingFd* fwd_fds_index[FWD_MAX_FDS];
// Kept sorted by descriptor, since find_poll searches by halves. Adding or removing an entry can
// move the others, so a pointer into the array must not be kept across such a call.
pollfd* fwd_poll_fds;
int fwd_n_used_fds;
int fwd_n_total_fds;
TimerList fwd_timers;
int m_abort;
int m_flags;

constexpr short kReadMask = POLLIN | POLLRDNORM;
constexpr short kWriteMask = POLLOUT | POLLWRNORM;
constexpr short kReadyBits = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM | POLLWRNORM;
constexpr short kReadReady = POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM;
constexpr int kRemoveAll = 0xffff;

void read_clock(struct timeval* tv) {
  const long long us = vk_time_us();
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

bool later(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// The entry of `fd` in the sorted poll array, or null.
pollfd* find_poll(int fd) {
  int lo = 0, hi = fwd_n_used_fds - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (fwd_poll_fds[mid].fd == fd) return &fwd_poll_fds[mid];
    if (fwd_poll_fds[mid].fd < fd)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

// Stable merge sort of the poll array by descriptor.
void sort_poll() {
  if (fwd_n_used_fds < 2) return;
  pollfd* tmp = static_cast<pollfd*>(std::malloc(sizeof(pollfd) * fwd_n_used_fds));
  if (tmp == nullptr) abort();
  for (int width = 1; width < fwd_n_used_fds; width *= 2) {
    for (int lo = 0; lo < fwd_n_used_fds; lo += 2 * width) {
      // Both bounds are cut to the array's end. With 5 entries and width 2, the last run starts at
      // 4 and has `mid` and `hi` at 5, so it is just copied.
      const int mid = lo + width < fwd_n_used_fds ? lo + width : fwd_n_used_fds;
      const int hi = lo + 2 * width < fwd_n_used_fds ? lo + 2 * width : fwd_n_used_fds;
      int i = lo, j = mid, k = lo;
      while (i < mid && j < hi)
        tmp[k++] = fwd_poll_fds[j].fd < fwd_poll_fds[i].fd ? fwd_poll_fds[j++] : fwd_poll_fds[i++];
      while (i < mid) tmp[k++] = fwd_poll_fds[i++];
      while (j < hi) tmp[k++] = fwd_poll_fds[j++];
    }
    std::memcpy(fwd_poll_fds, tmp, sizeof(pollfd) * fwd_n_used_fds);
  }
  std::free(tmp);
}

void add_poll_interest(int fd, short events) {
  if (pollfd* p = find_poll(fd)) {
    p->events |= events;
    return;
  }
  if (fwd_n_used_fds == fwd_n_total_fds) {
    void* grown = std::realloc(fwd_poll_fds, sizeof(pollfd) * (fwd_n_total_fds + FWD_POLL_GROW));
    if (grown == nullptr) abort();
    fwd_poll_fds = static_cast<pollfd*>(grown);
    fwd_n_total_fds += FWD_POLL_GROW;
  }
  // The zero `revents` keeps a descriptor added by a callback from being served before the next
  // poll.
  fwd_poll_fds[fwd_n_used_fds++] = pollfd{fd, events, 0};
  sort_poll();
}

void del_poll_interest(int fd, int events) {
  pollfd* p = find_poll(fd);
  if (p == nullptr) return;
  // Clearing single events leaves the entry in the array, even with none left; only kRemoveAll
  // takes it out.
  if (events != kRemoveAll) {
    p->events = static_cast<short>(p->events & ~events);
    return;
  }
  const long at = p - fwd_poll_fds;
  std::memmove(p, p + 1, sizeof(pollfd) * (fwd_n_used_fds - at - 1));
  fwd_n_used_fds--;
}

void unlink_timer(FwdTimer* t) {
  (t->prev ? t->prev->next : fwd_timers.first) = t->next;
  (t->next ? t->next->prev : fwd_timers.last) = t->prev;
  t->prev = t->next = nullptr;
}

// Inserts after the last timer that is not later than `t`, scanning from the
// tail (new timers are usually the latest), so equal times keep arming order.
void insert_timer(FwdTimer* t) {
  // With timers at 5, 7 and 7, a new 7 goes last and a new 6 goes right after the 5.
  FwdTimer* after = fwd_timers.last;
  while (after != nullptr && later(after->when, t->when)) after = after->prev;
  t->prev = after;
  t->next = after ? after->next : fwd_timers.first;
  (t->next ? t->next->prev : fwd_timers.last) = t;
  (after ? after->next : fwd_timers.first) = t;
}

void cleanup() {
  for (FwdTimer* t = fwd_timers.first; t != nullptr;) {
    FwdTimer* next = t->next;
    // With this flag, each data pointer must come from malloc and belong to one entry only, or it
    // would be freed twice.
    if (m_flags & FWD_ABORT_FREE_DATA) std::free(t->data);
    std::free(t);
    t = next;
  }
  fwd_timers = TimerList{nullptr, nullptr};
  for (FwdWaitingFd* w = fwd_fds.first; w != nullptr;) {
    FwdWaitingFd* next = w->next;
    if (m_flags & FWD_ABORT_FREE_DATA) std::free(w->data);
    if (m_flags & FWD_ABORT_CLOSE_FDS) close(w->fd);
    if (w->fd >= 0 && w->fd < FWD_MAX_FDS) fwd_fds_index[w->fd] = nullptr;
    std::free(w);
    w = next;
  }
  fwd_fds = FdList{nullptr, nullptr};
}

// The wait until the first timer, or null without one.
struct timeval* wait_limit(struct timeval* to) {
  if (fwd_timers.first == nullptr) return nullptr;
  to->tv_sec = fwd_timers.first->when.tv_sec - fwd_now.tv_sec;
  to->tv_usec = fwd_timers.first->when.tv_usec - fwd_now.tv_usec;
  // Borrows a second: from 8.900000 to 10.200000 the differences are 2 and -700000, which become 1
  // and 300000.
  if (to->tv_usec < 0) {
    to->tv_sec--;
    to->tv_usec += 1000000;
  }
  return to;
}

// Waits on the poll array: the ready count (0 when the wait was skipped or
// interrupted).
int wait_ready() {
  struct timeval to;
  struct timeval* p_to = wait_limit(&to);
  if (p_to != nullptr && (to.tv_sec < 0 || (to.tv_sec == 0 && to.tv_usec < fwd_t_zero.tv_usec))) return 0;
  int ms = -1;
  if (p_to != nullptr) {
    // A timer far ahead (up to fwd_t_never) does not fit poll's int.
    const long long want = static_cast<long long>(to.tv_sec) * 1000 + to.tv_usec / 1000;
    // A cut wait only ends early; the loop finds no timer due and waits again.
    ms = want > INT_MAX ? INT_MAX : static_cast<int>(want);
  }
  const int n = poll(fwd_poll_fds, static_cast<nfds_t>(fwd_n_used_fds), ms);
  if (n >= 0) return n;
  // A signal counts as nothing ready, so the loop still goes on to the timers and the hook.
  if (errno == EINTR) return 0;
  std::fprintf(stderr, "Erro no poll: %d p_to = %p (p_to = %ld.%06ld)\n", errno, static_cast<void*>(p_to),
               p_to ? static_cast<long>(to.tv_sec) : 0L, p_to ? static_cast<long>(to.tv_usec) : 0L);
  abort();
}

// Runs the due timers; true when an abort was asked for.
bool run_timers() {
  FwdTimer* t = fwd_timers.first;
  while (t != nullptr && !later(t->when, fwd_now)) {
    // While this is set, fwd_del_timer only marks the timer, so `t` stays valid after its
    // callback.
    t->no_delete = 1;
    t->expired(t->data, t);
    t->no_delete = 0;
    // Read after the callback, which may have deleted the following timer or moved this one.
    FwdTimer* next = t->next;
    // A timer its callback did not move into the future is spent.
    if (!t->deleted && !later(t->when, fwd_now)) t->deleted = 1;
    if (t->deleted) {
      // The holder's pointer is not cleared here. It must be set to null before it is passed to
      // fwd_add_timer again, which takes a non-null pointer for a live timer.
      unlink_timer(t);
      std::free(t);
    }
    t = next;
    if (m_abort) return true;
  }
  return false;
}

// Serves the ready descriptors in registration order; true on an abort.
bool run_fds(int ready) {
  FwdWaitingFd* w = fwd_fds.first;
  while (w != nullptr && ready > 0) {
    // A timer or an earlier callback may have removed this descriptor since the poll; it then has
    // no entry and is passed over.
    const pollfd* p = find_poll(w->fd);
    if (p == nullptr || (p->revents & kReadyBits) == 0) {
      w = w->next;
      continue;
    }
    // Errors and hangups count as readable: POLLHUP alone gives a waiting reader `r` = 1 and `wr`
    // = 0.
    const int r = w->wait_r && (p->revents & kReadReady) != 0;
    const int wr = w->wait_w && (p->revents & kWriteMask) != 0;
    w->no_delete = 1;
    w->dataReady(w->fd, w->data, r, wr);
    w->no_delete = 0;
    ready--;
    FwdWaitingFd* next = w->next;
    // Completes a deletion the callback asked for; `no_delete` must already be 0, or the entry
    // would only be marked again.
    if (w->deleted) fwd_del_waiting_fd(w->fd);
    w = next;
    if (m_abort) return true;
  }
  return false;
}

}  // namespace

void fwd_init() {
  std::free(fwd_poll_fds);
  fwd_poll_fds = nullptr;
  fwd_n_used_fds = fwd_n_total_fds = 0;
  std::memset(fwd_fds_index, 0, sizeof(fwd_fds_index));
  m_abort = m_flags = 0;
  read_clock(&fwd_now);
}

int fwd_add_waiting_fd(int fd, int wait_r, int wait_w, FwdFdReadyF callback, void* data, const char*, ...) {
  if (fd < 0 || fd >= FWD_MAX_FDS) return -2;
  FwdWaitingFd* w = fwd_fds_index[fd];
  if (w == nullptr) {
    w = static_cast<FwdWaitingFd*>(std::calloc(1, sizeof(FwdWaitingFd)));
    if (w == nullptr) return -1;
    w->prev = fwd_fds.last;
    (fwd_fds.last ? fwd_fds.last->next : fwd_fds.first) = w;
    fwd_fds.last = w;
    fwd_fds_index[fd] = w;
  }
  // Only changes from the previous flags touch the poll array. A repeated call for a descriptor
  // updates its entry in place and keeps its turn in the list.
  if (wait_r && !w->wait_r) add_poll_interest(fd, kReadMask);
  if (!wait_r && w->wait_r) del_poll_interest(fd, kReadMask);
  if (wait_w && !w->wait_w) add_poll_interest(fd, kWriteMask);
  if (!wait_w && w->wait_w) del_poll_interest(fd, kWriteMask);
  w->wait_r = wait_r ? 1 : 0;
  w->wait_w = wait_w ? 1 : 0;
  w->deleted = 0;
  w->fd = fd;
  w->data = data;
  w->dataReady = callback;
  return 0;
}

int fwd_del_waiting_fd(int fd) {
  if (fd < 0 || fd >= FWD_MAX_FDS || fwd_fds_index[fd] == nullptr) return -1;
  FwdWaitingFd* w = fwd_fds_index[fd];
  del_poll_interest(fd, kRemoveAll);
  w->wait_r = w->wait_w = 0;
  // The entry is in its own callback. Its poll interest is already gone and run_fds frees it
  // afterwards, unless the callback registers the descriptor again, which clears `deleted`.
  if (w->no_delete) {
    w->deleted = 1;
    return 0;
  }
  (w->prev ? w->prev->next : fwd_fds.first) = w->next;
  (w->next ? w->next->prev : fwd_fds.last) = w->prev;
  fwd_fds_index[fd] = nullptr;
  std::free(w);
  return 0;
}

int fwd_add_timer(struct timeval when, FwdTimerFunc callback, void* data, FwdTimer** timer, const char*, ...) {
  if (later(when, fwd_t_never)) when = fwd_t_never;
  FwdTimer* t = *timer;
  if (t == nullptr) {
    t = static_cast<FwdTimer*>(std::calloc(1, sizeof(FwdTimer)));
    if (t == nullptr) return -1;
    t->when = when;
    insert_timer(t);
    *timer = t;
  } else if ((t->prev && later(t->prev->when, when)) || (t->next && later(when, t->next->when))) {
    // Relinked only when the new time breaks the order: between neighbours at 5 and 9, a move to 8
    // stays in place and a move to 10 does not.
    unlink_timer(t);
    t->when = when;
    insert_timer(t);
  }
  t->expired = callback;
  t->when = when;
  t->data = data;
  t->deleted = 0;
  return 0;
}

int fwd_del_timer(FwdTimer* timer) {
  if (timer == nullptr) return 0;
  if (timer->no_delete) {
    timer->deleted = 1;
    return 0;
  }
  unlink_timer(timer);
  std::free(timer);
  return 0;
}

void fwd_del_timer_by_data(void* data) {
  for (FwdTimer* t = fwd_timers.first; t != nullptr;) {
    // Taken first, because fwd_del_timer may free `t`.
    FwdTimer* next = t->next;
    if (t->data == data) fwd_del_timer(t);
    t = next;
  }
}

void fwd_run_due_timers() {
  read_clock(&fwd_now);
  (void)run_timers();
}

void fwd_abort(int flags) {
  // Only recorded here: the loop stops once the running callback or hook returns, and cleanup then
  // applies the flags.
  m_abort = 1;
  m_flags = flags;
}

void fwd_loop(void (*post_select)()) {
  for (;;) {
    const int ready = wait_ready();
    read_clock(&fwd_now);
    if (run_timers()) break;
    if (post_select != nullptr) post_select();
    if (m_abort) break;
    // Without a fresh result from poll, the `revents` left from an earlier round must not be
    // served.
    if (ready < 1) continue;
    if (run_fds(ready)) break;
  }
  cleanup();
}

int fwd_poll_entries() { return fwd_n_used_fds; }

int fwd_poll_events(int fd) {
  const pollfd* p = find_poll(fd);
  return p ? p->events : -1;
}
