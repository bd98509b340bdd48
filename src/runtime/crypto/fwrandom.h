// The system's generator of unpredictable bytes (nonces, challenges, file
// keys, IVs, serial numbers): an MD5 chain over a 16-byte process-wide state.
//
// The state has no lock: threads that draw serialise their calls (the session
// daemon holds its random mutex around every use).  Seeding reads the kernel's
// random sources and a few system files and is slow next to drawing.
//
// The generator is never marked seeded without entropy from the kernel
// (getrandom or /dev/urandom).  The first draw from an unseeded generator
// seeds it; when the kernel gives no entropy the draw fails instead of giving
// predictable bytes.  After fork() the child's state is
// reseeded on its own, so parent and child never draw the same bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "runtime/types/vktypes.h"

constexpr int FW_SEED_LEN = 16;

// 0 with a fresh seed written; 1 when the kernel gave no entropy (getrandom
// and /dev/urandom both failed; the seed is not written).
int fw_gera_seed_sw(vku8 seed[FW_SEED_LEN]);
int fw_gera_seed(vku8 seed[FW_SEED_LEN]);

// Replaces the state with a fresh seed and marks the generator seeded; every
// call reseeds.  0, or 1 when no seed could be made (state and mark unchanged).
int fw_init_random();

// 1 once the generator holds a seed, else 0.
int fw_initted_random();

// Fills `count` bytes of `dest`, 12 bytes per MD5 step, seeding the generator
// first when it has no seed yet.  0 on success (also for a count of 0 or
// less, which writes nothing and seeds nothing); -1 when it has no seed and
// none could be made, and nothing is written.
int fw_gera_random(vki16 count, void* dest);

// One generator step: writes min(count, 12) bytes.  Results as above.
int fw_gera_pre_random(vki16 count, void* dest);

// Where a seed comes from.  The plain functions use the kernel and the
// system's files; tests pass their own to see what happens without entropy.
struct fw_seed_sources {
  ssize_t (*getrandom_fn)(void* buf, size_t len, unsigned int flags);
  const char* urandom_path;     // read where it is
  const char* interrupts_path;  // read where it is
  const char* netdev_path;      // read where it is
  const char* passwd_path;      // a system file, under the sandbox root
  const char* wtmp_path;        // a system file, under the sandbox root; its last 256 bytes
};
const fw_seed_sources& fw_default_seed_sources();
int fw_gera_seed_from(const fw_seed_sources& sources, vku8 seed[FW_SEED_LEN]);
int fw_init_random_from(const fw_seed_sources& sources);

// A copy of the generator's state, for tests and diagnostics.
struct fw_random_snapshot {
  vku8 estado[16];
  vki16 pos;
  vki32 initted;
};
void fw_random_get_snapshot(fw_random_snapshot* out);
