#include "personad/fwpersonad_rwlock.h"

#include <cerrno>
#include <chrono>

namespace {

// Destroys the attribute object on every way out.
struct RwAttr {
  pthread_rwlockattr_t attr;
  int rc;
  RwAttr() : rc(pthread_rwlockattr_init(&attr)) {}
  ~RwAttr() {
    if (rc == 0) pthread_rwlockattr_destroy(&attr);
  }
};

}  // namespace

int fwpersonad_rwlock_init(pthread_rwlock_t* lock) {
  if (lock == nullptr) return EINVAL;
  RwAttr a;
  if (a.rc != 0) return a.rc;
  if (int rc = pthread_rwlockattr_setkind_np(&a.attr, PTHREAD_RWLOCK_PREFER_READER_NP); rc != 0) return rc;
  return pthread_rwlock_init(lock, &a.attr);
}

void fwpersonad_rwlock_destroy(pthread_rwlock_t* lock) {
  if (lock != nullptr) pthread_rwlock_destroy(lock);
}

int fwpersonad_rwlock_wrlock(pthread_rwlock_t* lock) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kFwpWriteSpinUs);
  for (int tries = 0;; ++tries) {
    const int rc = pthread_rwlock_trywrlock(lock);
    if (rc != EBUSY) return rc;
    // The clock is read every few tries only: a try costs less than a read.
    if ((tries & 15) == 15 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return pthread_rwlock_wrlock(lock);
}
