// The daemon's read-write locks (the session table's, the profiles', ...).
//
// Every one of them prefers readers, and says so instead of trusting the C
// library's default: a tunnel registration takes the profiles' lock for
// reading while it holds the session table's, the reverse of a login's
// order, so a profile reload waiting for the write side must not hold back
// new readers or the two paths would deadlock.
#pragma once

#include <pthread.h>

// 0, or the POSIX error number of the step that failed.
int fwpersonad_rwlock_init(pthread_rwlock_t* lock);
void fwpersonad_rwlock_destroy(pthread_rwlock_t* lock);

// Holds one side of a lock for a scope.
template <int (*Take)(pthread_rwlock_t*)>
class RwLockHold {
 public:
  explicit RwLockHold(pthread_rwlock_t* lock) : lock_(lock), ok_(Take(lock) == 0) {}
  ~RwLockHold() {
    if (ok_) pthread_rwlock_unlock(lock_);
  }
  RwLockHold(const RwLockHold&) = delete;
  RwLockHold& operator=(const RwLockHold&) = delete;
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

using RwReadLock = RwLockHold<pthread_rwlock_rdlock>;
using RwWriteLock = RwLockHold<pthread_rwlock_wrlock>;
