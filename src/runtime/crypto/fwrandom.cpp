#include "runtime/crypto/fwrandom.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/crypto/md5.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkroot.h"

namespace {

// The generator's process-wide state; callers serialise their use of it.
vku8 estado[16];
vki16 pos;
vki32 fw_initted_random_var;

constexpr int kStepBytes = 12;
constexpr size_t kWorkSize = 256;
constexpr size_t kKernelBytes = 32;

ssize_t kernel_getrandom(void* buf, size_t len, unsigned int flags) { return getrandom(buf, len, flags); }

const fw_seed_sources kDefaultSources = {
    kernel_getrandom, "/dev/urandom", "/proc/interrupts", "/proc/net/dev", "/etc/passwd", "/var/log/wtmp",
};

// Fills the whole buffer from the kernel's generator; false when it cannot.
bool kernel_bytes(const fw_seed_sources& src, vku8* buf, size_t len) {
  if (src.getrandom_fn == nullptr) return false;
  size_t got = 0;
  while (got < len) {
    ssize_t n = src.getrandom_fn(buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Hashes up to 256 bytes of a file (from 256 bytes before its end when
// `tail`); returns how many were hashed.  A missing file adds nothing.
size_t hash_file(MD5_CTX* md5, const char* path, bool tail) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (tail) lseek(fd, -static_cast<off_t>(kWorkSize), SEEK_END);  // short file: read from the start
  vku8 work[kWorkSize];
  ssize_t n = read(fd, work, sizeof work);
  close(fd);
  if (n <= 0) return 0;
  MD5Update(md5, work, static_cast<vku32>(n));
  vk_wipe(work, sizeof work);
  return static_cast<size_t>(n);
}

size_t hash_system_file(MD5_CTX* md5, const char* sys_path, bool tail) {
  if (sys_path == nullptr) return 0;
  char path[4096];
  if (vk_root_path_buf(sys_path, path, sizeof path) != 0) return 0;
  return hash_file(md5, path, tail);
}

// Mixes fresh kernel bytes into a state the child inherited from its parent.
// Runs in the child right after fork(), so it only makes system calls.
void reseed_after_fork() {
  if (fw_initted_random_var == 0) return;
  vku8 fresh[kKernelBytes];
  if (!kernel_bytes(kDefaultSources, fresh, sizeof fresh)) {
    fw_initted_random_var = 0;  // the child must seed before it can draw
    return;
  }
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, estado, sizeof estado);
  MD5Update(&md5, fresh, sizeof fresh);
  MD5Final(estado, &md5);
  vk_wipe(fresh, sizeof fresh);
}

std::once_flag g_fork_hook_once;

void install_fork_hook() {
  std::call_once(g_fork_hook_once, [] { pthread_atfork(nullptr, nullptr, reseed_after_fork); });
}

void step(vki16 count, vku8* dest) {
  vku8 d[MD5_DIGEST_LEN];
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, estado, sizeof estado);
  MD5Final(d, &md5);
  estado[pos] = d[15];
  if (++pos > 15) pos = 0;
  std::memcpy(dest, d, count < kStepBytes ? static_cast<size_t>(count) : kStepBytes);
  vk_wipe(d, sizeof d);
}

}  // namespace

const fw_seed_sources& fw_default_seed_sources() { return kDefaultSources; }

// One MD5 over the time, the kernel's generator, the system information and a
// few system files.  Only the kernel's generator and /dev/urandom count as
// entropy; the rest merely makes two seeds of one moment differ.
int fw_gera_seed_from(const fw_seed_sources& src, vku8 seed[FW_SEED_LEN]) {
  MD5_CTX md5;
  MD5Init(&md5);
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  MD5Update(&md5, &tv, sizeof tv);
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  MD5Update(&md5, &mono, sizeof mono);
  pid_t pid = getpid();
  MD5Update(&md5, &pid, sizeof pid);

  size_t entropy = 0;
  vku8 kernel[kKernelBytes];
  if (kernel_bytes(src, kernel, sizeof kernel)) {
    MD5Update(&md5, kernel, sizeof kernel);
    entropy += sizeof kernel;
  }
  vk_wipe(kernel, sizeof kernel);
  entropy += hash_file(&md5, src.urandom_path, false);
  struct sysinfo si {};
  if (sysinfo(&si) == 0) MD5Update(&md5, &si, sizeof si);
  hash_file(&md5, src.interrupts_path, false);
  hash_file(&md5, src.netdev_path, false);
  hash_system_file(&md5, src.passwd_path, false);
  hash_system_file(&md5, src.wtmp_path, true);

  vku8 digest[MD5_DIGEST_LEN];
  MD5Final(digest, &md5);
  if (entropy < FW_SEED_LEN) {
    vk_wipe(digest, sizeof digest);
    return 1;
  }
  std::memcpy(seed, digest, FW_SEED_LEN);
  vk_wipe(digest, sizeof digest);
  return 0;
}

int fw_gera_seed_sw(vku8 seed[FW_SEED_LEN]) { return fw_gera_seed_from(kDefaultSources, seed); }

int fw_gera_seed(vku8 seed[FW_SEED_LEN]) { return fw_gera_seed_sw(seed); }

int fw_init_random_from(const fw_seed_sources& sources) {
  install_fork_hook();
  vku8 seed[FW_SEED_LEN];
  if (fw_gera_seed_from(sources, seed) != 0) return 1;
  std::memcpy(estado, seed, sizeof estado);
  vk_wipe(seed, sizeof seed);
  fw_initted_random_var = 1;
  return 0;
}

int fw_init_random() { return fw_init_random_from(kDefaultSources); }

int fw_initted_random() { return fw_initted_random_var; }

// A caller that draws without seeding first still gets unpredictable bytes:
// the first draw seeds.  Only a kernel without entropy makes it fail.
namespace {
bool seeded_for_draw() { return fw_initted_random_var != 0 || fw_init_random() == 0; }
}  // namespace

int fw_gera_pre_random(vki16 count, void* dest) {
  if (count <= 0) return 0;
  if (!seeded_for_draw()) return -1;
  step(count, static_cast<vku8*>(dest));
  return 0;
}

int fw_gera_random(vki16 count, void* dest) {
  if (count <= 0) return 0;
  if (!seeded_for_draw()) return -1;
  auto* out = static_cast<vku8*>(dest);
  for (int off = 0; off < count; off += kStepBytes) step(static_cast<vki16>(count - off), out + off);
  return 0;
}

void fw_random_get_snapshot(fw_random_snapshot* out) {
  std::memcpy(out->estado, estado, sizeof estado);
  out->pos = pos;
  out->initted = fw_initted_random_var;
}
