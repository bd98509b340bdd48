// What a logged-in workstation client sends after its login, each message
// proving with a digest keyed by the session's secret that it holds the
// session: keep-alives (types 5 and 15) refresh the session here and at
// the kernel, logouts (6 and 16) end it, and port bindings (18) tie a source
// port of a multi-user address to one user's session.  Keep-alives and
// logouts are replicated to the cluster (states 3 and 2) and answered (types
// 7 and 17); port bindings are neither.
//
// The handlers run in the main loop with the reload signals blocked.  Each
// takes the session table's write lock: keep-alives write their session's
// sequence number and time, which the listing and local-socket threads read
// under the read side.  Kernel calls come after the lock is let go.
//
// The message names the session's address in `ip_src` (0: the datagram's
// source).  Another address is taken only from a listed authenticator host,
// as for session requests; the kernel call and the listeners are told of
// the session's address, the events name the datagram's source.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "personad/fwpersonad_cluster.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_udp.h"
#include "runtime/crypto/md5.h"

enum { FWP_EV_LOGOUT = 139, FWP_EV_BIND_PORT = 124 };

// How a control message ended, for the callers that care (tests).
enum FwpCtlResult {
  FWP_CTL_DONE = 0,        // applied (and answered, but for a port binding)
  FWP_CTL_NO_SESSION = 1,  // answered with status 1 (a port binding: dropped)
  FWP_CTL_REFUSED = -1,    // event 140, no answer
  FWP_CTL_FAILED = -2,     // the table or the kernel failed; a port binding only
};

// The control digests: MD5 of MD5(secret) and the record's fields as they
// travel (the status, then `tipo`, for the two control records).
void fwpersonad_ctl_digest(const vku8 secret[16], const fwpersonad_ctl& c, vku8 tipo, vku8 out[MD5_DIGEST_LEN]);
void fwpersonad_ctl_ex_digest(const vku8 secret[16], const fwpersonad_ctl_ex& c, vku8 tipo, vku8 out[MD5_DIGEST_LEN]);
void fwpersonad_port_ctl_digest(const vku8 secret[16], const fwpersonad_port_ctl& p, vku8 out[MD5_DIGEST_LEN]);

// Keep-alive or logout (`tipo` 5 or 6) of a single-user address, answered
// with type 7 from `ip_fw` under the request's `versao`.
int valida_ctl(FwpDaemon* d, vku8 versao, vku8 tipo, const fwpersonad_ctl& ctl, const sockaddr_in& from, vku32 ip_fw);
// The same (15 or 16) for one user of a multi-user address, answered with type 17.
int valida_ctl_ex(FwpDaemon* d, vku8 versao, vku8 tipo, const fwpersonad_ctl_ex& ctl, const sockaddr_in& from,
                  vku32 ip_fw);
// A port binding (18): never answered.
int valida_port_ctl(FwpDaemon* d, const fwpersonad_port_ctl& port, const sockaddr_in& from);

// The main loop's hooks: the record taken out of the request (whose header
// digest was checked), the reply's source chosen from the header and the
// address the datagram arrived on.
void ping_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on);
void many_ping_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on);
void bind_port_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on);
