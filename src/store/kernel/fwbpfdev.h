// Records of the kernel module's capture device /dev/vekmar-bpf.
//
// A descriptor of the device is bound to one capture point, may carry a
// classic BPF filter program, and reads whole records: a 40-byte header and
// the packet's bytes, back to back.  The layouts are the module's own.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>

#include "records/system/interface_vekmar.h"
#include "runtime/types/vktypes.h"

// Where a descriptor captures.
enum fwbpf_pos : vku32 {
  FWBPF_IF = 0,      // on one interface
  FWBPF_BEFORE = 1,  // before the packet filter
  FWBPF_AFTER = 2,   // after the packet filter
  FWBPF_APP = 3,     // at the application filter
};

// The bind request.  The interface is used for FWBPF_IF only; its unit is 0.
typedef struct fwbpf_bind_info_ {
  vku32 bind_pos;  // fwbpf_pos
  interface_vekmar interf;
} fwbpf_bind_info;
static_assert(sizeof(fwbpf_bind_info) == 20);
static_assert(offsetof(fwbpf_bind_info, interf) == 4);

// The header before every packet the device hands out.  Records follow one
// another at 40 + pkt_len bytes, so a header may sit at any address: the
// record is packed, and its fields are read without alignment faults.
typedef struct __attribute__((packed)) fwbpf_pkt_hdr_ {
  vku64 pkt_conn_id;  // connection the packet belongs to
  vku32 prof_id;      // access profile of the connection
  vku32 next_pkt_off;
  vku32 pkt_len;       // packet bytes that follow the header
  vku32 pkt_wire_len;  // length of the packet on the wire
  vku32 pkt_sec;       // capture time, seconds since 1970
  vku32 pkt_usec;
  vku32 pkt_flags;
  vku8 fill[4];
} fwbpf_pkt_hdr;
static_assert(sizeof(fwbpf_pkt_hdr) == 40);
static_assert(offsetof(fwbpf_pkt_hdr, pkt_len) == 16 && offsetof(fwbpf_pkt_hdr, pkt_sec) == 24);
static_assert(offsetof(fwbpf_pkt_hdr, pkt_flags) == 32);

// One classic BPF instruction, as libpcap compiles it.
typedef struct fwbpf_insn_ {
  vku16 code;
  vku8 jt;
  vku8 jf;
  vku32 k;
} fwbpf_insn;
static_assert(sizeof(fwbpf_insn) == 8);

// The set-filter request: the program's length and address.
typedef struct fwbpf_program_ {
  vku16 bf_len;
  vku8 fill[6];
  fwbpf_insn* bf_insns;
} fwbpf_program;
static_assert(sizeof(fwbpf_program) == 16);
static_assert(offsetof(fwbpf_program, bf_insns) == 8);

constexpr unsigned long FWBPF_IOC_BIND = _IOW('A', 60, fwbpf_bind_info);
constexpr unsigned long FWBPF_IOC_SETFILTER = _IOW('A', 61, fwbpf_program);
static_assert(FWBPF_IOC_BIND == 0x4014413C && FWBPF_IOC_SETFILTER == 0x4010413D);
