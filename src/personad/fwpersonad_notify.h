// The listeners of address changes: local datagram sockets that registered a
// path on socket.prof to be told whenever an address gains or loses a
// session (proxies and tunnel services drop their caches with it).
//
// The list is read whenever a session comes or goes, from every thread that
// changes the table; it is changed only by register and unregister requests.
// A notification is sent without blocking: a listener that is gone or whose
// queue is full misses it, and its path stays registered.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "runtime/types/vktypes.h"

enum { FWPERSONAD_NFY_PROFILE = 64, FWPERSONAD_NFY_GROW = 16 };

// The most paths the list takes: every login and logout is sent to each of
// them under the session table's lock, so the list is bounded.  Read from
// FWPERSONAD_NFY_MAX_FILE under the root at start: one decimal number from 1
// to FWPERSONAD_NFY_MAX_LIMIT; absent or anything else gives the default.
constexpr const char* FWPERSONAD_NFY_MAX_FILE = "/vekmar/config/firewall/fwpersonad_notify_paths";
enum : unsigned { FWPERSONAD_NFY_MAX_DEFAULT = 64, FWPERSONAD_NFY_MAX_LIMIT = 4096 };
unsigned fwpersonad_read_notify_max();

// One notification, host byte order but `ip` (network order).
typedef struct fwpersonad_addr_nfy_ {
  vku8 added;  // 1 the address gained a session, 0 it lost one
  vku8 pad[3];
  vku32 ip;
  char profile[FWPERSONAD_NFY_PROFILE];  // the session's profile, terminated
} fwpersonad_addr_nfy;
static_assert(sizeof(fwpersonad_addr_nfy) == 72);
static_assert(offsetof(fwpersonad_addr_nfy, ip) == 4 && offsetof(fwpersonad_addr_nfy, profile) == 8);

// The registered paths in the order they came, each its own copy.
struct FwpNotifyAddrs {
  pthread_rwlock_t* lock = nullptr;  // rwlock_notify_addrs
  char** notify_addrs = nullptr;
  vku32 n_registered_addrs = 0;  // used entries
  vku32 n_notify_addrs = 0;      // capacity, in entries
  vku32 max_paths = FWPERSONAD_NFY_MAX_DEFAULT;
};

// An empty list of at most `max_paths` paths guarded by `lock` (made by the
// caller); 0 or -1 (no memory).
int init_notify_addrs(FwpNotifyAddrs* list, pthread_rwlock_t* lock, vku32 max_paths = FWPERSONAD_NFY_MAX_DEFAULT);
void free_notify_addrs(FwpNotifyAddrs* list);

// Registers `path` once (an equal path already there gives 0); the array
// grows by 16 entries when full.  -1: no path, a path that no local socket
// address can hold, a list that holds its most paths already, or no memory
// (nothing changes).
int add_unixpath(FwpNotifyAddrs* list, const char* path);
// Takes out the first registration equal to `path`, keeping the order of
// the others; 0 whether or not it was there, -1 for no path.
int rm_unixpath(FwpNotifyAddrs* list, const char* path);

// Tells every registered path that `ip` (network order) gained (`added` 1)
// or lost (0) a session with the profile `profile`; nothing when the profile
// is absent or the list was never made.
void send_addr_notifications(FwpNotifyAddrs* list, int added, vku32 ip, const char* profile);
