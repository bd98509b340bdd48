// fwpersonad's main loop: the expiry sweep every 120 seconds, the wait on UDP
// port 1022 (the only moment the main thread lets its signals in), the
// pending reloads, and the dispatch of each datagram through the request
// table: session requests to the workers' rings, public keys answered at
// once, the control requests to their handlers, anything else reported.
#pragma once

#include <signal.h>

#include "personad/fwpersonad_daemon.h"

// The calling thread's mask with every handled signal let in: the mask of the
// loop's wait.
void fwpersonad_wait_mask(sigset_t* mask);

// One pass: sweep when the last was more than 119 seconds ago (always on the
// first pass), wait at most d->wait_ms for a datagram with `wait_mask` in
// force, run the pending reloads, then take one datagram.  Datagrams are
// read several at a time; within a burst (fewer than FWPERSONAD_BURST passes
// since the last wait, each of which took a datagram) one already read or
// waiting is taken without the wait.
void fwpersonad_main_loop(FwpDaemon* d, const sigset_t* wait_mask);

// Takes the next datagram, already read or waiting, cut to its type's exact
// length, and hands it to its handler; a datagram shorter than its type's
// length is dropped.  False when none was there.
bool fwpersonad_main_loop_take(FwpDaemon* d);

// Type 0, an unused type or one of 22 and more: event 140, priority 4, no
// reply.  `tipo_req` is the byte as received.
void invalid_command(const sockaddr_in& from, vku8 tipo_req);

// The pending reloads, through the reload hook.  `with_global` 1 in the
// main loop.
void fwpersonad_run_reloads(FwpDaemon* d, int with_global);

// Raises the main thread's priority and runs passes until the stop flag is
// set.
void fwpersonad_run_loop(FwpDaemon* d);
