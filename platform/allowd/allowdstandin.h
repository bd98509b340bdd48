// fwallowd, the quota daemon, on a sandbox root: it takes the 144-byte
// requests on fwallowd.socket and keeps them; the test then answers each
// one as it chooses (a status, a list written as a list file in the run
// directory, any bytes at all), or keeps silent.  Answers leave from the
// daemon's own socket, as the real daemon's do.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "modules/quota/clfwallow.h"
#include "standin/dgramserver.h"
#include "standin/standin.h"

class AllowdStandIn : public StandIn {
 public:
  ~AllowdStandIn() override { stop(); }
  const char* name() const override { return "fwallowd"; }
  int start(const std::string& root) override;
  void stop() override;

  // Waits (up to 30 s of real time) until `n` requests came in; the
  // requests so far.
  std::vector<fwallowd_query> wait_queries(size_t n);

  // Answers `q` with its id and type and the given status and kilobytes.
  bool answer(const fwallowd_query& q, int status, vku32 kbytes_left = 0);
  // Writes `items` to a list file in the run directory and answers `q`
  // with its path.
  bool answer_list(const fwallowd_query& q, const std::vector<clfwallow_list_item>& items);
  // The 28-byte head of an answer to `q`, followed by `tail` (a file name
  // and its zero, say), sent to q's socket.
  bool answer_raw(const fwallowd_query& q, const std::string& tail, int status = 0);
  // The path list files go to: "<root>/vekmar/bin/firewall/run/allowd-list.<id>".
  std::string list_path(vku32 id) const;

 private:
  std::string root_;
  UnixDgramServer server_;
  int fd_ = -1;
  std::mutex lock_;  // guards what follows
  std::condition_variable arrived_;
  std::vector<fwallowd_query> queries_;
};
