// fwpersonad's session-request queues and their workers.
//
// A session request costs an RSA decryption and a round trip to the
// authentication daemon, so the main loop only copies it into the ring of
// one of N workers (round robin) and goes on.  Each worker serves its own
// ring and takes work from the others when its own is empty.  At most one
// request per source address is pending; a repeat is dropped.  A ring grows
// by 512 requests when a request finds it full and shrinks back to 512 when
// its worker finds no work anywhere.  The pending requests of all rings are
// capped, so a flood of spoofed sources cannot grow memory without bound;
// requests over the cap are dropped and counted.
//
// The main thread is the only producer: the queueing calls and
// next_req_thread belong to it.  Each ring has its own recursive lock; a
// request is copied in and out under it, so no reference into a ring is kept.
#pragma once

#include <netinet/in.h>
#include <openssl/bn.h>

#include <atomic>
#include <cstddef>

#include "personad/fwpersonad_udp.h"
#include "runtime/threads/vkringbuffer.h"
#include "runtime/threads/vkthreads.h"
#include "runtime/types/vktypes.h"

enum {
  FWPERSONAD_MAX_REQ_THREADS = 15,
  FWPERSONAD_RING_STEP = 512,  // a ring's starting capacity and its growth
  // The room the rings start with; about 30 MiB of requests at most.
  FWPERSONAD_MAX_PENDING = FWPERSONAD_MAX_REQ_THREADS * FWPERSONAD_RING_STEP,
};

// The worker-count setting: one decimal number from 1 to 15, read once at
// start; a file that is absent, unreadable or says anything else gives 15.
constexpr const char* FWPERSONAD_REQ_THREADS_FILE = "/vekmar/config/firewall/fwpersonad_threads";
// The name every worker thread carries (in /proc/<pid>/task/*/comm).
constexpr const char* FWPERSONAD_REQ_THREAD_NAME = "fwpersonad-req";

// The count the setting file under the root gives.
int fwpersonad_read_n_req_threads();

// One queued session request, in memory only.  Zeroed before it is filled,
// so the parts a request type does not carry are zero.
typedef struct fwpersonad_req_sess_ {
  int s;                 // the UDP socket the request came in on
  sockaddr_in src_addr;  // the sender
  vku32 ip_dst;          // the firewall address the client contacted
  vku8 version;          // the header's protocol version
  vku8 many;             // non-zero for a multi-user request
  vku8 is_card;          // `card` is filled
  vku8 sec;              // a version-2 request: `sec_info` is filled
  fwpersonad_user_sec sec_info;
  fwpersonad_card_data card;
  fwpersonad_req sess;  // the session request block, still encrypted
} fwpersonad_req_sess;
static_assert(sizeof(fwpersonad_req_sess) == 4016);
static_assert(offsetof(fwpersonad_req_sess, src_addr) == 4 && offsetof(fwpersonad_req_sess, ip_dst) == 20);
static_assert(offsetof(fwpersonad_req_sess, sec_info) == 32 && offsetof(fwpersonad_req_sess, card) == 552);
static_assert(offsetof(fwpersonad_req_sess, sess) == 3884);

// Handles one request in a worker: the session-request validation, which
// answers the client.  `ctx` is the worker's own big-number context.
typedef void (*fwpersonad_req_handler)(fwpersonad_req_sess* req, BN_CTX* ctx, void* arg);

struct fwpersonad_req_queues;

typedef struct fwpersonad_req_thread_info_ {
  VkRingBuffer* rb_req_sess;
  vku32 req_sess_size;                     // the ring's capacity in requests; under the ring's lock
  VkLockStruct mutex_fila_req_sess;        // the worker sleeps and is woken
  VkConditionVariable cond_fila_req_sess;  // on these two only
  bool mutex_ok;
  bool cond_ok;
  fwpersonad_req_queues* queues;
  int index;
  BN_CTX* bn_ctx;
  VkThreadHandle thread;
  bool running;
  bool sleeping;  // waiting on the condition; under the mutex above
  // Set (under the mutex) by whoever woke it for work, who counted it as
  // looking already: the next request queued before it runs wakes no other.
  bool counted;
} fwpersonad_req_thread_info;

// The daemon owns one, zero-initialised.
struct fwpersonad_req_queues {
  fwpersonad_req_thread_info info[FWPERSONAD_MAX_REQ_THREADS];
  int n_req_threads;
  int next_req_thread;  // the worker that gets the next request
  vku32 max_pending;
  fwpersonad_req_handler handler;
  void* handler_arg;
  // The source addresses of the pending requests, so that the check for a
  // repeat costs the same whatever the backlog.
  struct fwpersonad_pending_addrs* pending_addrs;
  std::atomic<vku32> n_pending;
  // Workers awake and looking for a request (not handling one, not asleep).
  std::atomic<int> n_searching;
  // Workers past that point in their wait: asleep or about to be.
  std::atomic<int> n_may_sleep;
  std::atomic<vku64> n_dropped;     // over the cap, or the ring could not take it
  std::atomic<vku64> n_duplicates;  // the address already had a request pending
  std::atomic<bool> stop;
  // Readable from the moment the workers are told to stop until they are
  // joined: every wait of a worker toward a peer watches it, so a sibling
  // daemon that hangs cannot hold up the stop.  -1 while there are no rings.
  int stop_fd = -1;
};

// A worker's ring of 512 requests, its mutex and condition: 0, or -1, -2,
// -3 for the step that failed (nothing is left allocated).
int init_thread_info(fwpersonad_req_thread_info* info);

// The rings of `count` workers (1 to 15) without starting them, capped at
// `max_pending` requests in all: 0, -1 for bad arguments or no memory, or
// the failing init_thread_info code minus 10.
int fwpersonad_req_queues_init(fwpersonad_req_queues* q, int count, vku32 max_pending);

// The rings and `count` workers that hand each request to `handler`: 0, the
// codes above, -2 when a thread could not start, -3 when a worker's
// big-number context could not be made.  A failure stops and releases what
// was started.
int init_req_threads(fwpersonad_req_queues* q, int count, fwpersonad_req_handler handler, void* arg,
                     vku32 max_pending = FWPERSONAD_MAX_PENDING);

// Stops the workers (their waits toward peers end at once), waits for each
// to finish the request in hand, and only then releases the rings.  Nothing for queues never made.
void destroy_req_threads(fwpersonad_req_queues* q);

// Queue one received datagram (header included) of the main loop.  0 when
// the request was queued or dropped as a repeat; RBE_WRONG_ARGS when an
// argument is missing or the datagram is shorter than its type;
// RBE_NO_SPACE_OR_DATA over the cap; otherwise the ring's error code.
// Types 3 and 13:
int adiciona_fila_req(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len);
// Type 20, its `many` already in host order:
int adiciona_fila_req_sec(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len);
// Types 11 and 14:
int adiciona_fila_cartao(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram, size_t len);
// Type 21, its `many` already in host order:
int adiciona_fila_cartao_sec(fwpersonad_req_queues* q, int s, const sockaddr_in* from, const void* datagram,
                             size_t len);

// One take of worker `own`: the oldest request of its own ring, else of the
// lowest-numbered ring that has one.  The ring taken from, or -1 when every
// ring is empty.
int fwpersonad_req_take(fwpersonad_req_queues* q, int own, fwpersonad_req_sess* out);

// The body of one worker thread; `arg` is its fwpersonad_req_thread_info.
void* fwpersonad_thread_req_sess(void* arg);

// A ring's capacity in requests, read under its lock.
vku32 fwpersonad_req_ring_size(fwpersonad_req_queues* q, int worker);
