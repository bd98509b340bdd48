// fwstatexd, the generic cluster-state daemon, on a sandbox root: it records
// the operation requests and file replication requests it gets (from root
// only), answers file requests with a result the test sets, and answers
// cluster data queries with data, a status, or "busy" until a time on the
// system's clock, so a test can drive every path of a client's conversation.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/dgramserver.h"
#include "standin/standin.h"
#include "standin/unixserver.h"
#include "store/confl/fwstatexd.h"

struct StatexQuery {
  StatexdConv kind;
  std::vector<vku8> info;
};

class StatexStandIn : public StandIn {
 public:
  const char* name() const override { return "fwstatexd"; }
  int start(const std::string& root) override;
  void stop() override;

  // How queries are answered.
  void set_data(StatexdConv kind, std::vector<vku8> data);
  void set_status(StatexdConv kind, FwstatexResp status);
  // Raw bytes sent in place of an answer (then the connection closes).
  void set_raw_answer(StatexdConv kind, std::vector<vku8> bytes);
  // Answers "in use" to every query until vk_time_ms() reaches `ms`.
  void set_busy_until_ms(long long ms);
  void set_file_result(vki32 result);

  // What it was told.
  std::vector<fwstatex_data> operations() const;
  std::vector<StatexQuery> queries() const;  // attempts, busy ones included
  int cancels() const;
  std::vector<GenFilePkt> files() const;
  int refused() const;
  int malformed() const;

 private:
  void serve(StandInConnection& c);
  void on_operation(const Datagram& d);
  void on_file(const Datagram& d);

  UnixDgramServer dgrams_;
  UnixStreamServer conv_;
  std::string root_;

  mutable std::mutex lock_;  // guards everything below
  std::map<vki32, std::vector<vku8>> data_;
  std::map<vki32, FwstatexResp> status_;
  std::map<vki32, std::vector<vku8>> raw_;
  long long busy_until_ms_ = 0;
  vki32 file_result_ = 0;
  std::vector<fwstatex_data> ops_;
  std::vector<StatexQuery> queries_;
  int cancels_ = 0;
  std::vector<GenFilePkt> files_;
  int refused_ = 0;
  int malformed_ = 0;
};
