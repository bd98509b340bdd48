// The service threads beside the main loop: the local socket, the listing
// and the cluster state.  Each waits at most FWP_STOP_CHECK_MS at a time for
// its descriptor, so that it sees the stop flag, and the main thread joins
// them all before it frees the table, the listener list and the sockets
// they use.
#pragma once

#include "personad/fwpersonad_daemon.h"

// A service's wait: a change that never comes must not keep a stopping
// daemon waiting longer than this.
constexpr int FWP_STOP_CHECK_MS = 1000;

// Starts `body(d)` on a thread of its own: 0, or -1 when no thread can be
// made.  Called by the main thread only.
int fwpersonad_start_service(void (*body)(FwpDaemon*), FwpDaemon* d);
// Sets the stop flag and joins every started service (each sees the flag
// within FWP_STOP_CHECK_MS).
void fwpersonad_join_services();

// Waits for `fd` to become readable: true when it is; false after the
// stop-check time, on an interruption, or once the stop flag is set.
bool fwpersonad_service_wait(int fd);
