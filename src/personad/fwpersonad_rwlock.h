// The daemon's read-write locks (the session table's, the profiles', ...).
//
// Every one of them prefers readers, and says so instead of trusting the C
// library's default, so that a reload waiting for the write side never
// holds back the readers of a busy table.  Every path takes the session
// table's lock before the profiles' (`rwlock_acls`), never the reverse.
#pragma once

#include <pthread.h>

// 0, or the POSIX error number of the step that failed.
int fwpersonad_rwlock_init(pthread_rwlock_t* lock);

// The write side, tried for at most kFwpWriteSpinUs before sleeping.  A
// writer waiting on the session table mostly waits for another writer that
// is about to leave; the C library's hand-over wakes a sleeper on a futex,
// which costs tens of microseconds more than the holder's remaining work.
// The bound keeps a long hold (a reload) from costing more than the bound.
constexpr int kFwpWriteSpinUs = 50;
int fwpersonad_rwlock_wrlock(pthread_rwlock_t* lock);
void fwpersonad_rwlock_destroy(pthread_rwlock_t* lock);

// Holds one side of a lock for a scope; `take` is the side.
class RwHold {
 public:
  RwHold(pthread_rwlock_t* lock, int (*take)(pthread_rwlock_t*)) : lock_(lock), ok_(take(lock) == 0) {}
  ~RwHold() {
    if (ok_) pthread_rwlock_unlock(lock_);
  }
  RwHold(const RwHold&) = delete;
  RwHold& operator=(const RwHold&) = delete;
  bool ok() const { return ok_; }
  // Lets the lock go before the end of the scope.
  void unlock() {
    if (ok_) pthread_rwlock_unlock(lock_);
    ok_ = false;
  }

 private:
  pthread_rwlock_t* lock_;
  bool ok_;
};

struct RwReadLock : RwHold {
  explicit RwReadLock(pthread_rwlock_t* lock) : RwHold(lock, pthread_rwlock_rdlock) {}
};
struct RwWriteLock : RwHold {
  explicit RwWriteLock(pthread_rwlock_t* lock) : RwHold(lock, fwpersonad_rwlock_wrlock) {}
};
