// The kernel module's capture device, /dev/vekmar-bpf, as a Unix socket under
// the sandbox root.
//
// Each connection is one open file of the device: it keeps the bind and the
// filter program it was given, and the packets captured for it.  A test
// queues packets; each bound descriptor whose program accepts a packet gets
// its own copy (cut to the length the program returns), and a read hands out
// as many whole queued records as fit, or fails with EAGAIN when none waits,
// as a non-blocking descriptor of the device does.  While records wait the
// descriptor is readable for poll: the stand-in sends a notice when the first
// one is queued and after every answer that leaves some.  Raw bytes can be queued
// too, to hand a reader what a faulty module might.  A test can ask what
// each descriptor was told and make the next requests of a kind fail.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standin/frameserver.h"
#include "standin/standin.h"
#include "store/kernel/fwbpfdev.h"
#include "store/kernel/fwkdevwire.h"

// One open file of the device as the stand-in holds it.
struct BpfDescriptor {
  vku64 conn = 0;  // the connection, in the order they were opened
  bool bound = false;
  fwbpf_bind_info bind{};
  std::vector<fwbpf_insn> program;        // empty: no filter
  std::deque<std::vector<vku8>> pending;  // what the next reads hand out, oldest first
};

class BpfDevStandIn : public StandIn {
 public:
  // The largest program the device takes, as the kernel's own limit.
  static constexpr size_t kMaxInsns = 4096;

  const char* name() const override { return "bpfdev"; }
  int start(const std::string& root) override;
  void stop() override { server_.stop(); }

  // The open descriptors, oldest first.
  std::vector<BpfDescriptor> descriptors() const;
  // Frames that could not be parsed.
  int malformed() const;

  // The interfaces it captures on; once set, a bind to another name is
  // refused with ENODEV (until then every name is taken).
  void set_interfaces(std::set<std::string> names);
  // A packet for every bound descriptor whose program accepts it: the header
  // as given, with `pkt_len` the bytes kept and `pkt_wire_len` the whole
  // length when the header leaves it 0.
  void queue_packet(const fwbpf_pkt_hdr& hdr, const std::vector<vku8>& data);
  // Bytes handed out as they are, as one record, to every bound descriptor.
  void queue_raw(const std::vector<vku8>& bytes);
  // The next `times` requests of that number (KDEV_READ for reads) fail with `err`.
  void fail(unsigned long request, int err, int times = 1);

  // One request of connection `conn`, without the socket.
  KdevAnswer handle(vku64 conn, const KdevRequest& rq);
  // One whole frame of connection `conn`: the answer frame, followed by a
  // notice when records are left waiting; empty for a head that is not a
  // request's.
  std::vector<vku8> handle_frame(vku64 conn, const vku8* frame, size_t len);

 private:
  struct Failure {
    unsigned long request;
    int err;
    int times;
  };
  int bind(BpfDescriptor* d, const KdevRequest& rq);
  int set_filter(BpfDescriptor* d, const KdevRequest& rq);
  int read(BpfDescriptor* d, const KdevRequest& rq, KdevAnswer* an);
  bool take_failure(unsigned long request, int* err);
  void add_pending(BpfDescriptor* d, std::vector<vku8> rec);

  mutable std::mutex lock_;  // guards everything below
  std::map<vku64, BpfDescriptor> descs_;
  std::set<std::string> interfaces_;
  bool interfaces_set_ = false;
  std::vector<Failure> failures_;
  int malformed_ = 0;

  UnixFrameServer server_;
};
