// An event that a check decided on, handed back for the caller to raise
// through the daemon's event function (module 14, action 128).  The checks
// run under locks that raising must not be nested in, and the event queue
// is the caller's; so they describe the event instead of sending it.
#pragma once

#include <string>
#include <utility>

#include "runtime/types/vktypes.h"

enum {
  FWP_EV_NO_MEMORY = 49,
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
