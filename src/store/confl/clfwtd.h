// What the session daemon asks of the remote-access VPN server: drop the
// client that holds an address.  The request goes through the generic
// cluster-state daemon fwstatexd, so that every cluster member's server
// drops it.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"
#include "store/confl/fwstatexd.h"

// The payload of FWSTATEXD_CONF_DEL_TUNNEL_CLI: the client's address
// (network order); the ports are zero when every connection of the address
// goes.
struct remove_tunnel_cli {
  vku32 ip;
  vku16 porta_origem;
  vku16 porta_destino;
};
static_assert(sizeof(remove_tunnel_cli) == 8);
static_assert(offsetof(remove_tunnel_cli, porta_origem) == 4);

// The longest wait, in milliseconds, for room in fwstatexd's queue: the
// session daemon asks while it holds its session table.
constexpr int CLFWTD_KILL_WAIT_MS = 100;

// Asks that the client with address `ip` (network order) be disconnected on
// every member.  Failures are not reported: the server drops idle clients
// by itself.
void clfwtd_kill_client_by_ip(vku32 ip);
