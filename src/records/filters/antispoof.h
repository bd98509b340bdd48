// Anti-spoofing and connection-control rules.  Both are written byte for byte
// into the module clients' files, so their layouts are fixed; the pointer
// slots mean nothing in a file.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// 52 bytes: the list pointer sits at offset 40 and the record is not padded
// to 8, so members pack on 4-byte boundaries.
#pragma pack(push, 4)
typedef struct NetRule_ {
  vki8 ifEntity[37];  // interface entity name, NUL-terminated
  vki8 externalIf;
  char* netEnts;  // entity-name list, or NULL
  vki32 netEntsSize;
} NetRule;
#pragma pack(pop)
static_assert(sizeof(NetRule) == 52);
static_assert(offsetof(NetRule, externalIf) == 37 && offsetof(NetRule, netEnts) == 40);
static_assert(offsetof(NetRule, netEntsSize) == 48);

typedef struct CtrlConnRule_ {
  struct CtrlConnRule_* next;
  char* src;  // entity-name lists, each may be NULL
  char* dst;
  char* serv;
  vku32 n_conns;  // most connections one source address may hold
  vki8 enabled;
} CtrlConnRule;
static_assert(sizeof(CtrlConnRule) == 40);
static_assert(offsetof(CtrlConnRule, src) == 8 && offsetof(CtrlConnRule, dst) == 16);
static_assert(offsetof(CtrlConnRule, serv) == 24 && offsetof(CtrlConnRule, n_conns) == 32);
static_assert(offsetof(CtrlConnRule, enabled) == 36);
