// A small single-threaded event loop: poll on a set of registered
// descriptors, one-shot timers run in time order, a callback for each ready
// descriptor.  Callbacks may register and unregister descriptors and arm and
// delete timers, their own included: an entry whose callback runs is only
// marked and freed once the callback has returned.
//
// All state is process-wide (one loop per process); nothing here is to be
// called from another thread.  Time is the system's clock seam (vkclock), so
// tests move it instead of waiting.
#pragma once

#include <sys/time.h>

// (descriptor, data, ready for reading 0/1, ready for writing 0/1); the
// result is ignored.
typedef int (*FwdFdReadyF)(int fd, void* data, int r, int w);
struct FwdTimerEntry;
typedef void (*FwdTimerFunc)(void* data, FwdTimerEntry* timer);

typedef struct FwdWaitingFd_ {
  FwdWaitingFd_* prev;
  FwdWaitingFd_* next;
  FwdFdReadyF dataReady;
  void* data;  // freed by the loop only on an abort with FWD_ABORT_FREE_DATA
  char descr[80];
  int fd;
  int wait_r;
  int wait_w;
  int deleted;    // unregistered from inside its own callback
  int no_delete;  // its callback is running
} FwdWaitingFd;

typedef struct FwdTimerEntry {
  FwdTimerEntry* prev;
  FwdTimerEntry* next;
  FwdTimerFunc expired;
  void* data;
  struct timeval when;  // absolute
  int deleted;
  int no_delete;
  char descr[80];
} FwdTimer;

enum { FWD_MAX_FDS = 8192, FWD_POLL_GROW = 16 };
// What the clean-up after an abort does besides freeing the entries.
enum { FWD_ABORT_CLOSE_FDS = 1, FWD_ABORT_FREE_DATA = 2 };

// The latest time a timer holds, and the shortest wait for which poll is
// still called.
extern const struct timeval fwd_t_never;
extern const struct timeval fwd_t_zero;
// The loop's "now", read right after each poll (and by fwd_init).
extern struct timeval fwd_now;

// Empties the poll array and the index, clears the abort state and reads the
// clock.  Once, before any registration.
void fwd_init();

// Registers `fd` or changes its interest, callback and data (a registered
// descriptor keeps its place in the walk order).  -2 fd outside 0..8191; -1
// no memory; 0.  The description is accepted and not kept.
int fwd_add_waiting_fd(int fd, int wait_r, int wait_w, FwdFdReadyF callback, void* data, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Unregisters (never closes) `fd`: 0, or -1 when it is not registered.
int fwd_del_waiting_fd(int fd);

// Arms `*timer` for `when` (absolute; capped at fwd_t_never): a new timer
// when *timer is null (stored there), else the live timer re-armed in place.
// Equal times run in the order armed.  0, or -1 no memory.
int fwd_add_timer(struct timeval when, FwdTimerFunc callback, void* data, FwdTimer** timer, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Deletes a timer (null is fine); a running one is freed after its callback.
// Always 0.
int fwd_del_timer(FwdTimer* timer);
// fwd_del_timer for every timer whose data is `data`.
void fwd_del_timer_by_data(void* data);

// Reads the clock and runs the due timers, as a pass of the loop does, but
// without waiting or serving descriptors: for programs that drive the
// handlers without the loop (the fuzz targets).
void fwd_run_due_timers();

// Makes the loop clean up and return at its next check.
void fwd_abort(int flags);
// Runs passes until an abort; `post_select` (may be null) once per pass.
void fwd_loop(void (*post_select)());

// Inspection for tests and the daemon: the number of entries in the poll
// array and the events requested for `fd` (-1 when it has no entry).
int fwd_poll_entries();
int fwd_poll_events(int fd);
