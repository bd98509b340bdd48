// The heartbeat daemon fwpulsed as far as the rest of the system sees it: its
// status in a System V shared-memory segment, keyed by ftok (project id 0)
// of its program file under the sandbox root.
//
// On start it places a program file there when there is none, creates the
// segment and fills it with the status of a member standing alone; a test
// then writes the status it wants.  On stop the segment is removed, so that
// no segment outlives the stand-in (segments are machine-wide, and tests on
// other roots run at the same time).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "standin/standin.h"
#include "store/cluster/fwpulsed.h"

class FwpulsedStandIn : public StandIn {
 public:
  ~FwpulsedStandIn() override { stop(); }

  const char* name() const override { return "fwpulsed"; }
  int start(const std::string& root) override;
  void stop() override;

  // Changes the live status under the stand-in's lock; nothing when not started.
  void update(const std::function<void(fwpulse_status&)>& change);
  // A copy of the live status (cleared when not started).
  fwpulse_status status() const;
  // The segment's id, -1 when not started.
  int segment() const;

  // The status of a member standing alone: no cluster, itself the only
  // member and master, every bucket its own.
  static fwpulse_status standalone(vkid id);

 private:
  mutable std::mutex lock_;
  int id_ = -1;
  fwpulse_status* st_ = nullptr;
};
