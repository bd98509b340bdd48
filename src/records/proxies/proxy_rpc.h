// RPC portmapper, SOCKS and DCE-RPC proxy records.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// Zero means allow, so a rule or context that is merely zero-filled permits rather than denies.
typedef enum { PMAP_ALLOW = 0, PMAP_DENY = 1 } fwrpcmap_action;
static_assert(sizeof(fwrpcmap_action) == 4);

typedef struct pmap_rule {
  struct pmap_rule* next;
  vku32 prog;  // RPC program number
  fwrpcmap_action action;
} fwrpcmap_rule;

typedef struct pmap_ctx {
  struct pmap_ctx* next;
  vku16 id;
  fwrpcmap_action default_act;
  fwrpcmap_rule* rules;
} fwrpcmap_ctx;

// As with the portmapper's actions, zero is allow, so set the action explicitly when a denial is
// meant.
typedef enum { FWDCE_ALLOW = 0, FWDCE_DENY = 1 } clfwdce_action;
static_assert(sizeof(clfwdce_action) == 4);

// An interface UUID: 16 bytes, or the fields of RFC 4122 held as native
// integers.
typedef union clfwdce_uuid_ {
  vku8 data[16];
  struct {
    // As a native integer its byte order in data follows the machine: on a little-endian one,
    // 0x12345678 appears in data as 78 56 34 12. Bytes in network order therefore need the first
    // three fields swapped.
    vku32 time_low;
    vku16 time_mid;
    vku16 time_high_and_version;
    vku8 clock_seq_hi_and_reserved;
    vku8 clock_seq_low;
    vku8 node[6];
  } detailed;
} clfwdce_uuid;
// The fields add up to 4 + 2 + 2 + 1 + 1 + 6 = 16, so both views cover the same bytes with no
// padding.
static_assert(sizeof(clfwdce_uuid) == 16);
static_assert(offsetof(clfwdce_uuid, detailed.time_mid) == 4 &&
              offsetof(clfwdce_uuid, detailed.time_high_and_version) == 6);
static_assert(offsetof(clfwdce_uuid, detailed.clock_seq_hi_and_reserved) == 8 &&
              offsetof(clfwdce_uuid, detailed.clock_seq_low) == 9 && offsetof(clfwdce_uuid, detailed.node) == 10);

typedef struct clfwdce_rule_ {
  struct clfwdce_rule_* next;
  clfwdce_uuid uuid;
  clfwdce_action action;
} clfwdce_rule;

typedef struct clfwdce_ctx_ {
  struct clfwdce_ctx_* next;
  vku16 id;
  clfwdce_action default_act;
  clfwdce_rule* rules;
} clfwdce_ctx;

// SOCKS proxy settings, stored raw: 6 bytes, little-endian.
typedef struct socks_reg_ {
  vku16 timeout;
  vku16 max_procs;
  vku8 autentica;
} socks_reg;
// The members take 5 bytes; the sixth is tail padding for the 16-bit alignment, and it is part of
// the stored form.
static_assert(sizeof(socks_reg) == 6);
static_assert(offsetof(socks_reg, max_procs) == 2 && offsetof(socks_reg, autentica) == 4);
