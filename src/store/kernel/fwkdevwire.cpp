/*
 * Turns device requests and answers into byte messages and back. A message is a head of three
 * 32-bit words (magic, request number, body length) and then a body. The builders append the body
 * through Writer, which fills the head in last; a reader takes the head with kdev_parse_head, then
 * gives the body to the parser for its kind. An answer can only be parsed against the request that
 * was sent, since that fixes which record and buffers may come back.
 */
#include "store/kernel/fwkdevwire.h"

#include <sys/ioctl.h>

#include <cstring>

#include "runtime/types/vkcursor.h"

namespace {

class Writer {
 public:
  void u32(vku32 v) { bytes(&v, sizeof v); }
  void i32(vki32 v) { bytes(&v, sizeof v); }
  void bytes(const void* p, size_t n) {
    const vku8* b = static_cast<const vku8*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // Fills in the head once the body is complete.
  std::vector<vku8> finish(vku32 magic, vku32 request) {
    // The length counts the body alone, so a message with no body carries 0. The buffer is moved
    // out, so a Writer serves for one message.
    vku32 head[3] = {magic, request, static_cast<vku32>(out_.size() - KDEV_HEAD_BYTES)};
    std::memcpy(out_.data(), head, KDEV_HEAD_BYTES);
    return std::move(out_);
  }

 private:
  // Starts with room for the head, so body bytes land at their final place.
  std::vector<vku8> out_ = std::vector<vku8>(KDEV_HEAD_BYTES);
};

// A pointer field is 8 bytes inside the record, and no two references may
// name the same field (or overlap one another).
bool offset_fits(const std::vector<KdevBuf>& seen, vku32 offset, size_t rec_len) {
  // The size test comes first because rec_len - 8 would wrap for a shorter record. With 264 bytes
  // the last valid offset is 256.
  if (rec_len < 8 || offset > rec_len - 8) return false;
  // Fields at 8 and 12 clash (16 > 12 and 20 > 8); fields at 8 and 16 only touch and pass.
  for (const KdevBuf& b : seen)
    if (offset + 8 > b.offset && b.offset + 8 > offset) return false;
  return true;
}

}  // namespace

size_t kdev_record_size(vku32 request) { return _IOC_SIZE(request); }

bool kdev_request_reads(vku32 request) { return (_IOC_DIR(request) & _IOC_READ) != 0; }

int kdev_parse_head(const vku8* head, vku32 magic, vku32* request, vku32* body_len) {
  vku32 f[3];
  std::memcpy(f, head, KDEV_HEAD_BYTES);
  if (f[0] != magic || f[2] > KDEV_MAX_BODY_BYTES) return -1;
  *request = f[1];
  *body_len = f[2];
  return 0;
}

int kdev_parse_request(vku32 request, const vku8* body, size_t len, KdevRequest* out) {
  *out = KdevRequest{};
  // Built aside and moved to *out at the end, so a failed parse leaves *out empty, not half
  // filled.
  KdevRequest rq;
  rq.request = request;
  VkCursor c(body, len);
  const size_t rec_len = kdev_record_size(request);
  vku32 n = 0;
  if (!c.get_vec(&rq.record, rec_len) || !c.get_u32(&n) || n > KDEV_MAX_BUFS) return -1;
  for (vku32 i = 0; i < n; ++i) {
    KdevBuf b;
    if (!c.get_u32(&b.offset) || !c.get_u32(&b.flags) || !c.get_u32(&b.len)) return -1;
    if (!offset_fits(rq.bufs, b.offset, rec_len)) return -1;
    if (b.flags == 0 || (b.flags & ~vku32{KDEV_BUF_IN | KDEV_BUF_OUT}) != 0) return -1;
    if (b.len > KDEV_MAX_BUF_BYTES) return -1;
    // A buffer that is only OUT sends its length and no bytes.
    if ((b.flags & KDEV_BUF_IN) != 0 && !c.get_vec(&b.bytes, b.len)) return -1;
    rq.bufs.push_back(std::move(b));
  }
  if (c.left() != 0) return -1;
  *out = std::move(rq);
  return 0;
}

int kdev_parse_answer(const KdevRequest& sent, const vku8* body, size_t len, KdevAnswer* out) {
  *out = KdevAnswer{};
  KdevAnswer an;
  VkCursor c(body, len);
  vku32 rec_len = 0;
  vku32 n = 0;
  if (!c.get_i32(&an.result) || !c.get_i32(&an.err) || !c.get_u32(&rec_len)) return -1;
  // The record comes back whole or not at all, and only for a request whose direction bits include
  // a read.
  if (rec_len != 0 && (!kdev_request_reads(sent.request) || rec_len != sent.record.size())) return -1;
  if (!c.get_vec(&an.record, rec_len) || !c.get_u32(&n) || n > sent.bufs.size()) return -1;
  for (vku32 i = 0; i < n; ++i) {
    KdevBuf b;
    if (!c.get_u32(&b.offset) || !c.get_u32(&b.len)) return -1;
    const KdevBuf* offered = nullptr;
    for (const KdevBuf& s : sent.bufs)
      if (s.offset == b.offset && (s.flags & KDEV_BUF_OUT) != 0) offered = &s;
    // An answer may fill less than the offered length, but never more.
    if (offered == nullptr || b.len > offered->len) return -1;
    for (const KdevBuf& prev : an.bufs)
      if (prev.offset == b.offset) return -1;
    if (!c.get_vec(&b.bytes, b.len)) return -1;
    b.flags = KDEV_BUF_OUT;
    an.bufs.push_back(std::move(b));
  }
  if (c.left() != 0) return -1;
  *out = std::move(an);
  return 0;
}

std::vector<vku8> kdev_build_notice() { return Writer().finish(KDEV_MAGIC_NOTICE, 0); }

std::vector<vku8> kdev_build_request(const KdevRequest& rq) {
  Writer w;
  w.bytes(rq.record.data(), rq.record.size());
  w.u32(static_cast<vku32>(rq.bufs.size()));
  for (const KdevBuf& b : rq.bufs) {
    w.u32(b.offset);
    w.u32(b.flags);
    w.u32(b.len);
    // The parser reads b.len bytes here, so b.bytes must hold exactly that many or all later
    // fields shift.
    if ((b.flags & KDEV_BUF_IN) != 0) w.bytes(b.bytes.data(), b.bytes.size());
  }
  return w.finish(KDEV_MAGIC_REQUEST, rq.request);
}

std::vector<vku8> kdev_build_answer(vku32 request, const KdevAnswer& an) {
  Writer w;
  w.i32(an.result);
  w.i32(an.err);
  w.u32(static_cast<vku32>(an.record.size()));
  w.bytes(an.record.data(), an.record.size());
  w.u32(static_cast<vku32>(an.bufs.size()));
  for (const KdevBuf& b : an.bufs) {
    w.u32(b.offset);
    w.u32(static_cast<vku32>(b.bytes.size()));
    w.bytes(b.bytes.data(), b.bytes.size());
  }
  return w.finish(KDEV_MAGIC_ANSWER, request);
}
