#include "fwpulsed/fwpulsedstandin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "runtime/sys/vkid.h"

namespace {

// Another segment may already hold the key (ftok folds the inode into 16
// bits, and segments are machine-wide); a fresh program file has another
// inode and so another key.
constexpr int kKeyTries = 16;

// Puts a new program file at `bin` (a new inode: the old file still exists
// while the new one is created): 0 or -1 with errno.
int fresh_program_file(const std::string& bin) {
  const std::string tmp = bin + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd == -1) return -1;
  static const char kText[] = "#!/bin/sh\n# stand-in: the status lives in shared memory\nexit 0\n";
  const bool ok = write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
  close(fd);
  if (!ok || rename(tmp.c_str(), bin.c_str()) != 0) {
    const int e = ok ? errno : EIO;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

// Creates the segment of `bin`'s key, renewing the program file while the key
// is taken: the id, or -1 with errno.
int create_segment(const std::string& bin) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(bin).parent_path(), ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  if (access(bin.c_str(), F_OK) != 0 && fresh_program_file(bin) != 0) return -1;
  for (int i = 0; i < kKeyTries; ++i) {
    const key_t key = ftok(bin.c_str(), 0);
    if (key == -1) return -1;
    const int id = shmget(key, sizeof(fwpulse_status), IPC_CREAT | IPC_EXCL | 0644);
    if (id != -1 || errno != EEXIST) return id;
    if (fresh_program_file(bin) != 0) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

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
  const int id = create_segment(root + "/vekmar/bin/firewall/fwpulsed");
  if (id == -1) return -1;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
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
