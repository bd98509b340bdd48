// The cluster-state thread: the changes that the other cluster members made
// to their session tables, as fwledgerd delivers them to this member's
// dealer socket `s_st`, applied here.  Every member then gives the same
// address the same profile, whichever member the user logged in through.
//
// Each state's payload is a raw record of one exact length; a change of
// another length, or of a state this daemon does not deal, is reported
// (event 220) and dropped.  The texts a peer sent are terminated inside
// their fields before anything reads them.  Nothing is committed again and
// nothing is answered.
//
// Lock order of a replicated login: the session table's `rwlock` (write),
// then `rwlock_acls` (read) and `rwlock_req_type` (read) each for a moment,
// as a local login.
#pragma once

#include <cstddef>

#include "personad/fwpersonad_daemon.h"
#include "runtime/types/vktypes.h"

// The states this daemon deals; 1 (the login) is FWP_ST_LOGIN of
// fwpersonad_req_sess.h.
enum : vki32 {
  FWP_ST_LOGOUT = 2,
  FWP_ST_PING = 3,
  FWP_ST_KILL_SESS = 4,
  FWP_ST_LOGIN_CRYPT = 5,
  FWP_ST_LOGOUT_CRYPT = 7,
  FWP_ST_PING_CRYPT = 8,
  FWP_ST_NEW_USER_CODE = 43,
};

// The payload of a logout, a keep-alive and the end or refresh of a tunnel
// session: host byte order but `ip` (network order).
typedef struct fwpersonad_st_simple_ {
  vku32 ip;
  vku32 seq;       // the keep-alive sequence number; 0 in states 7 and 8
  vku32 user_num;  // the user's code; 0 in states 7 and 8
} fwpersonad_st_simple;
static_assert(sizeof(fwpersonad_st_simple) == 12);
static_assert(offsetof(fwpersonad_st_simple, seq) == 4 && offsetof(fwpersonad_st_simple, user_num) == 8);

// What became of one change.
enum FwpStResult {
  FWP_ST_APPLIED = 0,
  FWP_ST_SKIPPED = 1,      // nothing to do here: no such profile or session, an acknowledgement
  FWP_ST_READ_ERROR = -1,  // event 220
  FWP_ST_BAD_LENGTH = -2,  // event 220
  FWP_ST_UNKNOWN = -3,     // event 220
  FWP_ST_TABLE = -4,       // the session table refused the slot (event 220 or 49 for some)
  FWP_ST_KERNEL = -5,      // the kernel refused the login (event 124); it is undone
};

// The exact payload length of a dealt state, or -1 for any other number.
int fwpersonad_st_len(vki32 st);

// Checks one received change and applies it.  `data` need not be aligned.
FwpStResult fwpersonad_aplica_st(FwpDaemon* d, vki32 st, const void* data, int len);

// Receives one change from `d->s_st` and applies it; an acknowledgement of
// this member's own commit (state 0 without data) is skipped.
FwpStResult fwpersonad_le_st(FwpDaemon* d);

// The thread's body (`arg` is the daemon): waits for the socket and applies
// each change until the stop flag is seen after a wait (a wait lasts at most
// a second, so that a stopping daemon is not held up).
void* fwpersonad_thread_cluster_st(void* arg);

// Starts the thread as a service (fwpersonad_services.h) when the daemon has
// its dealer socket: 0, or -1.
int fwpersonad_start_cluster(FwpDaemon* d);
