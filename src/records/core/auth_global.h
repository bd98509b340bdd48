// Global authentication settings.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum {
  AUTH_GLOBAL_TRY_NEXT = 1,  // try the next authenticator when one fails
  AUTH_GLOBAL_FLAG_2 = 2     // switch read by the session daemon
};

typedef struct auth_global_ {
  vku8 flags;
  char dominio;
  char acesso_ip;  // profiles also assigned by source address
  char ordem_pesquisa;
  char acl_default[64];
  unsigned char auth_enabled;
  char* auth_list;  // entity-name list of the authenticators, in order
  unsigned char ca_enabled;
  char* ca_list;  // entity-name list of the trusted certificate authorities
  unsigned char securid_enabled;
  char securid_auth[37];
} auth_global;

static_assert(sizeof(auth_global) == 136);
static_assert(offsetof(auth_global, auth_list) == 72 && offsetof(auth_global, ca_list) == 88);
