// Access rules by user, group and address.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum { ACESSO_NOME_SIZE = 1732 };

// One access rule: a profile for a user or group of an authenticator.
typedef struct acesso_def_ {
  vki8 tipo;  // 1: nome is a user; otherwise a group
  char nome[ACESSO_NOME_SIZE];
  char auth[64];
  char acl[64];
  char* src_ents;  // entity-name list, or NULL for any address
  vku8 enabled;
  struct acesso_def_* prox;
} acesso_def;
static_assert(sizeof(acesso_def) == 1888);
static_assert(offsetof(acesso_def, src_ents) == 1864 && offsetof(acesso_def, prox) == 1880);

// One access rule by source address.
typedef struct acesso_ip_def_ {
  char* src_ents;
  char acl[64];
  vku8 enabled;
  struct acesso_ip_def_* prox;
} acesso_ip_def;
static_assert(sizeof(acesso_ip_def) == 88);
