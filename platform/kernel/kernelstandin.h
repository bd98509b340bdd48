// The firewall kernel module's control device, /dev/vekmar-api, as a Unix
// socket under the sandbox root.
//
// The kernel API unit sends each request's number, record and referenced
// buffers; this stand-in keeps what a module would keep (tables, address
// profiles, parameters, the clock rate, cluster control), answers the
// queries (counters, clock rate, cluster statistics, the tunnel query, the
// port-scan blocked list) from values a test sets, and records every request
// so that a test can ask what the system told the kernel.  A test can also
// make the next requests of a kind fail with an errno of its choice.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "standin/frameserver.h"
#include "standin/standin.h"
#include "store/kernel/fwcarga.h"
#include "store/kernel/fwkdevwire.h"

// One entry of a kernel table: the request's 264-byte data area, its
// `operador` and copies of the buffers its pointers referenced, by the
// pointer's offset in the request record.
struct KernelEntry {
  vku32 operador = 0;
  std::vector<vku8> data;
  std::map<vku32, std::vector<vku8>> refs;

  template <typename T>
  T as() const {
    T v{};
    std::memcpy(&v, data.data(), std::min(sizeof v, data.size()));
    return v;
  }
};

// An address's access profile as the session daemon set it.
struct KernelProfile {
  vku32 ip = 0;
  vku32 prof_num = 0;
  vku32 user_num = 0;
  vku8 type = 0;
  std::string group;
  std::vector<std::pair<int, int>> ports;  // (protocol, port) bound to it
  int refreshes = 0;
};

// A request as it arrived, with its result.
struct KernelRequestSeen {
  KdevRequest rq;
  int result = 0;
  int err = 0;
};

class KernelStandIn : public StandIn {
 public:
  static constexpr size_t kMaxLog = 100000;  // oldest requests are dropped beyond it

  const char* name() const override { return "kernel"; }
  int start(const std::string& root) override;
  void stop() override { server_.stop(); }

  // What it was told.
  std::vector<KernelRequestSeen> requests() const;
  // The requests of one number (and table, for the table requests; -1: any).
  std::vector<KernelRequestSeen> requests_of(unsigned long request, int table = -1) const;
  void clear_requests();
  // Forgets the address profiles it was given, as a module freshly loaded.
  void clear_profiles();
  std::vector<KernelEntry> table(int n) const;
  std::optional<KernelProfile> profile(vku32 ip, vku32 user_num) const;
  std::vector<KernelProfile> profiles() const;
  // The parameter's 392-byte value area as last set.
  std::optional<std::vector<vku8>> parameter(int n) const;
  int hz() const;
  std::vector<CoopClustOpCtl> cluster_ops() const;
  // Malformed frames answered with EINVAL, connections dropped for a broken head.
  int malformed() const;

  // What it answers.
  void set_hz(int hz);
  void set_counter(vku32 counter_nr, const fwcounter_data& d);
  void set_cluster_stat(const CoopClustStat& s);
  void add_tunnel(vku32 ip_src, vku32 ip_dst);
  // The port-scan blocked list: 12-byte records.
  void set_blocked_list(std::vector<vku8> records);
  // A list that grows while it is asked for: after each answer to a list
  // request, the next `per_answer` bytes of `more` join the blocked list.
  void grow_blocked_list(std::vector<vku8> more, size_t per_answer);
  // The next `times` requests of that number (and table; -1: any) fail with
  // `err`, after `skip` more of them went through.
  void fail(unsigned long request, int table, int err, int times = 1, int skip = 0);

  // One request, without the socket: the answer a module would give.
  KdevAnswer handle(const KdevRequest& rq);
  // One whole frame (head and body) as read from a connection: the answer
  // frame, or empty when the head is not a request head.
  std::vector<vku8> handle_frame(const vku8* frame, size_t len);

 private:
  struct Failure {
    unsigned long request;
    int table;
    int err;
    int times;
    int skip;
  };

  // The whole length of the request whose first `have` bytes are at `p`,
  // as UnixFrameServer asks it.
  size_t frame_length(const vku8* p, size_t have);
  KdevAnswer dispatch(const KdevRequest& rq);
  int include(int table, vku32 operador, const vku8* data, const KdevRequest& rq);
  int exclude(int table, const vku8* data);
  int remove(const tipo_cab_carga& h);
  int profile_op(const fwcarga_prof& p);
  int pscan_list(const KdevRequest& rq, KdevAnswer* an);
  int cluster(CoopClustOpCtl* c);
  bool take_failure(const KdevRequest& rq, int* err);

  mutable std::mutex lock_;  // guards everything below
  std::deque<KernelRequestSeen> log_;
  std::map<int, std::vector<KernelEntry>> tables_;
  std::map<std::pair<vku32, vku32>, KernelProfile> profiles_;
  std::map<int, std::vector<vku8>> params_;
  int hz_ = 1000;
  std::map<vku32, fwcounter_data> counters_;
  CoopClustStat stat_{};
  std::vector<CoopClustOpCtl> cluster_ops_;
  std::set<std::pair<vku32, vku32>> tunnels_;
  std::vector<vku8> blocked_;
  std::vector<vku8> blocked_more_;  // what joins blocked_ after each list answer
  size_t blocked_step_ = 0;
  std::vector<Failure> failures_;
  int malformed_ = 0;

  UnixFrameServer server_;
};
