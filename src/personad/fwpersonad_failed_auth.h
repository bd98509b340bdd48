// Blocking of addresses after failed logins: every failed session request
// is recorded with its source address in a ring of the last 8192 failures;
// the sixth failure of one address within 300 seconds asks fwstatexd to
// block that address's traffic to UDP port 1022 on every cluster member for
// 2939 seconds.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "personad/fwpersonad_evento.h"
#include "runtime/types/vktypes.h"
#include "store/eventlog/fwcllog.h"

enum {
  FWPERSONAD_FAILED_AUTH_SIZE = 8192,
  FWPERSONAD_FAILED_WINDOW = 300,  // seconds a failure counts
  FWPERSONAD_FAILED_MAX = 5,       // failures allowed within the window
  FWPERSONAD_BLOCK_TIMEOUT = 2939,
  FWPERSONAD_BLOCK_MINUTES = 49,  // what the event says of the timeout
  FWPERSONAD_BLOCK_ACTION = 7,
  FWPERSONAD_EV_IDS_DROP = 33,  // the event whose parameter action the block logs with
  // The longest wait, in milliseconds, for room in fwstatexd's queue: a
  // daemon that reads nothing must not keep a worker from its clients.
  FWPERSONAD_BLOCK_SEND_MS = 100,
};

typedef struct fwpersonad_failed_auth_ {
  time_t timestamp;  // when it failed
  vku32 ip_cli;      // network order
} fwpersonad_failed_auth;

// The action byte the firewall parameters give an event type.
typedef char (*fwpersonad_get_acao)(int tipo_msg);

// The daemon holds one, guarded by its own mutex.
struct fwpersonad_failed_ring {
  // `usa_ids`: whether blocking is on (non-zero).  The switch belongs to the
  // global authentication settings, whose every load sets it; the ring only
  // reads it, at the moment it decides.
  explicit fwpersonad_failed_ring(const std::atomic<int>& usa_ids) : usa_ids(usa_ids) {}

  std::mutex mutex_failed_auth;
  fwpersonad_failed_auth entries[FWPERSONAD_FAILED_AUTH_SIZE] = {};
  int next = 0;  // the entry written next
  const std::atomic<int>& usa_ids;
  // Where the block rule's log action comes from: the firewall parameters'
  // action table (a test may put its own); null: their built-in default, 1.
  fwpersonad_get_acao get_acao = ::get_acao;
};

// Records one failure of `ip_cli` at the firewall address `ip_fw` (both
// network order) and asks for the block when it is the sixth within 300
// seconds.  0 no block asked; 1 the block was sent (the address's entries
// are cleared); the send's negative result when it failed (the entries stay,
// so the next failure tries again).  `ev` is cleared and then describes the
// event to raise (342 for a block sent or failed).
//
// The block request waits at most FWPERSONAD_BLOCK_SEND_MS for room at
// fwstatexd and is sent without the ring's mutex, so a stalled fwstatexd
// holds up only the worker that asks.  The address's entries are taken out
// of the count when the request is decided, so failures that come while it
// is on its way count towards the next block, and are put back if the
// request fails.
int add_failed_auth(fwpersonad_failed_ring* ring, vku32 ip_cli, vku32 ip_fw, FwpEvento* ev);

// Clears every entry of `ip_cli`; the caller holds the ring's mutex.
void remove_failed_auth(fwpersonad_failed_ring* ring, vku32 ip_cli);
