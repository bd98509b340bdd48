// The reader of the kernel module's capture device /dev/vekmar-bpf, and the
// pcap files it writes (the capture side of unit clfwbpf, beside its rules).
//
// A reader is bound to one capture point, may carry a capture filter in the
// libpcap language, and hands out the packets of one large read one at a
// time, in place.  Every operation returns an integer code; none keeps state
// outside the caller's record.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdio>

#include "runtime/types/vktypes.h"
#include "store/kernel/fwbpfdev.h"

// What one read of the device may fetch: many packets at once.
constexpr size_t CLFWBPF_BUF_LEN = 131000;
// The mark written every 4096 bytes before each read touches every page.
constexpr vku32 CLFWBPF_PAGE_MARK = 0x55AA55AA;

// One open reader.  The caller allocates it and keeps it at a fixed address
// while the device is open (its buffer is locked in memory where it lies).
struct clfwbpf_dev {
  int d = -1;  // descriptor, negative when closed
  alignas(8) vku8 buf[CLFWBPF_BUF_LEN];
  size_t pos = 0;     // next unread byte of buf
  size_t endpos = 0;  // end of the bytes read
  void* lock_start = nullptr;
  size_t lock_len = 0;  // 0: not locked
};

// The pcap file header, in the machine's order (raw IP, 65535-byte snapshots).
typedef struct clfwbpf_pcap_file_hdr_ {
  vku32 magic;
  vku16 major_v;
  vku16 minor_v;
  vki32 tz_off;
  vku32 time_accuracy;
  vku32 snap_len;
  vku32 dlt_type;
} clfwbpf_pcap_file_hdr;
static_assert(sizeof(clfwbpf_pcap_file_hdr) == 24);

typedef struct clfwbpf_pcap_pkt_hdr_ {
  vku32 time_secs;
  vku32 time_usecs;
  vku32 cap_bytes;
  vku32 total_pkt_bytes;
} clfwbpf_pcap_pkt_hdr;
static_assert(sizeof(clfwbpf_pcap_pkt_hdr) == 16);

// Open the device bound on the named interface (at most 13 characters), before
// the packet filter, after it, or at the application filter: 0; -1 the device
// cannot be opened (or the name is too long); -2 the bind is refused, and no
// descriptor is left open.
int clfwbpf_open_if(const char* if_name, clfwbpf_dev* dev);
int clfwbpf_open_pre_filter(clfwbpf_dev* dev);
int clfwbpf_open_pos_filter(clfwbpf_dev* dev);
int clfwbpf_open_app(clfwbpf_dev* dev);

// Installs a capture filter: 0; -1 the text does not compile (the previous
// filter stays); -2 the reader is not open; -3 the device refuses the program.
int clfwbpf_set_filter(clfwbpf_dev* dev, const char* filter);

// The next packet in place: 0 with `p` at its bytes and `ph` at its header;
// 1 nothing ready; -1 closed; -2 the read failed or gave nothing; -3 the read
// gave less than a header; -4 the record runs past the bytes read (it is
// dropped, and the next call reads afresh).
int clfwbpf_get_pkt_ptr(clfwbpf_dev* dev, const vku8** p, const fwbpf_pkt_hdr** ph);

// The next packet copied into `buf`: the codes above.  When `*buf_len` holds
// the packet, the whole packet is copied and `*buf_len` set to its length;
// otherwise the first `*buf_len` bytes are copied and `*buf_len` kept.
int clfwbpf_get_pkt(clfwbpf_dev* dev, vku8* buf, vku32* buf_len);

// Creates a gzip-compressed pcap file and writes its header: 0 with `*pf`
// open; -1 the file cannot be created; -2 the header write fell short (the
// file is removed).
int clfwbpf_create_pcap_zfile(const char* f_name, gzFile* pf);
// Writes the pcap file header to an open file: 0, -2 on a short write.
int clfwbpf_write_pcap_hdr(FILE* f);
// Fetches the next packet and appends it to the file: 0 (a packet of length
// 0 writes nothing); a code of clfwbpf_get_pkt_ptr; -98 the record header
// write fell short; -99 the packet bytes' write fell short.
int clfwbpf_write_pkt_to_pcap_zfile(gzFile f, clfwbpf_dev* dev);
int clfwbpf_write_pkt_to_pcap_file(FILE* f, clfwbpf_dev* dev);

// Closes the descriptor and unlocks the buffer; safe on a closed reader.
void clfwbpf_close(clfwbpf_dev* dev);
// The descriptor, for the caller's poll or select (negative when closed).
int clfwbpf_get_fd(const clfwbpf_dev* dev);
