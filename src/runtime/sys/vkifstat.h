// Throughput of the machine's network interfaces from the kernel's counters
// in /proc/net/dev, kept as a list of FWIfStat nodes.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/types/vktypes.h"

enum { IFSTAT_NAMESIZE = 16 };

// One interface.  The machine-statistics reply carries these nodes as raw
// 32-byte records, so the layout is fixed; `prox` means nothing between
// processes (a receiver relinks the nodes).
struct FWIfStat {
  char name[IFSTAT_NAMESIZE];  // NUL-padded; not terminated at 16 characters
  vku32 bytes_in;              // received bytes per second, host order
  vku32 bytes_out;             // transmitted bytes per second, host order
  FWIfStat* prox;
};
static_assert(sizeof(FWIfStat) == 32);
static_assert(offsetof(FWIfStat, bytes_in) == 16);
static_assert(offsetof(FWIfStat, bytes_out) == 20);
static_assert(offsetof(FWIfStat, prox) == 24);

// The list head; ifcount equals the number of nodes reachable from interfaces.
struct FWInterfacesStat {
  vku32 ifcount;
  FWIfStat* interfaces;
};

// Counters of one measured interface at the last reading.
struct ifdata_ {
  char ifname[IFSTAT_NAMESIZE];
  vku64 last_in;
  vku64 last_out;
};

// The process-wide sampling state (one thread samples).
struct ifstat_ic {
  FILE* arq;
  ifdata_* ifdata;
  int nindex;
};

#define IFSTAT_PROC_FILE "/proc/net/dev"

// Number of interfaces in the file, loopback and bridges excepted; -1 when
// it cannot be opened.
int ifstat_getifnumber();
int ifstat_getifnumber_path(const char* path);

// Starts sampling: one node per measured interface, rates 0.  0; -1 no
// interface, no memory or the file cannot be opened; 1 a node cannot be
// allocated (the list is then emptied and sampling stays idle).
int ifstat_init(FWInterfacesStat* head);
// The same over another file and at a given time (seconds; tests, fuzzing).
int ifstat_init_at(FWInterfacesStat* head, const char* path, double now);

// Stores each measured interface's bytes per second since the previous
// reading into its node.  Always 0.  Readings with no time between them
// leave the rates and recorded counters as they were.
int ifstat_stats(FWInterfacesStat* head);
int ifstat_stats_at(FWInterfacesStat* head, double now);

// Ends sampling: empties the list, closes the file, drops the counters.
void ifstat_finish(FWInterfacesStat* head);

// Forgets the nodes without freeing them.
void ifstat_zero(FWInterfacesStat* head);
// A new node at the front of the list: 0, or -1 when memory is short.
int ifstat_addif(FWInterfacesStat* head, const char* name, vku32 bytes_in, vku32 bytes_out);
// Puts a node (allocated with malloc) at the front; the list then owns it.
void ifstat_addifstat(FWInterfacesStat* head, FWIfStat* node);
// Frees every node and leaves an empty list.  0.
int ifstat_clear(FWInterfacesStat* head);

// One line of /proc/net/dev: 0 with the name (terminated, `name` holds
// IFSTAT_NAMESIZE + 1 bytes) and the received and transmitted byte counts;
// -1 for a line to pass over (no ':', empty or overlong name, "lo",
// "bridge*", fewer than nine numbers).
int get_line_information(const char* line, char* name, vku64* bytes_in, vku64* bytes_out);

// The bytes per second for a counter that went from `before` to `after` in
// `seconds` (> 0): a 32-bit counter that wrapped counts on from 2^32 - 1; a
// 64-bit counter that went back was reset and counts from 0; the rate is
// truncated and kept within 32 bits.
vku32 ifstat_rate(vku64 before, vku64 after, double seconds);
