// The client of fwallowd, the quota daemon: test and consume quota for a
// transfer, list quota usage, reset usage.  Requests go as one datagram
// each to the daemon's socket; the daemon answers to the context's own
// bound socket, and answers are matched to the pending requests by id.
// A context belongs to one thread; its socket's name carries the process
// and thread ids.
#pragma once

#include <cstddef>

#include "records/system/clfwallow.h"
#include "runtime/types/vktypes.h"

constexpr const char* kAllowdSocket = "/vekmar/bin/firewall/run/fwallowd.socket";
// Where the clients bind and where fwallowd leaves the list files it names
// in its answers; an answer naming a file anywhere else is refused.
constexpr const char* kAllowRunDir = "/vekmar/bin/firewall/run";
constexpr vku64 FWALLOWD_MAGIC = 0x94887210D3AA002EULL;
constexpr int CLFWALLOW_PREFIX_MAX = 14;

typedef enum { CLFWALLOW_SERV_HTTP = 0, CLFWALLOW_SERV_MSN = 1 } clfwallow_service;

enum { FWALLOWD_TEST_CONSUME = 1, FWALLOWD_LIST = 2, FWALLOWD_RESET = 3 };
// Request flags of a test and consume.
enum : vku32 { FWALLOWD_ANSWER_REQUIRED = 0x10, FWALLOWD_CALLER_FLAG = 0x20 };

// One request, one datagram, host order.
typedef struct fwallowd_query_ {
  vku64 magic;
  vku64 quota;  // 0 for all
  int type;
  vku32 user;  // 0 for all
  vku32 service;
  vku32 instance;
  int timeout;
  vku32 bytes;
  vku32 flags;
  vku32 id;
  char socket[96];  // the client's socket, where the answer goes
} fwallowd_query;
static_assert(sizeof(fwallowd_query) == 144);
static_assert(offsetof(fwallowd_query, type) == 16 && offsetof(fwallowd_query, user) == 20);
static_assert(offsetof(fwallowd_query, timeout) == 32 && offsetof(fwallowd_query, bytes) == 36);
static_assert(offsetof(fwallowd_query, flags) == 40 && offsetof(fwallowd_query, id) == 44);
static_assert(offsetof(fwallowd_query, socket) == 48);

// The answer's head; a list answer carries from `file` on the path of the
// list file, whose length with its terminating zero is the answer's length
// minus 32.
typedef struct fwallowd_answer_ {
  vku64 magic;
  vku32 id;
  int type;
  int status;  // 0 success
  vku32 flags;
  vku32 kbytes_left;
  char file[4];
} fwallowd_answer;
static_assert(sizeof(fwallowd_answer) == 32);
static_assert(offsetof(fwallowd_answer, id) == 8 && offsetof(fwallowd_answer, status) == 16);
static_assert(offsetof(fwallowd_answer, kbytes_left) == 24 && offsetof(fwallowd_answer, file) == 28);

typedef struct clfwallow_data_ {
  vku32 kbytes_left;
  clfwallow_list_item* items;  // free(); the caller's
  int n_items;
} clfwallow_data;

typedef void (*clfwallow_callback)(void* data, int status, clfwallow_data* result);

typedef struct clfwallow_op_ {
  struct clfwallow_op_* prev;
  struct clfwallow_op_* next;
  clfwallow_callback cli_cb;
  void* cli_cb_data;
  int op;
  vku32 id;
  vku32 flags;  // bit 0: no answer is needed
} clfwallow_op;

typedef struct clfwallow_ctx_data_ {
  int s;
  char sockname[96];
  struct {
    clfwallow_op* first;
    clfwallow_op* last;
  } pending_ops;
  int n_pending_ops;
  int max_pending_ops;
  // Pending requests that need no answer: queued, they count; when they
  // leave the queue, they stop counting.
  int n_non_resp_pending;
  int timeout;  // ms to wait for an answer; 0 or less: do not wait
  vku32 id;
} clfwallow_ctx_data;
typedef clfwallow_ctx_data* clfwallow_ctx;

// Results besides the daemon's own statuses.
enum {
  CLFWALLOW_NOTHING_PENDING = 10,
  CLFWALLOW_FINISHED = 1000,  // given by clfwallow_finish
  CLFWALLOW_TYPE_MISMATCH = 1001,
  CLFWALLOW_BAD_FILE_NAME = 1002,
  CLFWALLOW_BAD_MAGIC = 1003,
  CLFWALLOW_LIST_UNREADABLE = 1004,  // also a list file refused
};

// A context with its socket bound at
// /vekmar/bin/firewall/run/<prefix>clfwallow-socket.<pid>-<tid><number>.
// The socket, or -1 no memory, -3 no socket, -4 buffer size refused, -5
// bind failed (nothing kept; also a prefix longer than 14 characters or a
// path that does not fit).
int clfwallow_init(clfwallow_ctx* ctx, int max_pending, int timeout);
int clfwallow_init_ex(clfwallow_ctx* ctx, int max_pending, int timeout, int number, const char* prefix);
// Closes and removes the socket, drops every pending request (its callback
// given 1000 when `with_callbacks`), frees the context.
void clfwallow_finish(clfwallow_ctx ctx, int with_callbacks);

// Queue one request: 0; 1 too many pending; -2 no memory; 2 the daemon's
// socket is full; -101 not sent.
int clfwallow_test_and_consume(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, int timeout, vku32 bytes,
                               vku32 user, clfwallow_service service, vku32 instance, int resp_flags, vku64 quota);
int clfwallow_list(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, vku64 quota, vku32 user);
int clfwallow_reset(clfwallow_ctx ctx, clfwallow_callback cb, void* cb_data, vku64 quota, vku32 user, vku32 what);
// Sends a request filled but for magic, id and socket and queues `op` (or
// gives it its callback with 0 and frees it).
int clfwallow_commit_std_op(clfwallow_ctx ctx, clfwallow_op* op, fwallowd_query* q);

// Takes one answer from the daemon (datagrams from any other sender are
// dropped): 0; -5 no socket; -2 receive error or empty datagram; -1 none in
// time; -3 shorter than 32 bytes; 1003 wrong magic; 10 nothing pending;
// -4 no pending request of its id; 1001 type mismatch; 1002 file name too
// short; 1004 list file refused or unreadable; otherwise the daemon's
// status.  A list's items go to `result` when given, else are freed after
// the callback.
int clfwallow_read(clfwallow_ctx ctx, clfwallow_data* result);
// The same for an answer already received.
int clfwallow_take_answer(clfwallow_ctx ctx, const void* answer, size_t len, clfwallow_data* result);

void clfwallow_invalidate_pending_by_data(clfwallow_ctx ctx, void* data);
int clfwallow_is_empty(clfwallow_ctx ctx);

// A list file whole: 0; -1 cannot stat; -2 size not a multiple of 24; -3 no
// memory; -4 cannot open (a link is not followed) or not a regular file;
// -5 short read.  None: no array and 0.
int clfwallow_read_bin_list_file(const char* path, clfwallow_list_item** items, int* count);
// 0; -1 cannot open; -2 short write.  Mode 0600.
int clfwallow_save_bin_list_file(const char* path, const clfwallow_list_item* items, int count);

// Removes every entry of the client sockets' directory for which `filter`
// (entry name, pid) is non-zero.
void clfwallow_clean(int (*filter)(const char* name, int pid), int pid);
