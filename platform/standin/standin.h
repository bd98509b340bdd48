// The stand-ins for the appliance's platform.
//
// Each stand-in is a server that starts on a sandbox root (binding the real
// socket or device names under it), stops, and lets a test ask what it was
// told.  The system's code reaches it exactly as it reaches the platform on
// the appliance; only what answers at the far end differs.
#pragma once

#include <memory>
#include <string>
#include <vector>

class StandIn {
 public:
  virtual ~StandIn() = default;
  // The name the runner program knows it by.
  virtual const char* name() const = 0;
  // Binds under `root` (the sandbox root, not empty) and starts serving:
  // 0, or -1 with errno and nothing left bound.
  virtual int start(const std::string& root) = 0;
  // Stops serving, waits for its threads and removes what it bound.  Safe to
  // call when not started and more than once.
  virtual void stop() = 0;
};

// A new stand-in of that name, or null for a name none has.
std::unique_ptr<StandIn> standin_make(const std::string& name);
// Every name standin_make knows, in a fixed order.
std::vector<std::string> standin_names();
