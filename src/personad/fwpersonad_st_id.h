// Cluster state identifiers: every session gets one, the item id of its
// login at the cluster-state daemon; a logout, kill or end cancels that
// item by the same id.  This member hands out only identifiers of its own
// hash buckets (fwpersonad_loadb.h) and never one in use here, its own or
// one that a login replicated from another member carried.
//
// The used identifiers are process-wide, sorted, without duplicates, guarded
// by `mutex_st_id`; they start empty with the daemon.  Identifiers return to
// use when their sessions end (prof_remove_st_id); the identifier of a
// session that a new login replaced stays used until the daemon restarts.
#pragma once

#include <vector>

#include "personad/fwpersona_user_code.h"
#include "runtime/types/vktypes.h"

enum { PROF_ST_ID_GROW = 1024 };

// Where the no-memory event goes (null: none raised).  Set once at start.
void prof_st_id_set_evento(fwpersona_evento_fn evento);

// A new identifier, marked used; 0 when none can be given (the heartbeat
// status exists but cannot be read, no identifier of this member's buckets
// is free, or no memory: event 49).
vku32 prof_get_new_st_id();
// Frees an identifier; one not used changes nothing.
void prof_remove_st_id(vku32 id);
// Marks an identifier used (a session replicated from another member); one
// already used changes nothing.  No memory raises event 49.
void prof_acrescenta_st_id(vku32 id);

// ---- For tests and tools ----------------------------------------------------

bool prof_st_id_used(vku32 id);
std::vector<vku32> prof_st_id_snapshot();
// Forgets every identifier and sets the next candidate to 1.
void prof_st_id_reset();
