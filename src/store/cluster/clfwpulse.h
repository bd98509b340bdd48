// The read-only view of the heartbeat daemon's shared status and the cluster
// queries answered from it.
//
// The segment is found through the System V key that ftok makes, with
// project id 0, from the heartbeat daemon's program file under the sandbox
// root.  When the daemon has not created it, every query answers as for no
// cluster: type 0, not a failover slave, time zone 0, no members, no buckets.
// The queries made on every event (the failover-slave test, the time zone)
// keep their attachment and find the key again only when the daemon removed
// the segment or the root changed.
#pragma once

#include "runtime/types/vktypes.h"
#include "store/cluster/fwpulsed.h"

// Attaches the status read-only: 0 and the mapping in *out; -1 when the
// segment does not exist (no program file, no segment of its key); -2 when it
// cannot be attached or is smaller than the status record.  *out is null on
// failure.  Every success is paired with clfwpulse_detach_status.
int clfwpulse_attach_status(const fwpulse_status** out);
// Detaches what clfwpulse_attach_status gave; null is ignored.
void clfwpulse_detach_status(const fwpulse_status* st);

// A copy of the status taken in one piece, its member count bounded to
// 0 ... FWPULSE_MAX_FIREWALLS: 0, or the attach error with *out cleared.
int clfwpulse_read_status(fwpulse_status* out);

// The status's cluster type; 0 when it cannot be attached.
int clfwpulse_get_cluster_type();
// 1 when the status shows a cluster with one master (type 2 or 3), at least
// two members and not one bucket served by this member; else 0.
int clfwpulse_is_cl_failover_and_slave();
// The cluster's time-zone value; 0 when the status cannot be attached.
int clfwpulse_getcltz();
// Kept for its callers: always 0.
int clfwpulse_get_status();

// The member count (bounded) and the identifiers of the members: `ids` holds
// FWPULSE_MAX_FIREWALLS entries, the unused ones cleared.  0; or the attach
// error with no members.
int clfwpulse_get_members(int* n, vkid* ids);
// The bucket map (FWPULSE_HBA_BYTES bytes): 0; or the attach error with the
// map cleared (no bucket served).
int clfwpulse_get_bucket_map(vku8* hba);
// 1 when the status shows bucket `b` served by this member; else 0 (also when
// the status cannot be attached).
int clfwpulse_owns_bucket(int b);
// 1 when this member is the master (localIP equal to masterIP); 0 when not or
// when the status cannot be attached.
int clfwpulse_is_master();
