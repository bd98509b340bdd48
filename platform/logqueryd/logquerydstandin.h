// fwlogqueryd, the log-query daemon, on a sandbox root: it serves queries on
// its stream socket from records a test gives it per record type (skipping
// and cutting as asked, the reply's check word made with the system's
// function), records every query, and can be told to answer with raw bytes
// or not at all.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "standin/unixserver.h"
#include "store/eventlog/fwcllog.h"

class LogquerydStandIn : public StandIn {
 public:
  ~LogquerydStandIn() override { stop(); }
  const char* name() const override { return "fwlogqueryd"; }
  int start(const std::string& root) override;
  void stop() override;

  // The records that queries of `type` search.
  void set_records(int type, std::vector<fwlogquery_resdata> recs);
  // These bytes answer the next queries instead (then the connection closes).
  void set_raw_reply(std::vector<vku8> bytes);
  // Queries are read and never answered.
  void set_silent(bool on);

  // The contexts of the queries received, and how many had a wrong check
  // word (those are not answered: the connection is closed).
  std::vector<fwlogquery_ctx> queries() const;
  int bad_check_words() const;

 private:
  void serve(StandInConnection& c);

  UnixStreamServer server_;
  mutable std::mutex lock_;  // guards everything below
  std::map<int, std::vector<fwlogquery_resdata>> recs_;
  std::vector<vku8> raw_;
  bool silent_ = false;
  std::vector<fwlogquery_ctx> queries_;
  int bad_ = 0;
};
