/*
 * Packs one client address, its ports left zero, into a fwstatexd request and sends it with a
 * bounded wait.
 */
#include "store/confl/clfwtd.h"

#include <cstring>

#include "store/confl/clfwadminlog.h"

void clfwtd_kill_client_by_ip(vku32 ip) {
  remove_tunnel_cli cli{};
  cli.ip = ip;
  fwstatex_data req{};
  req.len = sizeof cli;
  req.st = FWSTATEXD_CONF_DEL_TUNNEL_CLI;
  std::memcpy(req.buffer, &cli, sizeof cli);
  confl_send_conf_to_statexd_within(&req, CLFWTD_KILL_WAIT_MS);
}
