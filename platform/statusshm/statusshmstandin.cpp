/*
 * Gives readers a zeroed status segment keyed by the program file, which a test fills through set.
 * A non-null st_ marks the started state: a second start does nothing, and stop and set return
 * early without it. The lock keeps set from writing through a mapping that stop is taking away.
 */
#include "statusshm/statusshmstandin.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "standin/shmsegment.h"

StatusShmStandIn::StatusShmStandIn(std::string program) : program_(std::move(program)), label_(program_ + "-status") {}

int StatusShmStandIn::start(const std::string& root) {
  std::lock_guard<std::mutex> hold(lock_);
  if (st_ != nullptr) return 0;
  const int id = standin_create_segment(root + "/vekmar/bin/firewall/" + program_, sizeof(ids_status));
  if (id == -1) return -1;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    // Kept because shmctl may overwrite the errno of the failed shmat.
    const int e = errno;
    shmctl(id, IPC_RMID, nullptr);
    errno = e;
    return -1;
  }
  id_ = id;
  st_ = static_cast<ids_status*>(at);
  std::memset(st_, 0, sizeof *st_);
  return 0;
}

void StatusShmStandIn::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  if (st_ == nullptr) return;
  shmdt(st_);
  shmctl(id_, IPC_RMID, nullptr);
  st_ = nullptr;
  id_ = -1;
}

void StatusShmStandIn::set(vku16 status, const std::string& agent) {
  std::lock_guard<std::mutex> hold(lock_);
  if (st_ == nullptr) return;
  st_->status = status;
  std::memset(st_->name, 0, sizeof st_->name);
  // At most one byte less than the field is copied, so a long name is cut and stays
  // zero-terminated.
  std::memcpy(st_->name, agent.data(), std::min(agent.size(), sizeof st_->name - 1));
}

int StatusShmStandIn::segment() const {
  std::lock_guard<std::mutex> hold(lock_);
  return id_;
}
