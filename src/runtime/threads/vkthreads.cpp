/*
 * Wraps POSIX threads, mutexes and condition variables in functions that mostly return a status
 * code. Thread creation reduces failures to 1, while the lock and condition functions hand back
 * the POSIX error number. Attribute objects live in small guards, so early returns need no cleanup
 * of their own.
 */
#include "runtime/threads/vkthreads.h"

#include <ctime>

namespace {

// Destroys a thread attribute object on every way out of a creation.
struct ThreadAttr {
  pthread_attr_t attr;
  bool ok;
  ThreadAttr() : ok(pthread_attr_init(&attr) == 0) {}
  ~ThreadAttr() {
    if (ok) pthread_attr_destroy(&attr);
  }
};

// Keeps the error number rather than a flag, because VkStdInitCriticalSess returns it to its
// caller.
struct MutexAttr {
  pthread_mutexattr_t attr;
  int rc;
  MutexAttr() : rc(pthread_mutexattr_init(&attr)) {}
  ~MutexAttr() {
    if (rc == 0) pthread_mutexattr_destroy(&attr);
  }
};

}  // namespace

int VkStdCreateThread(VkThreadHandle* handle, VkThreadEntry entry, void* arg) {
  if (handle == nullptr || entry == nullptr) return 1;
  ThreadAttr a;
  if (!a.ok || pthread_attr_setdetachstate(&a.attr, PTHREAD_CREATE_DETACHED) != 0) return 1;
  pthread_t t;
  // The new thread may run before *handle is stored, so it must not rely on reading its own handle
  // there. Being detached, it must not be passed to VkStdTerminateThread, which joins.
  if (pthread_create(&t, &a.attr, entry, arg) != 0) return 1;
  *handle = t;
  return 0;
}

int VkStdCreateJoinableThread(VkThreadHandle* handle, VkThreadEntry entry, void* arg) {
  if (handle == nullptr || entry == nullptr) return 1;
  pthread_t t;
  if (pthread_create(&t, nullptr, entry, arg) != 0) return 1;
  *handle = t;
  return 0;
}

void VkStdTerminateThread(VkThreadHandle handle) {
  pthread_cancel(handle);
  // Cancellation normally takes effect at a cancellation point, so this blocks for as long as the
  // thread does not reach one.
  pthread_join(handle, nullptr);
}

void VkStdTestTermination() { pthread_testcancel(); }

int VkStdInitCriticalSess(VkLockStruct* lock) {
  MutexAttr a;
  if (a.rc != 0) return a.rc;
  if (int rc = pthread_mutexattr_settype(&a.attr, PTHREAD_MUTEX_RECURSIVE); rc != 0) return rc;
  return pthread_mutex_init(lock, &a.attr);
}

void VkStdDeleteCriticalSess(VkLockStruct* lock) {
  if (lock != nullptr) pthread_mutex_destroy(lock);
}

int VkTryEnterCriticalSection(VkLockStruct* lock) { return pthread_mutex_trylock(lock); }

int VkThreadCondInit(VkConditionVariable* cond) { return pthread_cond_init(cond, nullptr); }

int VkThreadCondSignal(VkConditionVariable* cond) { return pthread_cond_signal(cond); }

int VkThreadTimedCondWait(VkConditionVariable* cond, VkLockStruct* lock, unsigned int sec) {
  if (sec == 0) return pthread_cond_wait(cond, lock);
  // The condition's default clock is the wall clock, so the deadline is too.
  timespec deadline{};
  // Whole seconds only: a call at 100.9 with sec 1 has its deadline at 101.0 and waits about 0.1
  // seconds.
  deadline.tv_sec = time(nullptr) + static_cast<time_t>(sec);
  deadline.tv_nsec = 0;
  // A wait can also end without a signal, so the caller has to test its condition again after a
  // result of 0.
  return pthread_cond_timedwait(cond, lock, &deadline);
}

int VkStdInitAuxThread() { return 0; }

int VkStdAuxThreadRemoveWait(VkThreadHandle) { return 0; }
