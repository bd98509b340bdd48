// User codes: every user the firewall has seen, per authenticator, gets a
// number that stays the same across logins, restarts and cluster members.
// The kernel tells the users of one address apart by it and the proxies get
// it in the who-is answer; addresses without an identified user get one
// through a pseudo-user "**IP**_<address>" of authenticator "**IP**".
//
// The table is process-wide, sorted by user name then authenticator
// (bytewise), one record per key, guarded by the recursive mutex
// `mutex_user_codes`.  New codes are handed out only in this member's hash
// buckets (fwpersonad_loadb.h), are never one that the table already holds,
// and are replicated to the other members as cluster state 43
// (CONFL_ST_NEW_USER_CODE, the raw 176-byte record).  The saver
// (fwpersona_user_code.h) writes the table to user_codes.tab.
//
// Results that are codes are 64-bit: a code (an unsigned 32-bit number,
// never 0, 0xFFFFFFFE or 0xFFFFFFFF) or a negative error.  A caller that
// stores a result in a 32-bit `user_num` keeps the error as 0xFFFFFFFF or
// 0xFFFFFFFE, numbers no user ever gets.
//
// Entry points of the daemon's life:
//   start-up (configuration step): prof_user_codes_set_evento, then
//     prof_user_codes_set_cluster with the cluster-state socket, then
//     prof_reler_user_codes (loads the file, starts the saver);
//   the cluster-state thread, for state 43: prof_aplica_st_user_code;
//   stop: prof_user_codes_end (last save, saver joined).
#pragma once

#include <sys/types.h>

#include <vector>

#include "personad/fwpersona_user_code.h"
#include "personad/fwpersonad_sessoes.h"
#include "records/system/user_code.h"
#include "runtime/types/vktypes.h"

enum {
  PROF_CODES_GROW = 1024,          // records the table grows by
  PROF_CODES_PRUNE_ABOVE = 11999,  // records above which old address pseudo-users are dropped
  PROF_CODES_PRUNE_AGE = 21599,    // seconds a pseudo-user's first logon must lie in the past to go
  FWP_EV_ST_COMMIT = 220,
};

// Errors of the code functions.
enum : vki64 {
  PROF_CODE_NO_BUCKETS = -1,  // the heartbeat status exists but cannot be read; also: the table cannot grow
  PROF_CODE_NONE_LEFT = -2,   // no number of this member's buckets is free
};

// Where the events of the codes and of the state identifiers go (null: none
// raised).  Set once at start, before any other call.
void prof_user_codes_set_evento(fwpersona_evento_fn evento);

// The cluster-state socket (a dealer socket registered with fwledgerd,
// or any datagram socket) and the process id every state-43 commit is sent
// with.  Without a socket (-1, the default) new codes are not replicated.
void prof_user_codes_set_cluster(int s_st, pid_t pid);

// Start-up: reads user_codes.tab into the table (sorted, one record per key:
// a duplicated key keeps its first non-zero code), sets the next candidate
// to the largest code plus one, and starts the saver.  0; -13 the file
// cannot be read (the table is then empty and the file is never written, so
// the stored codes survive until the damage is looked at); the saver's
// start codes.  Codes are handed out in every case.
int prof_reler_user_codes();

// Stop: ends the saver, which writes the pending changes first.  0, or -1
// when no saver ran.  The table stays in memory.
int prof_user_codes_end();

// The code of (`username`, `authenticator`) of `rec`; a key the table does
// not hold, or holds with code 0, is given a new code (stored in the table
// and in `rec`, and replicated).  The rest of `rec` (group, first logon) is
// stored with a new key.
vki64 prof_get_code(clfwverify_user_code* rec);

// The code of a session's user: the key is the session's `nome` (63
// characters at most) and `domain` (36 at most; none for a smart-card
// session), with `group` (the session's group, 63 at most) and first logon 0.
vki64 prof_get_user_serial(const fwpersonad_sessao* sess, const char* group);

// A new code for `rec`'s key when it holds none: the table's code when the
// key already has one, else a new code of this member's buckets stored in
// the table and `rec`, then replicated (after the table's lock is released;
// a failed commit raises event 220 and the code stays).  PROF_CODE_NO_BUCKETS
// or PROF_CODE_NONE_LEFT (the table unchanged), or -1 when the table cannot
// grow (event 49).
vki64 prof_get_new_user_code(clfwverify_user_code* rec);

// Adds `rec` (its texts taken up to their fields' last byte) to the table,
// pruning old address pseudo-users first when it holds more than 11999
// records.  A key already present keeps its code, except that a code 0
// there takes `rec`'s code.  The code the table then holds for the key, or
// -1 when the table cannot grow (event 49).  Counts as one change for the
// saver either way.
vki64 prof_add_user_code(const clfwverify_user_code* rec);

// The cluster-state thread's handler of state 43: `data` is the raw
// record of `len` bytes as another member sent it.  Its texts are taken up
// to their fields' last byte; a record with code 0 is given a code as a
// local lookup would (so every member ends with the same one).  The code
// the table holds for the key, or -3 when `len` is not 176 (nothing
// changed); the other errors as prof_get_code's.
vki64 prof_aplica_st_user_code(const void* data, int len);

// ---- For tests and tools ----------------------------------------------------

// A copy of the table, taken under its lock.
std::vector<clfwverify_user_code> prof_user_codes_snapshot();
// The next candidate code.
vku32 prof_user_codes_next();
// Empties the table (the saver must not run) and sets the next candidate
// to 1; the cluster socket and the event function stay.
void prof_user_codes_reset();
