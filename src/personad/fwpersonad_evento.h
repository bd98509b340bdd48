// An event that a check decided on, handed back for the caller to raise
// through the daemon's event function (module 14, action 128).  The checks
// run under locks that raising must not be nested in, and the event queue
// is the caller's; so they describe the event instead of sending it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <utility>

#include "runtime/types/vktypes.h"

enum {
  FWP_EV_NO_MEMORY = 49,
  FWP_EV_NO_SOCKET = 60,
  FWP_EV_PEER_FAILED = 102,
  FWP_EV_NOT_REGISTERED = 137,
  FWP_EV_INVALID_REQUEST = 140,
  FWP_EV_CLUSTER_STATE = 220,
  FWP_EV_USER_REFUSED = 136,
  FWP_EV_DEFAULT_ACCEPTED = 138,
  FWP_EV_ADDRESS_BLOCKED = 342,
  FWP_EV_CLIENT_SECURITY = 347,
};

enum { FWP_PRI_ERROR = 3, FWP_PRI_REFUSED = 4, FWP_PRI_BLOCKED = 5, FWP_PRI_INFO = 6 };

struct FwpEvento {
  bool raised = false;  // false: no event
  vku16 tipo = 0;       // event number
  vku8 pri = 0;         // priority
  std::string msg1;     // first text ("" for none)
  std::string msg2;     // second text

  void set(vku16 t, vku8 p, std::string m1, std::string m2) {
    raised = true;
    tipo = t;
    pri = p;
    msg1 = std::move(m1);
    msg2 = std::move(m2);
  }
};

// The daemon's events go to fweventd through the process's event queue as
// action 128 of module 14.
enum { FWP_EV_ACTION = 128, FWP_EV_MODULE = 14 };

// Queues one event; a null text is sent empty.  Never blocks on fweventd.
void fwpersonad_gera_evento(int pri, int tipo, const char* msg1, const char* msg2);
// Raises what a check handed back; nothing when it decided on no event.
void fwpersonad_raise(const FwpEvento& ev);

// A cluster-state commit that failed (`result` and the error number of the
// commit): event `tipo` with priority 3, "Comitando" and a second text of at
// most 99 characters that says whether the cluster was over its capacity
// (error 11) or which state failed.
void gera_evento_commit(int tipo, int st, int result, int err);
std::string fwpersonad_commit_text(int st, int result, int err);

// The second text of the invalid-request event: "Origem: <client> tipo_req:
// <the type byte as a character>".  A control byte is shown as '?', so no
// request can end the text early or put a control character into the log.
std::string fwpersonad_invalid_text(const sockaddr_in& from, vku8 tipo_req);

// The last event of a process about to end: queued as above, then waits at
// most `max_ms` milliseconds (real time) until the queue's sender has handed
// it to fweventd, so that it does not go down with the process.  True when
// it went out.  Meant for the start-up, when nothing else is being queued.
bool fwpersonad_gera_evento_final(int pri, int tipo, const char* msg1, const char* msg2, int max_ms);

// Waits at most `max_ms` milliseconds (real time) until no event waits in the
// queue: true when none does.  Before the queue is closed at the end.
bool fwpersonad_events_drain(int max_ms);
