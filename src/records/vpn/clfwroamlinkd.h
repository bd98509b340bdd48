// The remote-access VPN server's settings (`tunneld`, also its stored
// configuration) and the list of its connected clients, which travels whole
// between cluster members.
#pragma once

#include <cstddef>

#include "runtime/sys/vkplatform.h"
#include "runtime/types/vktypes.h"

constexpr vku16 CLFWTD_DEFAULT_PORT = 1011;

struct clfwtd_conf {
  vki32 max_num_clients;
  char* addr_pool_ents;  // entity-name list owned by the record, or NULL
  char* acl_ents;        // entity-name list owned by the record, or NULL
  vku32 acl_action;
  vku32 auths_allowed;
  vku16 bind_port_tcp;  // 0 means 1011
  vku16 bind_port_udp;  // 0 means 1011
  vku32 flags;
  vku32 security_level;
  int ipsec_enabled;
  char server_cert[13];
};

// One connected client, exchanged between cluster members as raw bytes
// (little-endian), so every offset is fixed.
struct clfwtd_client_listed {
  vku32 ip;
  vku16 tcp_port;
  vku16 udp_port;
  vku32 virt_ip;
  vki32 st;
  vki32 start;
  char user[96];
  char prof[64];
  VkPlatform plat;  // the reserved word is not carried in documents
  vku32 security_level;
  vki32 version;
  char tcp_comm;
};
static_assert(sizeof(clfwtd_client_listed) == 216);
static_assert(offsetof(clfwtd_client_listed, user) == 20);
static_assert(offsetof(clfwtd_client_listed, prof) == 116);
static_assert(offsetof(clfwtd_client_listed, plat) == 184);
static_assert(offsetof(clfwtd_client_listed, security_level) == 200);
static_assert(offsetof(clfwtd_client_listed, tcp_comm) == 208);

// -3 for NULL outputs; a NULL `conf` gives a NULL text, length 0 and 0.
// The text is released with free.
int empacota_tunneld(char** buf, int* len, const clfwtd_conf* conf);
// Fills the caller's record: -3 for a NULL `conf`; empty input (NULL, length
// 0, first byte NUL) leaves it untouched.  Otherwise the record is cleared
// without releasing what it held (callers release first, libera_tunneld),
// missing or unreadable numbers take their defaults (ports 1011,
// `auths_allowed` 1, `flags` 1, others 0).  A name list whose length is
// negative or beyond its data, or a length without data, fails with both
// lists NULL and the numbers as read.
int desempacota_tunneld(const char* buf, int len, clfwtd_conf* conf);
// Releases both lists of the record and leaves them NULL.
void libera_tunneld(clfwtd_conf* conf);

// -3 for NULL outputs; no array or a count not above 0 gives a NULL text,
// length 0 and 0.
int empacota_clfwtd_client(char** buffer, int* len, const clfwtd_client_listed* clients, int n_clients);
// A new array released with free.  Empty input (NULL or length 0) gives
// NULL and 0; a text beginning with NUL does not parse.  A negative count
// fails with -4, a count beyond the `client` elements present or a client
// lacking any element fails; on failure the outputs are NULL and 0.
int desempacota_clfwtd_client(const char* buffer, int len, clfwtd_client_listed** clients, int* n_clients);
