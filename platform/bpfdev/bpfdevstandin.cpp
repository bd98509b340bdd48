#include "bpfdev/bpfdevstandin.h"

#include <pcap/bpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "standin/kdevframes.h"

namespace {

const KdevBuf* buf_at(const KdevRequest& rq, size_t offset) {
  for (const KdevBuf& b : rq.bufs)
    if (b.offset == offset) return &b;
  return nullptr;
}

// The instructions a classic filter machine runs.  libpcap's validator looks
// at the class and operand of each, not the whole code, and its machine
// stops the process on a code it does not know, so the stand-in refuses
// those programs as the kernel's checker does.
bool known_code(vku16 code) {
  static constexpr vku16 kCodes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c,
                                     0x1d, 0x20, 0x24, 0x25, 0x28, 0x2c, 0x2d, 0x30, 0x34, 0x35, 0x3c, 0x3d, 0x40,
                                     0x44, 0x45, 0x48, 0x4c, 0x4d, 0x50, 0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74,
                                     0x7c, 0x80, 0x81, 0x84, 0x87, 0x94, 0x9c, 0xa4, 0xac, 0xb1};
  return std::binary_search(std::begin(kCodes), std::end(kCodes), code);
}

// The bytes of the packet `program` keeps (all of them without a program).
size_t kept_bytes(const std::vector<fwbpf_insn>& program, const std::vector<vku8>& data, vku32 wire_len) {
  if (program.empty()) return data.size();
  static_assert(sizeof(bpf_insn) == sizeof(fwbpf_insn));
  const u_int keep = bpf_filter(reinterpret_cast<const bpf_insn*>(program.data()), data.data(), wire_len,
                                static_cast<u_int>(data.size()));
  return std::min<size_t>(keep, data.size());
}

}  // namespace

int BpfDevStandIn::start(const std::string& root) {
  return server_.start(
      root + "/dev/vekmar-bpf", [](const vku8* p, size_t have) { return kdev_request_length(p, have); },
      [this](vku64 conn, const vku8* frame, size_t len) { return handle_frame(conn, frame, len); },
      [this](vku64 conn) {
        std::lock_guard<std::mutex> hold(lock_);
        descs_.erase(conn);
      });
}

std::vector<vku8> BpfDevStandIn::handle_frame(vku64 conn, const vku8* frame, size_t len) {
  bool malformed = false;
  std::vector<vku8> answer = kdev_answer_frame(
      frame, len, [this, conn](const KdevRequest& rq) { return handle(conn, rq); }, &malformed);
  std::lock_guard<std::mutex> hold(lock_);
  if (malformed) ++malformed_;
  // Records left for the next read keep the descriptor readable.
  if (const auto it = descs_.find(conn); it != descs_.end() && !it->second.pending.empty()) {
    const std::vector<vku8> notice = kdev_build_notice();
    answer.insert(answer.end(), notice.begin(), notice.end());
  }
  return answer;
}

std::vector<BpfDescriptor> BpfDevStandIn::descriptors() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<BpfDescriptor> out;
  for (const auto& [conn, d] : descs_) out.push_back(d);
  return out;
}

int BpfDevStandIn::malformed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return malformed_;
}

void BpfDevStandIn::set_interfaces(std::set<std::string> names) {
  std::lock_guard<std::mutex> hold(lock_);
  interfaces_ = std::move(names);
  interfaces_set_ = true;
}

void BpfDevStandIn::queue_packet(const fwbpf_pkt_hdr& hdr, const std::vector<vku8>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [conn, d] : descs_) {
    if (!d.bound) continue;
    fwbpf_pkt_hdr h = hdr;
    if (h.pkt_wire_len == 0) h.pkt_wire_len = static_cast<vku32>(data.size());
    const size_t keep = kept_bytes(d.program, data, h.pkt_wire_len);
    if (keep == 0) continue;  // the filter refuses it
    h.pkt_len = static_cast<vku32>(keep);
    std::vector<vku8> rec(sizeof h + keep);
    std::memcpy(rec.data(), &h, sizeof h);
    std::memcpy(rec.data() + sizeof h, data.data(), keep);
    add_pending(&d, std::move(rec));
  }
}

void BpfDevStandIn::queue_raw(const std::vector<vku8>& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [conn, d] : descs_)
    if (d.bound) add_pending(&d, bytes);
}

void BpfDevStandIn::add_pending(BpfDescriptor* d, std::vector<vku8> rec) {
  // The first record waiting makes the descriptor readable; later ones find
  // a notice still unread, or one that followed the last answer.
  if (d->pending.empty()) server_.push(d->conn, kdev_build_notice());
  d->pending.push_back(std::move(rec));
}

void BpfDevStandIn::fail(unsigned long request, int err, int times) {
  std::lock_guard<std::mutex> hold(lock_);
  failures_.push_back(Failure{request, err, times});
}

bool BpfDevStandIn::take_failure(unsigned long request, int* err) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->request != request) continue;
    *err = it->err;
    if (--it->times <= 0) failures_.erase(it);
    return true;
  }
  return false;
}

KdevAnswer BpfDevStandIn::handle(vku64 conn, const KdevRequest& rq) {
  std::lock_guard<std::mutex> hold(lock_);
  BpfDescriptor& d = descs_[conn];
  d.conn = conn;
  KdevAnswer an;
  int r = -ENOTTY;
  if (int err = 0; take_failure(rq.request, &err))
    r = -err;
  else if (rq.request == FWBPF_IOC_BIND)
    r = bind(&d, rq);
  else if (rq.request == FWBPF_IOC_SETFILTER)
    r = set_filter(&d, rq);
  else if (rq.request == KDEV_READ)
    r = read(&d, rq, &an);
  if (r < 0) {
    an = KdevAnswer{};
    an.result = -1;
    an.err = -r;
  } else {
    an.result = r;
  }
  return an;
}

int BpfDevStandIn::bind(BpfDescriptor* d, const KdevRequest& rq) {
  fwbpf_bind_info b;
  std::memcpy(&b, rq.record.data(), sizeof b);  // the parser fixed the size by the request number
  if (b.bind_pos > FWBPF_APP) return -EINVAL;
  if (b.bind_pos == FWBPF_IF) {
    const char* name = b.interf.if_name;
    const size_t n = strnlen(name, sizeof b.interf.if_name);
    if (n == 0 || n == sizeof b.interf.if_name) return -EINVAL;
    if (interfaces_set_ && interfaces_.count(std::string(name, n)) == 0) return -ENODEV;
  }
  d->bound = true;
  d->bind = b;
  d->pending.clear();  // what was captured at the old point is not this point's
  return 0;
}

int BpfDevStandIn::set_filter(BpfDescriptor* d, const KdevRequest& rq) {
  fwbpf_program p;
  std::memcpy(&p, rq.record.data(), sizeof p);
  const KdevBuf* insns = buf_at(rq, offsetof(fwbpf_program, bf_insns));
  const size_t n = p.bf_len;
  if (n == 0 || n > kMaxInsns || insns == nullptr || insns->bytes.size() != n * sizeof(fwbpf_insn)) return -EINVAL;
  std::vector<fwbpf_insn> program(n);
  std::memcpy(program.data(), insns->bytes.data(), insns->bytes.size());
  for (const fwbpf_insn& i : program)
    if (!known_code(i.code)) return -EINVAL;
  if (bpf_validate(reinterpret_cast<const bpf_insn*>(program.data()), static_cast<int>(n)) == 0) return -EINVAL;
  d->program = std::move(program);
  return 0;
}

int BpfDevStandIn::read(BpfDescriptor* d, const KdevRequest& rq, KdevAnswer* an) {
  const KdevBuf* out = buf_at(rq, offsetof(KdevReadRecord, buf));
  if (!d->bound) return -EINVAL;
  if (out == nullptr || (out->flags & KDEV_BUF_OUT) == 0) return -EFAULT;
  if (d->pending.empty()) return -EAGAIN;
  KdevBuf b;
  b.offset = out->offset;
  b.len = out->len;
  // Whole records while they fit; a first record longer than the buffer is
  // cut to it, as a short read of the device cuts it.
  while (!d->pending.empty()) {
    const std::vector<vku8>& rec = d->pending.front();
    const size_t room = out->len - b.bytes.size();
    if (rec.size() > room && !b.bytes.empty()) break;
    b.bytes.insert(b.bytes.end(), rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(std::min(rec.size(), room)));
    d->pending.pop_front();
  }
  const int n = static_cast<int>(b.bytes.size());
  an->bufs.push_back(std::move(b));
  return n;
}
