/*
 * Runs the thread wrappers against real pthreads: a recursive lock, condition waits with and
 * without a limit, termination of a blocked thread, and the detach state of new threads. Lock owns
 * an initialised mutex, and Waiter adds a condition and a flag that is read and written only under
 * that mutex. Helper threads hand their results back through a future, an atomic or a pipe, so the
 * test thread can check them without racing.
 */
#include "runtime/threads/vkthreads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

namespace {

struct Lock {
  VkLockStruct m;
  Lock() { EXPECT_EQ(VkStdInitCriticalSess(&m), 0); }
  ~Lock() { VkStdDeleteCriticalSess(&m); }
};

// Result of a try-lock from a thread other than the caller.
int try_from_other_thread(VkLockStruct* m) {
  // The owner of a recursive lock always gets it again, so only another thread can tell whether it
  // is held. A successful try is undone at once, which leaves the lock as it was found.
  return std::async(std::launch::async,
                    [m] {
                      int rc = VkTryEnterCriticalSection(m);
                      if (rc == 0) pthread_mutex_unlock(m);
                      return rc;
                    })
      .get();
}

TEST(VkThreads, RecursiveLockIsFreeOnlyAfterAsManyReleases) {
  Lock l;
  ASSERT_EQ(pthread_mutex_lock(&l.m), 0);
  ASSERT_EQ(VkTryEnterCriticalSection(&l.m), 0);  // the owner takes it again
  EXPECT_EQ(try_from_other_thread(&l.m), EBUSY);
  ASSERT_EQ(pthread_mutex_unlock(&l.m), 0);
  EXPECT_EQ(try_from_other_thread(&l.m), EBUSY);
  ASSERT_EQ(pthread_mutex_unlock(&l.m), 0);
  EXPECT_EQ(try_from_other_thread(&l.m), 0);
  VkStdDeleteCriticalSess(nullptr);  // absent lock: nothing
}

// The destructor body runs before the members are destroyed, so the condition goes before the
// mutex its waits used.
struct Waiter {
  Lock l;
  VkConditionVariable c;
  bool flag = false;
  Waiter() { EXPECT_EQ(VkThreadCondInit(&c), 0); }
  ~Waiter() { pthread_cond_destroy(&c); }
};

TEST(VkThreads, UnlimitedWaitReturnsWhenSignalled) {
  Waiter w;
  std::atomic<bool> woke{false};
  auto waiter = std::async(std::launch::async, [&] {
    pthread_mutex_lock(&w.l.m);
    int rc = 0;
    while (!w.flag && rc == 0) rc = VkThreadTimedCondWait(&w.c, &w.l.m, 0);
    pthread_mutex_unlock(&w.l.m);
    woke = true;
    return rc;
  });
  // A limit of 0 must mean no limit: were it taken as zero seconds, the waiter would already have
  // finished with ETIMEDOUT.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(woke);
  pthread_mutex_lock(&w.l.m);
  w.flag = true;
  EXPECT_EQ(VkThreadCondSignal(&w.c), 0);
  pthread_mutex_unlock(&w.l.m);
  EXPECT_EQ(waiter.get(), 0);
}

TEST(VkThreads, TimedWaitTimesOutWithinItsWholeSeconds) {
  Waiter w;
  pthread_mutex_lock(&w.l.m);
  auto start = std::chrono::steady_clock::now();
  int rc = 0;
  while (rc == 0) rc = VkThreadTimedCondWait(&w.c, &w.l.m, 1);  // spurious wake-ups go round
  auto waited = std::chrono::steady_clock::now() - start;
  pthread_mutex_unlock(&w.l.m);
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_LE(waited, std::chrono::milliseconds(1100));
}

struct Blocked {
  int pipefd[2];
  std::atomic<bool> unwound{false};
};

// Blocks in read(), a cancellation point; the guard's destructor shows that
// cancellation unwound the frame.
void* block_in_read(void* arg) {
  auto* b = static_cast<Blocked*>(arg);
  struct Guard {
    Blocked* b;
    ~Guard() { b->unwound = true; }
  } guard{b};
  // Nothing is written to the pipe and its write end stays open, so read() blocks until the
  // cancellation.
  char c;
  while (read(b->pipefd[0], &c, 1) != 0) VkStdTestTermination();
  return nullptr;
}

TEST(VkThreads, TerminateReturnsOnceTheCancelledThreadEnded) {
  Blocked b;
  ASSERT_EQ(pipe(b.pipefd), 0);
  VkThreadHandle t;
  ASSERT_EQ(VkStdCreateJoinableThread(&t, block_in_read, &b), 0);
  VkStdTerminateThread(t);
  // Read without any further wait, so the terminate call itself must have waited for the thread to
  // end. Closing the pipe and leaving the frame that holds `b` rely on that too.
  EXPECT_TRUE(b.unwound);
  close(b.pipefd[0]);
  close(b.pipefd[1]);
}

// Writes the thread's own detach state to the pipe whose write end is `arg`;
// a pipe, so that nothing of the test's frame is touched after the report.
void* report_detach_state(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  pthread_attr_t a;
  int state = -1;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getdetachstate(&a, &state);
    pthread_attr_destroy(&a);
  }
  if (write(fd, &state, sizeof state) != sizeof state) return nullptr;
  return nullptr;
}

// Answers -2 when the pipe, the creation or the read fails; -1 comes from a thread that could not
// query itself. The read is tried only after a successful creation, since with the write end open
// here it would otherwise block forever.
int detach_state_of(int (*create)(VkThreadHandle*, VkThreadEntry, void*), VkThreadHandle* t) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  int state = -2;
  if (create(t, report_detach_state, reinterpret_cast<void*>(static_cast<intptr_t>(fds[1]))) == 0 &&
      read(fds[0], &state, sizeof state) != sizeof state)
    state = -2;
  close(fds[0]);
  close(fds[1]);
  return state;
}

TEST(VkThreads, CreateStartsDetachedOrJoinableThreads) {
  VkThreadHandle t{};
  EXPECT_EQ(detach_state_of(VkStdCreateThread, &t), PTHREAD_CREATE_DETACHED);
  EXPECT_EQ(detach_state_of(VkStdCreateJoinableThread, &t), PTHREAD_CREATE_JOINABLE);
  // Only the second thread is joined: the first was detached, and its handle has been overwritten.
  EXPECT_EQ(pthread_join(t, nullptr), 0);
}

TEST(VkThreads, FailedCreationLeavesTheHandle) {
  VkThreadHandle t = 12345;
  EXPECT_EQ(VkStdCreateThread(&t, nullptr, nullptr), 1);
  EXPECT_EQ(VkStdCreateJoinableThread(&t, nullptr, nullptr), 1);
  EXPECT_EQ(t, VkThreadHandle(12345));
  EXPECT_EQ(VkStdInitAuxThread(), 0);
  EXPECT_EQ(VkStdAuxThreadRemoveWait(t), 0);
}

}  // namespace
