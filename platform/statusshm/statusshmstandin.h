// The status segment that fwsentryd, fwsitefilterd and fweventd keep for the
// agents they serve, as far as readers see it: a System V segment keyed by
// ftok (project id 0) of the daemon's program file under the sandbox root,
// holding an `ids_status`.
//
// On start it places the program file when there is none, creates the
// segment and clears it; a test then writes the status it wants.  On stop
// the segment is removed (segments are machine-wide, and tests on other
// roots run at the same time).
#pragma once

#include <mutex>
#include <string>

#include "modules/agents/clfwstat.h"
#include "standin/standin.h"

class StatusShmStandIn : public StandIn {
 public:
  // `program`: the daemon's program name, such as "fwsentryd".
  explicit StatusShmStandIn(std::string program);
  ~StatusShmStandIn() override { stop(); }

  const char* name() const override { return label_.c_str(); }
  int start(const std::string& root) override;
  void stop() override;

  // Writes the daemon's status and the entity name it serves; nothing when
  // not started.
  void set(vku16 status, const std::string& agent);
  // The segment's id, -1 when not started.
  int segment() const;

 private:
  std::string program_;
  std::string label_;
  mutable std::mutex lock_;  // guards what follows
  int id_ = -1;
  ids_status* st_ = nullptr;
};
