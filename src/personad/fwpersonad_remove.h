// The end of a session that did not log out: a kill (from the local socket,
// replicated from another cluster member, or a login of the same user
// elsewhere in single-login mode) and the expiry of idle sessions.  Each
// ended session is told, in order, to the client, the listeners of address
// changes, fwverifyd, the VPN companion, the remote-access VPN server, the
// kernel and the cluster.
//
// Everything here runs under the write side of the session table's lock
// `rwlock`: the messages to other daemons go out while it is held, so that
// a late notice of an ended session never overtakes a newer login of the
// same address.  Every peer is therefore sent to without blocking beyond a
// short bound, and the kernel and the cluster without waiting for answers.
// Lock order: `rwlock`, then `rwlock_req_type` (read, per timeout test), then
// the notification list's lock.
#pragma once

#include "personad/fwpersonad_daemon.h"

enum { FWP_EV_SESSION_ENDED = 139 };

// Removes `s` of `entry` (found by the caller, who holds `rwlock` for
// writing), telling everyone above.  Only `ip` and `user_num` of `kill` are
// read; with `commit` (the kill started on this member) the session-ended
// packet is sent, event 139 raised and the kill replicated, which a kill
// replicated from another member does not do again.  0, or the table's
// PROF_WRONG_ARG when the pointers do not name a session of the daemon's
// table (then nothing is sent).
int remove_sessao(FwpDaemon* d, const fwpersonad_kill_sess& kill, fwpersonad_sessao* s, fwpersonad_indice* entry,
                  int commit);

// Undoes a login whose kernel login failed (the caller holds `rwlock` for
// writing): the new session `s` of `ip` leaves the table, its state id is
// freed when this member gave it (`free_st_id`), and when the slot held an
// `earlier` session (a copy), that session's kernel login is undone and its
// listeners told, or the kernel would keep a profile that no entry of the
// table will ever expire.  Nothing is announced of the new session.
void desfaz_sessao(FwpDaemon* d, vku32 ip, bool many, const fwpersonad_sessao* s, const fwpersonad_sessao* earlier,
                   bool free_st_id);

// Takes the write lock and removes the session of the record's address and
// user code; one that does not exist changes nothing.
void mata_sessao(FwpDaemon* d, const fwpersonad_kill_sess& kill, int commit);

// Takes the write lock and removes every session, each as a kill of this
// member.  The table is emptied from its end, so no removal moves the
// sessions still to come.
void mata_todas_sessoes(FwpDaemon* d);

// The expiry sweep, under the write lock with one time taken at its start:
// each holder (the session-protocol client, the tunnel services) whose time
// stamp is older than its request type's timeout lets go, port bindings age,
// and a session that no holder keeps ends.  An expired session gets no
// session-ended packet, no notice to fwverifyd and no VPN server
// disconnection: those belong to kills.
void limpa_perfis(FwpDaemon* d);
