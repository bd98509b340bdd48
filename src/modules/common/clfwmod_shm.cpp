#include "modules/common/clfwmod_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

int clfwmod_read_segment(const char* bin_path, void* out, size_t size) {
  const key_t key = ftok(bin_path, 0);
  if (key == -1) return -1;
  const int id = shmget(key, 0, 0);
  if (id == -1) return -1;
  // A segment smaller than the record would be read past its end.
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < size) return -2;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return -2;
  std::memcpy(out, at, size);
  shmdt(at);
  return 0;
}
