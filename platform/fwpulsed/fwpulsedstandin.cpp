#include "fwpulsed/fwpulsedstandin.h"

#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/sys/vkid.h"
#include "standin/shmsegment.h"

fwpulse_status FwpulsedStandIn::standalone(vkid id) {
  fwpulse_status st;
  std::memset(&st, 0, sizeof st);
  st.hcn_pid = static_cast<vki32>(getpid());
  st.localIP = st.masterIP = htonl(INADDR_LOOPBACK);
  st.broadcastIP = htonl(INADDR_BROADCAST);
  st.clusterType = FWPULSE_NO_CLUSTER;
  st.nFirewalls = 1;
  st.ids[0] = id;
  st.ifIPs[0] = st.localIP;
  std::memset(st.hba, 0xFF, sizeof st.hba);
  st.workDone = 1;
  st.conv_t = 1;
  return st;
}

int FwpulsedStandIn::start(const std::string& root) {
  std::lock_guard<std::mutex> hold(lock_);
  if (st_ != nullptr) return 0;
  const int id = standin_create_segment(root + "/vekmar/bin/firewall/fwpulsed", sizeof(fwpulse_status));
  if (id == -1) return -1;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    // shmctl() may overwrite errno, so the reason shmat() failed is kept for the caller.
    const int e = errno;
    shmctl(id, IPC_RMID, nullptr);
    errno = e;
    return -1;
  }
  vkid me = 0;
  vkid_get(&me, (root + VKID_FIREWALL_FILE).c_str());
  id_ = id;
  st_ = static_cast<fwpulse_status*>(at);
  *st_ = standalone(me);
  return 0;
}

void FwpulsedStandIn::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  if (st_ == nullptr) return;
  shmdt(st_);
  shmctl(id_, IPC_RMID, nullptr);
  st_ = nullptr;
  id_ = -1;
}

void FwpulsedStandIn::update(const std::function<void(fwpulse_status&)>& change) {
  std::lock_guard<std::mutex> hold(lock_);
  // The callback runs with lock_ held, and the mutex is not recursive: calling update(), status(),
  // segment() or stop() of this object from it would deadlock.
  if (st_ != nullptr) change(*st_);
}

fwpulse_status FwpulsedStandIn::status() const {
  std::lock_guard<std::mutex> hold(lock_);
  fwpulse_status st;
  std::memset(&st, 0, sizeof st);
  if (st_ != nullptr) st = *st_;
  return st;
}

int FwpulsedStandIn::segment() const {
  std::lock_guard<std::mutex> hold(lock_);
  return id_;
}
