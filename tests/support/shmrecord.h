// A daemon's status segment as the daemon keeps it: a System V segment
// keyed by ftok (project id 0) of its program file under the test's root,
// holding one record the test writes.  Removed on destruction (segments are
// machine-wide, and tests on other roots run at the same time).
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <string>

#include "standin/shmsegment.h"

template <typename Record>
class ShmRecord {
 public:
  // `bin`: the program file's full path, already under the root.
  explicit ShmRecord(const std::string& bin) {
    id_ = standin_create_segment(bin, sizeof(Record));
    if (id_ == -1) return;
    void* at = shmat(id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return;
    rec_ = static_cast<Record*>(at);
    std::memset(rec_, 0, sizeof(Record));
  }
  ~ShmRecord() {
    if (rec_ != nullptr) shmdt(rec_);
    if (id_ != -1) shmctl(id_, IPC_RMID, nullptr);
  }
  ShmRecord(const ShmRecord&) = delete;
  ShmRecord& operator=(const ShmRecord&) = delete;

  bool ok() const { return rec_ != nullptr; }
  Record* operator->() { return rec_; }

 private:
  int id_ = -1;
  Record* rec_ = nullptr;
};
