// The kernel device descriptor's transport.
//
// On the appliance /dev/vekmar-api is a character device and a request is one
// ioctl.  Where the module is absent (tests, the demo, the benchmarks) the
// path is the kernel stand-in's shared-memory segment (fwkdevshm.h): the
// request, with copies of the buffers its record references, runs on the
// segment's tables in the caller's thread, as kernel code runs in the
// caller's context, and its answer is applied as ioctl would: result, errno,
// the record written back for reading requests and the buffers the module
// fills.
//
// A Unix socket at the path is still served, for the tests of the framing
// (fwkdevwire.h) and for the capture device, whose state belongs to each open
// file: the same request goes to the stand-in listening there,
// each thread on a connection of its own to it, made on its first request
// (when it cannot be made, the descriptor itself carries the request under
// a lock).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "runtime/types/vktypes.h"

// Opens the device at `path` (already under the sandbox root) read-write,
// mapping it when it is a stand-in's segment, or connects to it when it is
// a Unix socket.  The descriptor, or -1 with errno.
int fw_kdev_open(const char* path);

// Opens a device whose state belongs to each open file (the capture device:
// its bind, its filter, the packets waiting for it).  On a stand-in socket
// every request and read of the descriptor travels on the descriptor's own
// connection, so that the stand-in sees them as one open file, and the
// stand-in's notices that data waits make the descriptor readable for poll
// as on the device.  The descriptor is meant for one thread at a time.
int fw_kdev_open_private(const char* path);

// Closes a descriptor of fw_kdev_open; the threads' own connections to its
// stand-in are closed on their next request or when they end.
void fw_kdev_close(int fd);

// One request on `fd`: the ioctl result, -1 with errno on failure.  A broken
// or garbled socket exchange fails with EIO and shuts the connection down, so
// that no later request reads a stale answer.
int fw_kdev_ioctl(int fd, unsigned long request, void* arg);

// Reads up to `len` bytes of the device's data: read(2) on the device; on a
// stand-in socket a KDEV_READ request.  The bytes read, or -1 with errno
// (EAGAIN: nothing waits).
ssize_t fw_kdev_read(int fd, void* buf, size_t len);

// A buffer that a record's pointer field references, as the module would
// read or fill it.
struct KdevRef {
  vku32 offset;  // of the pointer field in the record
  vku32 flags;   // KdevBufFlags
  void* ptr;
  size_t len;
};

// The buffers a request's record references, by request number and table:
// rule ranges and ports, profile serial lists, port-scan ranges and the
// port-scan list answer, bypass rules, the address pairs of the application
// filter and the IDS, the proxy VLAN gateway node, the capture filter program
// and the buffer a read fills.  List links and the route records are not
// followed.  -1 (EINVAL) when a referenced buffer is over the transport's
// limit.
int kdev_pointer_refs(unsigned long request, const void* record, std::vector<KdevRef>* refs);
