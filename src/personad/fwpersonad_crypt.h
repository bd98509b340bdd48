// The sessions that tunnel services (fwvpnlinkd) hold: registered over
// socket.prof (or replicated from another cluster member) for a user that
// got an address inside a tunnel, refreshed every 30 seconds, ended when the
// tunnel goes.  Such a session sits in the session table like any other,
// with `n_crypt` set while the tunnel service holds it; a session-protocol
// client (`prof`) may hold the same session at the same time.
//
// Lock order: the session table's `rwlock` (write) before `rwlock_req_type`
// and `rwlock_acls` (read), the order of every path of the daemon.
#pragma once

#include "personad/fwpersonad_cluster.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_evento.h"

// The cluster's states of tunnel sessions (fwpersonad_cluster.h): the
// 1872-byte registration, the end (cancelling the registration's item) and
// the refresh, each with a 12-byte record (address, sequence 0, user code 0).
enum { FWP_EV_TUNNEL_END = 139, FWP_EV_DEFAULT_PROFILE = 366 };

// Makes (or finds) the session of a registration, under the session table's
// write lock: the session, or null with the table's code in `*err` (1: no
// profile of the name the rules give; the session then stays in the table
// with its tunnel hold and no kernel login).  A session whose request type
// outranks the registration's is returned unchanged.  A refused kernel login
// is described in `*ev` and the session still returned.
fwpersonad_sessao* cria_nova_sessao_crypt(FwpDaemon* d, const fwpersonad_local_add& add, int* err, FwpEvento* ev);

// A registration: the session made, replicated as state 5 (`commit` 1) and
// logged as established.  0, or the table's code (1: no such profile).
int inclui_sessao_crypt(FwpDaemon* d, const fwpersonad_local_add& add, int commit);

// Refresh (`refresh` 1) or end (0) of the tunnel session of `ip` (network
// order); with `commit` replicated as state 8 or 7.  An end takes the
// session out of the table unless a session-protocol client holds it too.
void refresh_dec_sessao(FwpDaemon* d, int refresh, vku32 ip, int commit);

// Single-login mode (`d->single_login`): the first session of the table (in
// table order) whose user is `nome` (exact when `case_sensitive`, else
// ignoring case) is killed with replication, unless it sits at `ip`, the
// address of the login being made.  The session table's lock must not be
// held by the caller.
void check_single_login(FwpDaemon* d, const char* nome, vku32 ip, int case_sensitive);

// Every session that only tunnel services hold leaves the table; the others
// lose their tunnel hold.  Nothing is told to anyone.
void flush_sessao(FwpDaemon* d);
