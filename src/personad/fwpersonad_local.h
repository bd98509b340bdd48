// The registration record of fwpersonad's local datagram socket socket.prof,
// sent by the tunnel services (fwvpnlinkd) for each client that got an
// address inside a tunnel.  The daemon reads exactly the record's size and
// looks at the first byte, so the refresh (3) and the end (5) of a tunnel
// session are sent as this same record with another `tipo_req`: `ip_src`
// lies at the same offset in the shorter request record.  Host byte order.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum FwpersonadLocalReq : vku8 {
  FWPERSONAD_LOCAL_ADD = 2,      // register a tunnel session
  FWPERSONAD_LOCAL_REFRESH = 3,  // renew the tunnel session of ip_src
  FWPERSONAD_LOCAL_LOGOUT = 5,   // end the tunnel session of ip_src
};

enum { FWPERSONAD_LOCAL_NAME = 64, FWPERSONAD_LOCAL_GROUPS = 1732 };

typedef struct fwpersonad_local_add_ {
  vku8 tipo_req;
  vku8 smart_card;      // non-zero: `u` holds a certificate subject
  vku8 case_sensitive;  // non-zero: the user name is compared case-sensitively
  vku8 pad0;
  vku32 ip_src;  // the session's address, network order
  char nome[FWPERSONAD_LOCAL_NAME];
  char domain[FWPERSONAD_LOCAL_NAME];  // the authenticator's name
  vku8 flags;                          // the session's request type; 0 the normal one
  vku8 pad1;
  union {
    char groups[FWPERSONAD_LOCAL_GROUPS];  // NUL-separated names, ended by an empty name
    char user[FWPERSONAD_LOCAL_GROUPS];    // a smart-card user's certificate subject
  } u;
  vku8 pad2[2];
} fwpersonad_local_add;
static_assert(sizeof(fwpersonad_local_add) == 1872);
static_assert(offsetof(fwpersonad_local_add, ip_src) == 4 && offsetof(fwpersonad_local_add, nome) == 8 &&
              offsetof(fwpersonad_local_add, domain) == 72 && offsetof(fwpersonad_local_add, flags) == 136 &&
              offsetof(fwpersonad_local_add, u) == 138);
