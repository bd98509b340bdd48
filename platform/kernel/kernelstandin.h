// The firewall kernel module's control device, /dev/vekmar-api, as a
// shared-memory segment under the sandbox root.
//
// start() creates the segment (fwkdevshm.h) at the device path; every
// process that opens the device there runs its requests on the segment's
// tables in its own thread, as kernel code runs in the caller's context, and
// this stand-in reads the same tables: what the system told the kernel (the
// requests in order, tables, address profiles, parameters, the clock rate,
// cluster control), and sets what the kernel answers (counters, clock rate,
// cluster statistics, the tunnel query, the port-scan blocked list) and the
// failures the next requests of a kind meet.  No thread of it waits for
// work.  Before start(), and when never started, the same tables live in
// this process only, for a test that hands it requests itself.
//
// The framing of requests over a Unix socket (fwkdevwire.h) is still
// answered by handle_frame(), and start_socket() serves it on a path, for
// the tests of that framing and of the socket transport.
#pragma once

#include <algorithm>
#include <cstring>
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
#include "store/kernel/fwkdevshm.h"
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
using KernelProfile = KdevShmProfile;

// A request as it arrived, with its result.
using KernelRequestSeen = KdevShmLogged;

class KernelStandIn : public StandIn {
 public:
  static constexpr size_t kMaxLog = KDEV_MAX_LOG;  // oldest requests are dropped beyond it

  KernelStandIn() = default;
  ~KernelStandIn() override;
  KernelStandIn(const KernelStandIn&) = delete;
  KernelStandIn& operator=(const KernelStandIn&) = delete;

  const char* name() const override { return "kernel"; }
  // Creates the segment at the device path under `root`, with whatever this
  // stand-in was told before.  0, or -1 with errno.
  int start(const std::string& root) override;
  // Removes the device path (processes that mapped it keep their mapping)
  // and stops the socket server.
  void stop() override;
  // Serves the socket framing at `path`: 0, or -1 with errno.
  int start_socket(const std::string& path);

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
  // Times a process died holding the segment's mutex and the next one took it over.
  int owner_deaths() const;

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

  // One request, as a process that opened the device runs it.
  KdevAnswer handle(const KdevRequest& rq);
  // One whole frame (head and body) as read from a connection: the answer
  // frame, or empty when the head is not a request head.
  std::vector<vku8> handle_frame(const vku8* frame, size_t len);
  // The segment itself (a test that needs a holder of its mutex to die).
  KdevShm* segment() const;

 private:
  // The whole length of the request whose first `have` bytes are at `p`,
  // as UnixFrameServer asks it.
  size_t frame_length(const vku8* p, size_t have);

  mutable std::mutex lock_;         // guards the three below
  mutable KdevShm* shm_ = nullptr;  // made on first use when not started
  std::string path_;                // the segment's file while started
  int malformed_ = 0;

  UnixFrameServer server_;
};
