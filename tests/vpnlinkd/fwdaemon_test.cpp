// The event loop over real pipes, with the clock seam frozen so that "now"
// moves only when a test moves it.  A pass is observed through the
// post-select hook, which also ends the loop.
#include "vpnlinkd/fwdaemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/sys/vkclock.h"

namespace {

std::vector<std::string> g_log;
int g_passes;
int g_stop_after;  // abort at the hook of this pass

void hook() {
  g_log.push_back("hook" + std::to_string(++g_passes));
  if (g_passes >= g_stop_after) fwd_abort(0);
}

// Ends the loop at the hook of pass `passes`: descriptors of that pass are
// not served.
void run(int passes) {
  g_stop_after = passes;
  fwd_loop(hook);
}

int ignore_fd(int, void*, int, int) { return 0; }

int stop_fd(int, void* data, int, int) {
  if (g_passes >= *static_cast<int*>(data)) fwd_abort(0);
  return 0;
}

timeval at(long sec_from_now, long usec = 0) {
  timeval t = fwd_now;
  t.tv_sec += sec_from_now;
  t.tv_usec += usec;
  if (t.tv_usec >= 1000000) {
    t.tv_sec++;
    t.tv_usec -= 1000000;
  }
  return t;
}

void log_timer(void* data, FwdTimer*) { g_log.push_back(static_cast<const char*>(data)); }

int log_fd(int fd, void* data, int r, int w) {
  char c;
  if (r) (void)!read(fd, &c, 1);
  g_log.push_back(std::string(static_cast<const char*>(data)) + (r ? "r" : "") + (w ? "w" : ""));
  return 0;
}

class FwdLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    vk_clock_virtual_pauses(true);
    fwd_init();
    g_log.clear();
    g_passes = 0;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    vk_clock_reset();
  }
  // Ends the loop after the descriptors of pass `passes` were served: a
  // descriptor that stays ready, registered after the test's own.
  void run_fds(int passes) {
    stop_at_ = passes;
    ASSERT_EQ(fwd_add_waiting_fd(pipe_fd(true), 1, 0, stop_fd, &stop_at_, "stop"), 0);
    g_stop_after = 1 << 30;
    fwd_loop(hook);
  }
  // A descriptor that stays ready, so that no wait lasts.
  void wake() { ASSERT_EQ(fwd_add_waiting_fd(pipe_fd(true), 1, 0, ignore_fd, nullptr, "wake"), 0); }
  int stop_at_ = 0;
  // A pipe whose read end is registered; `ready` puts a byte in it.
  int pipe_fd(bool ready) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    if (ready) {
      EXPECT_EQ(write(p[1], "x", 1), 1);
    }
    return p[0];
  }
  std::vector<int> fds_;
};

TEST_F(FwdLoop, DescriptorRangeAndUnknownDelete) {
  EXPECT_EQ(fwd_add_waiting_fd(-1, 1, 0, log_fd, nullptr, "x"), -2);
  EXPECT_EQ(fwd_add_waiting_fd(FWD_MAX_FDS, 1, 0, log_fd, nullptr, "x"), -2);
  EXPECT_EQ(fwd_add_waiting_fd(FWD_MAX_FDS - 1, 1, 0, log_fd, nullptr, "x"), 0);
  EXPECT_EQ(fwd_poll_events(FWD_MAX_FDS - 1), POLLIN | POLLRDNORM);
  EXPECT_EQ(fwd_del_waiting_fd(FWD_MAX_FDS - 1), 0);
  EXPECT_EQ(fwd_del_waiting_fd(FWD_MAX_FDS - 1), -1);
  EXPECT_EQ(fwd_del_waiting_fd(FWD_MAX_FDS), -1);
  EXPECT_EQ(fwd_del_waiting_fd(-1), -1);
  EXPECT_EQ(fwd_poll_entries(), 0);
}

// Ready descriptors are served in registration order, whatever their numbers;
// re-registration changes mask, callback and data but not the place.
TEST_F(FwdLoop, RegistrationOrderAndReRegistration) {
  const int a = pipe_fd(true), b = pipe_fd(true), c = pipe_fd(true);
  ASSERT_EQ(fwd_add_waiting_fd(c, 1, 0, log_fd, (void*)"c", "c"), 0);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, (void*)"a", "a"), 0);
  ASSERT_EQ(fwd_add_waiting_fd(b, 1, 0, log_fd, (void*)"b", "b"), 0);
  ASSERT_EQ(fwd_add_waiting_fd(c, 1, 1, log_fd, (void*)"C", "c again"), 0);
  EXPECT_EQ(fwd_poll_events(c), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
  EXPECT_EQ(fwd_poll_entries(), 3);
  run_fds(1);
  // c's read end is not writable, so only its read flag is set.
  EXPECT_EQ(g_log, (std::vector<std::string>{"hook1", "Cr", "ar", "br"}));
}

// Both interests switched off keep an entry without events; unregistering
// removes it and closes the gap, the array staying sorted.
TEST_F(FwdLoop, PollArrayFollowsInterest) {
  std::vector<int> fds;
  for (int i = 0; i < 20; i++) fds.push_back(pipe_fd(false));  // more than one growth step
  for (auto it = fds.rbegin(); it != fds.rend(); ++it)
    ASSERT_EQ(fwd_add_waiting_fd(*it, 1, 0, log_fd, nullptr, "p"), 0);
  EXPECT_EQ(fwd_poll_entries(), 20);
  ASSERT_EQ(fwd_add_waiting_fd(fds[5], 0, 0, log_fd, nullptr, "off"), 0);
  EXPECT_EQ(fwd_poll_events(fds[5]), 0);
  EXPECT_EQ(fwd_poll_entries(), 20);
  ASSERT_EQ(fwd_del_waiting_fd(fds[5]), 0);
  EXPECT_EQ(fwd_poll_events(fds[5]), -1);
  EXPECT_EQ(fwd_poll_entries(), 19);
  for (size_t i = 0; i < fds.size(); i++)
    if (i != 5) {
      EXPECT_EQ(fwd_poll_events(fds[i]), POLLIN | POLLRDNORM) << i;
    }
  run_fds(1);
}

int unregister_self(int fd, void* data, int r, int w) {
  log_fd(fd, data, r, w);
  fwd_del_waiting_fd(fd);
  return 0;
}

TEST_F(FwdLoop, DescriptorUnregisteredByItsCallbackIsFreedAfterIt) {
  const int a = pipe_fd(true), b = pipe_fd(true);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, unregister_self, (void*)"a", "a"), 0);
  ASSERT_EQ(fwd_add_waiting_fd(b, 1, 0, log_fd, (void*)"b", "b"), 0);
  ASSERT_EQ(write(fds_[1], "y", 1), 1);  // a stays readable
  ASSERT_EQ(write(fds_[3], "y", 1), 1);  // so does b
  run_fds(2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"hook1", "ar", "br", "hook2", "br"}));
  // The clean-up leaves the poll array: b and the stopper remain, a is gone.
  EXPECT_EQ(fwd_poll_entries(), 2);
  EXPECT_EQ(fwd_poll_events(a), -1);
}

TEST_F(FwdLoop, TimersRunInTimeOrderAndEqualTimesInArmingOrder) {
  FwdTimer *t1 = nullptr, *t2 = nullptr, *t3 = nullptr, *t4 = nullptr;
  ASSERT_EQ(fwd_add_timer(at(2), log_timer, (void*)"late", &t1, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"first", &t2, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"second", &t3, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(0), log_timer, (void*)"now", &t4, "t"), 0);
  vk_clock_advance(2);
  run(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"now", "first", "second", "late", "hook1"}));
}

TEST_F(FwdLoop, ReArmedTimerMovesOnlyWhenOrderBreaks) {
  FwdTimer *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"a", &a, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"b", &b, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(3), log_timer, (void*)"c", &c, "t"), 0);
  wake();
  FwdTimer* b_was = b;
  // Still between its neighbours: stays behind a although the times are equal.
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"b", &b, "t"), 0);
  EXPECT_EQ(b, b_was);
  // Later than c: moves behind it.
  ASSERT_EQ(fwd_add_timer(at(4), log_timer, (void*)"a", &a, "t"), 0);
  vk_clock_advance(5);
  run(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"b", "c", "a", "hook1"}));
}

TEST_F(FwdLoop, TimerBeyondNeverIsCapped) {
  FwdTimer* t = nullptr;
  ASSERT_EQ(fwd_add_timer(timeval{0x7fffffff, 5}, log_timer, nullptr, &t, "t"), 0);
  EXPECT_EQ(t->when.tv_sec, fwd_t_never.tv_sec);
  EXPECT_EQ(t->when.tv_usec, 0);
  // The far wait must not overflow poll's time-out into "no limit" or an
  // error: with a ready descriptor the pass goes on.
  const int a = pipe_fd(true);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, (void*)"a", "a"), 0);
  run_fds(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"hook1", "ar"}));
}

struct Rearm {
  FwdTimer* timer = nullptr;
  long by_sec = 0;  // re-arm this far from fwd_now (0: not at all)
  int runs = 0;
};

void rearm_timer(void* data, FwdTimer* self) {
  Rearm* r = static_cast<Rearm*>(data);
  r->runs++;
  g_log.push_back("rearm");
  if (r->by_sec != 0) fwd_add_timer(at(r->by_sec), rearm_timer, r, &r->timer, "again");
  (void)self;
}

// A timer re-armed into the future survives; one re-armed for "now" or not
// at all is spent after its callback.
TEST_F(FwdLoop, TimerLifetimeAfterItsCallback) {
  struct Case {
    long by_sec;
    int runs_after_30s;
  } cases[] = {{30, 2}, {0, 1}, {-1, 1}};
  for (const Case& c : cases) {
    SetUp();
    Rearm r;
    r.by_sec = c.by_sec;
    ASSERT_EQ(fwd_add_timer(at(0), rearm_timer, &r, &r.timer, "t"), 0);
    g_stop_after = 1;
    fwd_loop(hook);  // the due timer runs, then the clean-up frees what is left
    EXPECT_EQ(r.runs, 1);
    // Again, now letting 30 seconds pass between the passes.
    SetUp();
    r = Rearm{};
    r.by_sec = c.by_sec;
    ASSERT_EQ(fwd_add_timer(at(0), rearm_timer, &r, &r.timer, "t"), 0);
    // A descriptor that stays ready ends every wait at once: moving the
    // clock does not shorten a wait already begun.
    wake();
    g_stop_after = 2;
    struct Advance {
      static void hook() {
        vk_clock_advance(30);
        ::hook();
      }
    };
    fwd_loop(Advance::hook);
    EXPECT_EQ(r.runs, c.runs_after_30s) << c.by_sec;
  }
}

// A timer that moves itself behind other due timers makes the walk skip them
// (its successor is read after the callback); they run in the next pass,
// which does not wait.
void move_behind(void* data, FwdTimer*) {
  Rearm* r = static_cast<Rearm*>(data);
  g_log.push_back("mover" + std::to_string(++r->runs));
  fwd_add_timer(at(10), move_behind, r, &r->timer, "behind");
}

TEST_F(FwdLoop, TimerMovedBehindDueTimersLeavesThemToTheNextPass) {
  Rearm r;
  FwdTimer* other = nullptr;
  ASSERT_EQ(fwd_add_timer(at(0), move_behind, &r, &r.timer, "m"), 0);
  ASSERT_EQ(fwd_add_timer(at(0), log_timer, (void*)"other", &other, "o"), 0);
  vk_clock_advance(1);
  run(2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"mover1", "hook1", "other", "hook2"}));
}

// The poll wait ends at once on a ready descriptor; a timer that fell due
// meanwhile runs before the descriptor's callback.
TEST_F(FwdLoop, DueTimersRunBeforeDescriptors) {
  FwdTimer* t = nullptr;
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"timer", &t, "t"), 0);
  const int a = pipe_fd(true);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, (void*)"a", "a"), 0);
  vk_clock_advance(1);
  run_fds(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"timer", "hook1", "ar"}));
}

// Waits below 10 microseconds skip poll (no descriptor is served); 10
// microseconds poll with a time-out of 0.
TEST_F(FwdLoop, ShortestWaitThatPolls) {
  struct Case {
    long usec;
    std::vector<std::string> log;
  } cases[] = {{9, {"hook1", "hook2"}}, {10, {"hook1", "ar", "hook2"}}};
  for (const Case& c : cases) {
    SetUp();
    FwdTimer* t = nullptr;
    ASSERT_EQ(fwd_add_timer(at(0, c.usec), log_timer, (void*)"timer", &t, "t"), 0);
    const int a = pipe_fd(true);
    ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, (void*)"a", "a"), 0);
    run(2);
    EXPECT_EQ(g_log, c.log) << c.usec;
  }
}

TEST_F(FwdLoop, DeleteTimersByData) {
  FwdTimer *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"x", &a, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"y", &b, "t"), 0);
  ASSERT_EQ(fwd_add_timer(at(1), log_timer, (void*)"x", &c, "t"), 0);
  fwd_del_timer_by_data((void*)"x");
  wake();
  EXPECT_EQ(fwd_del_timer(nullptr), 0);
  vk_clock_advance(1);
  run(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"y", "hook1"}));
}

// Flag 1 closes the registered descriptors, flag 2 frees the data of timers
// and records (LeakSanitizer sees any left).
TEST_F(FwdLoop, AbortCleanUp) {
  const int a = pipe_fd(false);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, std::malloc(8), "a"), 0);
  FwdTimer* t = nullptr;
  ASSERT_EQ(fwd_add_timer(at(100), log_timer, std::malloc(8), &t, "t"), 0);
  wake();
  fwd_abort(FWD_ABORT_CLOSE_FDS | FWD_ABORT_FREE_DATA);
  fwd_loop(nullptr);
  EXPECT_EQ(fcntl(a, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  fds_.erase(fds_.begin());  // already closed
}

// The clean-up frees the records and forgets them: a descriptor registered
// after an abort gets a new record, not the freed one (AddressSanitizer
// would see that).  The abort stays set until fwd_init, so the next loop
// only serves one pass and cleans up again.
TEST_F(FwdLoop, DescriptorRegisteredAfterAnAbortIsANewRecord) {
  const int a = pipe_fd(true);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, (void*)"a", "a"), 0);
  run_fds(1);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  ASSERT_EQ(fwd_add_waiting_fd(a, 1, 0, log_fd, (void*)"A", "again"), 0);
  fwd_loop(hook);
  EXPECT_EQ(g_log, (std::vector<std::string>{"hook1", "ar", "hook2"}));
}

}  // namespace
