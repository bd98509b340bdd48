#include "store/cluster/clfwpulse.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <mutex>
#include <string>

#include "runtime/sys/vkplatform.h"

namespace {

// The segment's id, or -1 when there is none (no program file or no segment).
int status_segment(const char* bin) {
  if (bin[0] == '\0') return -1;
  const key_t key = ftok(bin, 0);
  if (key == -1) return -1;
  return shmget(key, 0, 0);
}

// Attaches segment `id` read-only, refusing one too small to hold the status
// (reading it would run past the mapping): the mapping or null.
const fwpulse_status* attach_segment(int id) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(fwpulse_status)) return nullptr;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return nullptr;
  return static_cast<const fwpulse_status*>(at);
}

int status_segment() { return status_segment(get_full_bin_path(VK_PRODUCT_FIREWALL, "fwpulsed")); }

// Whether the attached segment `id` is still the daemon's: a heartbeat daemon
// that restarts removes its segment (which stays, marked, while attached) and
// makes a new one, and an attachment kept to the old one would show its last
// status for ever.  One system call, where finding the key again reads the
// program file's inode.
bool still_current(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) == 0;
}

// The attachment that the frequent queries keep for the life of the process,
// with the program path its key came from (the root may change).
struct KeptStatus {
  std::mutex lock;
  int id = -1;
  const fwpulse_status* st = nullptr;
  std::string bin;
};

// Never destroyed: threads that raise events may still ask while the
// process exits.
KeptStatus& kept() {
  static KeptStatus* k = new KeptStatus;
  return *k;
}

// Runs `read` on the kept attachment under its lock; `none` when the status
// cannot be attached (tried again on the next call).
template <typename F>
int with_kept_status(int none, F read) {
  KeptStatus& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  const char* bin = get_full_bin_path(VK_PRODUCT_FIREWALL, "fwpulsed");
  if (k.st == nullptr || k.bin != bin || !still_current(k.id)) {
    if (k.st != nullptr) shmdt(k.st);
    const int id = status_segment(bin);
    k.st = id == -1 ? nullptr : attach_segment(id);
    k.id = k.st == nullptr ? -1 : id;
    k.bin = bin;
  }
  return k.st == nullptr ? none : read(*k.st);
}

}  // namespace

int clfwpulse_attach_status(const fwpulse_status** out) {
  *out = nullptr;
  const int id = status_segment();
  if (id == -1) return -1;
  *out = attach_segment(id);
  return *out == nullptr ? -2 : 0;
}

void clfwpulse_detach_status(const fwpulse_status* st) {
  if (st != nullptr) shmdt(st);
}

int clfwpulse_read_status(fwpulse_status* out) {
  std::memset(out, 0, sizeof *out);
  const fwpulse_status* st = nullptr;
  const int rc = clfwpulse_attach_status(&st);
  if (rc != 0) return rc;
  std::memcpy(out, st, sizeof *out);
  clfwpulse_detach_status(st);
  out->nFirewalls = static_cast<vki16>(fwpulse_status_members(out));
  return 0;
}

int clfwpulse_get_cluster_type() {
  fwpulse_status st;
  return clfwpulse_read_status(&st) == 0 ? st.clusterType : 0;
}

int clfwpulse_is_cl_failover_and_slave() {
  return with_kept_status(0, [](const fwpulse_status& live) {
    // One copy, so the three tests see the same moment of the status.
    fwpulse_status st;
    std::memcpy(&st, &live, sizeof st);
    if (st.clusterType != FWPULSE_FAILOVER && st.clusterType != FWPULSE_FAILOVER_HA) return 0;
    if (fwpulse_status_members(&st) < 2) return 0;
    for (vku8 byte : st.hba)
      if (byte != 0) return 0;
    return 1;
  });
}

int clfwpulse_getcltz() {
  return with_kept_status(0, [](const fwpulse_status& live) { return static_cast<int>(live.tzone); });
}

int clfwpulse_get_status() { return 0; }

int clfwpulse_get_members(int* n, vkid* ids) {
  fwpulse_status st;
  const int rc = clfwpulse_read_status(&st);
  *n = st.nFirewalls;
  std::memset(ids, 0, sizeof st.ids);
  std::memcpy(ids, st.ids, static_cast<size_t>(*n) * sizeof(vkid));
  return rc;
}

int clfwpulse_get_bucket_map(vku8* hba) {
  fwpulse_status st;
  const int rc = clfwpulse_read_status(&st);
  std::memcpy(hba, st.hba, sizeof st.hba);
  return rc;
}

int clfwpulse_owns_bucket(int b) {
  fwpulse_status st;
  return clfwpulse_read_status(&st) == 0 ? fwpulse_status_owns_bucket(&st, b) : 0;
}

int clfwpulse_is_master() {
  fwpulse_status st;
  return clfwpulse_read_status(&st) == 0 && st.localIP == st.masterIP ? 1 : 0;
}
