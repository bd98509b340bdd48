// The kernel device as a shared-memory segment.
//
// Where the kernel module is absent (tests, the demo, the benchmarks) the
// device path under the root is a file that holds everything the module
// would keep: the access profiles by address and user, the tunnel set, the
// numbered tables, parameters, counters, the clock rate, cluster control,
// the log of requests and the failures a test injects.  Every process that
// maps the file sees the same kernel.  A request runs in the caller's
// thread on the shared tables, as kernel code runs in the caller's context,
// under one process-shared robust mutex: the order of requests is the order
// of the mutex, and a process that dies holding it leaves the segment usable.
//
// The tables have fixed sizes, as the module's have; a request that would
// go beyond one fails with ENOSPC and changes nothing.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "store/kernel/fwcarga.h"
#include "store/kernel/fwkdevwire.h"

constexpr vku32 KDEV_SHM_MAGIC = 0x4D534B56;  // "VKSM"
constexpr vku32 KDEV_SHM_VERSION = 2;

// The module's limits.
constexpr size_t KDEV_MAX_PROFILES = 65536;    // address profiles (address, user)
constexpr size_t KDEV_MAX_PROFILE_PORTS = 16;  // ports bound to one profile; the oldest goes first
constexpr size_t KDEV_MAX_ENTRIES = 32768;     // records of all numbered tables together
constexpr size_t KDEV_REF_BYTES = 48u << 20;   // bytes that table records reference (rule ranges, ...)
constexpr size_t KDEV_MAX_TUNNELS = 4096;      // encrypted tunnels answered by the tunnel query
constexpr size_t KDEV_MAX_PARAMS = 256;        // parameters set
constexpr size_t KDEV_MAX_COUNTERS = 1024;     // traffic counters answered
constexpr size_t KDEV_MAX_CLUSTER_OPS = 4096;  // cluster control operations kept
constexpr size_t KDEV_MAX_BLOCKED = 4096;      // port-scan blocked-list records (12 bytes), grown ones included
constexpr size_t KDEV_MAX_FAILURES = 64;       // failures a test has asked for
constexpr size_t KDEV_MAX_LOG = 100000;        // requests logged; the oldest go first
constexpr size_t KDEV_LOG_BYTES = 32u << 20;   // and the bytes they take
constexpr size_t KDEV_PROFILE_SLOTS = 2 * KDEV_MAX_PROFILES;
constexpr size_t KDEV_TABLES = 65536;  // table numbers (16 bits)

struct KdevShm;  // the mapped segment

// Creates (or empties) the segment file at `path` and maps it: null with
// errno on failure.  The file is made with mode 0600.
KdevShm* kdev_shm_create(const char* path);
// A segment in this process's memory only (MAP_SHARED | MAP_ANONYMOUS), for
// a stand-in that no other process reaches.
KdevShm* kdev_shm_create_private();
// Maps the segment file open on `fd` (read-write): null with errno (EINVAL
// for a file that is not a segment of this version).
KdevShm* kdev_shm_map(int fd);
void kdev_shm_unmap(KdevShm* shm);
// True when the file open on `fd` begins with the segment's magic.
bool kdev_shm_is_segment(int fd);

// One request, on the shared tables, in the caller's thread: the answer the
// module gives.  Logged with its result.
KdevAnswer kdev_shm_handle(KdevShm* shm, const KdevRequest& rq);

// The table a request names, or -1 for requests without one.
int kdev_request_table(const KdevRequest& rq);

// ---- What a test reads and sets (each under the segment's mutex) --------------------

struct KdevShmEntry {
  vku32 operador = 0;
  std::vector<vku8> data;                                 // the 264-byte data area
  std::vector<std::pair<vku32, std::vector<vku8>>> refs;  // by the pointer's offset
};

struct KdevShmProfile {
  vku32 ip = 0;
  vku32 prof_num = 0;
  vku32 user_num = 0;
  vku8 type = 0;
  std::string group;
  std::vector<std::pair<int, int>> ports;  // (protocol, port), oldest first
  int refreshes = 0;
};

struct KdevShmLogged {
  KdevRequest rq;
  int result = 0;
  int err = 0;
};

struct KdevShmFailure {
  unsigned long request;
  int table;  // -1: any
  int err;
  int times;
  int skip = 0;  // matching requests let through first
};

// Every logged request, oldest first.
std::vector<KdevShmLogged> kdev_shm_log(KdevShm* shm);
void kdev_shm_clear_log(KdevShm* shm);
void kdev_shm_clear_profiles(KdevShm* shm);
std::vector<KdevShmEntry> kdev_shm_table(KdevShm* shm, int n);
// Sorted by address, then user.
std::vector<KdevShmProfile> kdev_shm_profiles(KdevShm* shm);
bool kdev_shm_profile(KdevShm* shm, vku32 ip, vku32 user_num, KdevShmProfile* out);
bool kdev_shm_parameter(KdevShm* shm, int n, std::vector<vku8>* value);
int kdev_shm_hz(KdevShm* shm);
std::vector<CoopClustOpCtl> kdev_shm_cluster_ops(KdevShm* shm);
// Times a holder of the mutex died and the segment was taken over.
int kdev_shm_owner_deaths(KdevShm* shm);

// 0, or -1 with errno ENOSPC when the table of that kind is full.
int kdev_shm_set_hz(KdevShm* shm, int hz);
int kdev_shm_set_counter(KdevShm* shm, vku32 counter_nr, const fwcounter_data& d);
int kdev_shm_set_cluster_stat(KdevShm* shm, const CoopClustStat& s);
int kdev_shm_add_tunnel(KdevShm* shm, vku32 ip_src, vku32 ip_dst);
int kdev_shm_set_blocked_list(KdevShm* shm, const std::vector<vku8>& records);
// A list that grows while it is asked for: after each answer to a list
// request, the next `per_answer` bytes of `more` join the blocked list.
// ENOSPC when the list and `more` together are over its limit.
int kdev_shm_grow_blocked_list(KdevShm* shm, const std::vector<vku8>& more, size_t per_answer);
int kdev_shm_fail(KdevShm* shm, const KdevShmFailure& f);

// The segment's mutex, for a test that needs a holder to die with it.
pthread_mutex_t* kdev_shm_mutex(KdevShm* shm);
// The whole mapping (for copying a private segment into a file one).
void* kdev_shm_base(KdevShm* shm);
size_t kdev_shm_bytes();
