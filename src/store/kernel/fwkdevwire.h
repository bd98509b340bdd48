// The framing of kernel-device requests over a local stream socket.
//
// Where the kernel module is absent (tests, the demo) the device path is a
// Unix socket served by a stand-in.  A request then travels as the ioctl
// request number, the record exactly as ioctl would hand it over, and a copy
// of every buffer that the record's pointer fields reference, each tagged
// with the offset of its pointer in the record.  The answer carries the
// result and errno, the record again for requests that read, and the
// buffers the module writes into.  Both sides parse with the checks below:
// every length is bounded before anything is allocated or copied.
//
//   head:    u32 magic, u32 request, u32 body length             (12 bytes)
//   request: record[_IOC_SIZE(request)], u32 n,
//            n x {u32 offset, u32 flags, u32 len, bytes[len] if flags & IN}
//   answer:  i32 result, i32 errno, u32 record length (0 or the size),
//            record, u32 n, n x {u32 offset, u32 len, bytes[len]}
// All numbers in the machine's order, as the records themselves.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <vector>

#include "runtime/types/vktypes.h"

constexpr vku32 KDEV_MAGIC_REQUEST = 0x52444B56;  // "VKDR"
constexpr vku32 KDEV_MAGIC_ANSWER = 0x41444B56;   // "VKDA"
// A head alone (request and length 0) that a stand-in sends unasked on a
// descriptor that carries its own requests: data waits to be read.  It makes
// the descriptor readable for the caller's poll, as data waiting makes the
// device readable; the transport skips it before the next answer.
constexpr vku32 KDEV_MAGIC_NOTICE = 0x4E444B56;  // "VKDN"
constexpr size_t KDEV_HEAD_BYTES = 12;
constexpr size_t KDEV_MAX_BUFS = 4;
// Largest referenced buffer: the biggest count a record can carry (a 16-bit
// count of 32-byte IPv6 ranges is 2 MiB; profile serial lists are 32-bit
// counts) bounded to what a stand-in is willing to hold.
constexpr size_t KDEV_MAX_BUF_BYTES = 16u << 20;
constexpr size_t KDEV_MAX_BODY_BYTES = KDEV_MAX_BUFS * (KDEV_MAX_BUF_BYTES + 12) + 16384 + 64;

// A read of the device's data travels as a request of its own: the record
// names the caller's buffer, which comes back with the bytes read, and the
// result is their number (or -1 with the read's errno, EAGAIN when nothing
// waits).  The number is outside the module's request group.
struct KdevReadRecord {
  void* buf;
  vku32 len;
  vku32 fill;
};
static_assert(sizeof(KdevReadRecord) == 16);
constexpr unsigned long KDEV_READ = _IOW('V', 1, KdevReadRecord);

enum KdevBufFlags : vku32 {
  KDEV_BUF_IN = 1,   // the module reads it: its bytes travel with the request
  KDEV_BUF_OUT = 2,  // the module writes it: its bytes come back in the answer
};

struct KdevBuf {
  vku32 offset = 0;  // of the pointer field in the record
  vku32 flags = 0;
  vku32 len = 0;            // capacity; the bytes sent when KDEV_BUF_IN
  std::vector<vku8> bytes;  // request: empty unless KDEV_BUF_IN; answer: what was written
};

struct KdevRequest {
  vku32 request = 0;
  std::vector<vku8> record;
  std::vector<KdevBuf> bufs;
};

struct KdevAnswer {
  vki32 result = 0;
  vki32 err = 0;
  std::vector<vku8> record;  // empty, or the record written back
  std::vector<KdevBuf> bufs;
};

// The record size encoded in a request number.
size_t kdev_record_size(vku32 request);
// True when the request's direction includes a read (the record comes back).
bool kdev_request_reads(vku32 request);

// Head: 0 and the fields, or -1 for a wrong magic or a body over the limit.
int kdev_parse_head(const vku8* head, vku32 magic, vku32* request, vku32* body_len);

// Request body of `request`: 0, or -1 (out cleared) when it is malformed:
// a record of another size than the number says, too many or overlapping
// buffer references, an offset outside the record, unknown flags, a buffer
// over the limit, missing or trailing bytes.
int kdev_parse_request(vku32 request, const vku8* body, size_t len, KdevRequest* out);
// Answer body to `sent`: 0, or -1 (out cleared) when malformed: a record
// where the request reads none or of another size, a buffer the request did
// not offer for writing or longer than its capacity, missing or trailing bytes.
int kdev_parse_answer(const KdevRequest& sent, const vku8* body, size_t len, KdevAnswer* out);

// Whole frames, head included.
std::vector<vku8> kdev_build_notice();
std::vector<vku8> kdev_build_request(const KdevRequest& rq);
std::vector<vku8> kdev_build_answer(vku32 request, const KdevAnswer& an);
