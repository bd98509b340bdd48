// Port-scan detection parameters and blocked source addresses.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// Written byte for byte to the parameter file and handed to the kernel:
// 32 bytes, little-endian.  The file holds the two lists after the record.
typedef struct pscan_par_ {
  vki32 pscan_enabled;
  vku16 num_scan;        // default 6
  vku16 num_hosts;       // default 12
  vki32 timeout;         // default 86400
  vki32 block_time;      // default 86400
  char* protected_ents;  // entity-name lists, may be NULL
  char* excluded_ents;
} pscan_par;
static_assert(sizeof(pscan_par) == 32);
static_assert(offsetof(pscan_par, num_scan) == 4 && offsetof(pscan_par, num_hosts) == 6);
static_assert(offsetof(pscan_par, timeout) == 8 && offsetof(pscan_par, block_time) == 12);
static_assert(offsetof(pscan_par, protected_ents) == 16 && offsetof(pscan_par, excluded_ents) == 24);

// One blocked source as the kernel lists it: 12 bytes, little-endian.
typedef struct regra_block_ {
  vku32 ip_origem;  // network byte order
  vki32 timeout;
  vku8 log;
  vku8 modulo;  // module that set the block
} regra_block;
static_assert(sizeof(regra_block) == 12);
static_assert(offsetof(regra_block, timeout) == 4 && offsetof(regra_block, log) == 8);
static_assert(offsetof(regra_block, modulo) == 9);

// A request to fwscanwatchd, one datagram on its socket
// (/vekmar/bin/firewall/run/socket.pscan): 8 bytes, little-endian.
typedef struct pscan_op_ {
  vku8 op;  // PSCAN_OP_*
  vku8 pad[3];
  vku32 ip_src;  // network byte order; 0 for PSCAN_OP_RELEASE_ALL
} pscan_op;
static_assert(sizeof(pscan_op) == 8);
static_assert(offsetof(pscan_op, ip_src) == 4);

constexpr vku8 PSCAN_OP_RELEASE_ALL = 1;
constexpr vku8 PSCAN_OP_RELEASE_ONE = 2;

// The daemon's socket, by its name in the run-time directory.
constexpr const char* kPscanSocketName = "socket.pscan";
