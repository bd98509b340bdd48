// Requests to the user authentication daemon fwverifyd: one fixed 2048-byte
// record over the local stream socket socket.auth, one record back (except
// for the cache-expiry notice), then the connection closes.
//
// The list queries (fw_get_list, fwverify_get_info) get their answer as a
// file that fwverifyd writes in its answer directory; only a regular file
// owned by root, with one name, directly in that directory, is ever opened,
// and never through a link.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/types/vktypes.h"

constexpr const char* FWVERIFYD_SOCK_PATH = "/vekmar/bin/firewall/run/socket.auth";
// Where fwverifyd leaves the answers of list queries.  Any path it names
// elsewhere is refused.
constexpr const char* FWVERIFYD_ANSWER_DIR = "/vekmar/bin/firewall/run/fwverifyd";
// The authenticator name that stands for the local user base.
constexpr const char* FWVERIFY_LOCAL_BASE = "-*#|$*A$%$A@?/*";

enum FwverifyOp : vku8 {
  FWVERIFY_OP_AUTH = 0,
  FWVERIFY_OP_LIST = 2,
  FWVERIFY_OP_LIST_USER = 3,
  FWVERIFY_OP_NEW_PIN = 4,
  FWVERIFY_OP_NEXT_CODE = 5,
  FWVERIFY_OP_SKEY_CHALLENGE = 8,
  FWVERIFY_OP_REFUSED_QUIET = 9,  // in an answer: refused, no event
  FWVERIFY_OP_AUTH_STATUS = 10,
  FWVERIFY_OP_EXPIRE = 13,
};

enum FwverifyStatus : vku8 {
  FWVERIFY_ST_OK = 0,
  FWVERIFY_ST_REFUSED = 1,
  FWVERIFY_ST_NOT_REGISTERED = 2,
  FWVERIFY_ST_NEW_PIN = 4,
  FWVERIFY_ST_NEXT_CODE = 5,
  FWVERIFY_ST_FAILURE = 9,
  FWVERIFY_ST_NOT_READY = 12,
};

// Request flags.
constexpr vku8 FWVERIFY_FLAG_AUTH_NAMED = 1;
constexpr vku8 FWVERIFY_FLAG_SECURID = 2;
constexpr vku8 FWVERIFY_FLAG_SESSION = 4;

#pragma pack(push, 1)
struct proxy_auth_req {
  vku32 id_pin;
  char nome[64];
  char auth[64];
  char senha[64];
  char ip_src[16];
  vku8 challenge[256];
  vki32 challenge_len;
};
struct proxy_auth_resp_auth {
  char auth[64];
  char perfil[64];
  vku8 case_sensitive;
  char groups[1732];  // NUL-separated
  char mschapv2_success[43];
  vku8 mschapv2_mppe_send_key[64];
  vku8 mschapv2_mppe_recv_key[64];
  vki32 mschapv2_mppe_send_key_len;
  vki32 mschapv2_mppe_recv_key_len;
};
struct proxy_auth_resp_new_pin {
  vku32 id_pin;
  vku8 alpha;
  vku8 user_def;
  vku8 min;
  vku8 max;
  char pin_srv[9];
};
struct proxy_auth_resp_get {
  char nome[64];
  char auth[64];
  char resp_file[128];
};
struct proxy_auth_resp_skey {
  char nome[64];
  char auth[64];
  char challenge[64];
};
struct proxy_auth_com {
  vku8 op;
  vku8 status;
  vku8 flags;
  vku8 cache;
  vku32 id;
  union {
    proxy_auth_req req;
    proxy_auth_resp_auth resp_auth;
    proxy_auth_resp_new_pin resp_new_pin;
    proxy_auth_resp_get resp_get;
    proxy_auth_resp_skey resp_skey;
    char raw[2040];
  } u;
};
#pragma pack(pop)
static_assert(sizeof(proxy_auth_com) == 2048);
static_assert(offsetof(proxy_auth_com, u) == 8);
static_assert(offsetof(proxy_auth_req, ip_src) == 196 && offsetof(proxy_auth_req, challenge_len) == 468);
static_assert(offsetof(proxy_auth_resp_auth, groups) == 129 &&
              offsetof(proxy_auth_resp_auth, mschapv2_success) == 1861);
static_assert(offsetof(proxy_auth_resp_auth, mschapv2_mppe_send_key_len) == 2032);
static_assert(sizeof(proxy_auth_resp_auth) == 2040);
static_assert(offsetof(proxy_auth_resp_new_pin, pin_srv) == 8);
static_assert(offsetof(proxy_auth_resp_get, resp_file) == 128);
static_assert(offsetof(proxy_auth_resp_skey, challenge) == 128);

// Copies `src` (none counts as empty) into a text field of `cap` bytes: at
// most cap - 1 bytes, the rest zero.
void fwverify_set_text(char* field, size_t cap, const char* src);

// Failures of one exchange, so that the session daemon can tell them apart.
enum FwverifyExchangeError {
  FWVERIFY_ERR_SOCKET = -1,   // no socket could be created
  FWVERIFY_ERR_CONNECT = -2,  // connection refused or the record not sent whole
  FWVERIFY_ERR_TIMEOUT = -3,  // no answer within the wait
  FWVERIFY_ERR_SHORT = -4,    // an answer of other than 2048 bytes
  FWVERIFY_ERR_WAIT = -5,     // the wait itself failed
  FWVERIFY_ERR_STOPPED = -6,  // the caller's stop descriptor became readable
};

// The longest wait of each step of an exchange (connecting, then the
// answer): a daemon that stops accepting or answering frees its caller.
constexpr int FWVERIFY_WAIT_SECONDS = 60;

// Connects to socket.auth and sends `req` in one write without ever
// blocking: while fwverifyd's listen queue is full, for at most `seconds` on
// the system clock (vk_time_ms), and never past the moment `stop_fd` (when 0
// or more) becomes readable.  The connected descriptor, or
// FWVERIFY_ERR_SOCKET / FWVERIFY_ERR_CONNECT / FWVERIFY_ERR_STOPPED.
int fwverify_connect_send(const proxy_auth_com* req, int seconds, int stop_fd = -1);

// A notice that needs no answer, sent by callers that hold locks others wait
// on: the connection (while the daemon's listen queue is full) and the
// write are each waited for at most `max_ms` milliseconds of real time.
// 0, or FWVERIFY_ERR_SOCKET / FWVERIFY_ERR_CONNECT.
int fwverify_notice(const proxy_auth_com* req, int max_ms);

// Waits at most `seconds` on the system clock (vk_time_ms) for `s` to become
// readable, then reads exactly one record into `ans` (cleared on entry).
// Interrupted waits are repeated; with `retry_failed_wait` any failed wait is
// too, until the time runs out.  A readable `stop_fd` (when 0 or more) ends
// the wait at once.  0, or FWVERIFY_ERR_TIMEOUT, _SHORT, _WAIT, _STOPPED.
int fwverify_read_answer(int s, int seconds, bool retry_failed_wait, proxy_auth_com* ans, int stop_fd = -1);

// Takes one answer record from `len` received bytes into `ans` (cleared on
// entry): 0, or FWVERIFY_ERR_SHORT when they are not exactly one record.
int fwverify_parse_answer(const void* buf, size_t len, proxy_auth_com* ans);

// One whole exchange: connect, send, wait at most `seconds` for the answer
// (a failed wait is repeated), read it, close.  0 with the answer, or one of
// FwverifyExchangeError.
int fwverify_exchange(const proxy_auth_com* req, proxy_auth_com* ans, int seconds);

// Sends a record that gets no answer (the cache-expiry notice) and closes,
// connecting within FWVERIFY_WAIT_SECONDS.  0, FWVERIFY_ERR_SOCKET or
// FWVERIFY_ERR_CONNECT.
int fwverify_send_only(const proxy_auth_com* req);

// Seconds a list query waits for each answer.
constexpr int FWVERIFY_LIST_WAIT_SECONDS = 180;

// Asks fwverifyd for a list: `type` non-zero lists without a user (operation
// 2), 0 asks about `user` (operation 3).  The answer file, open for reading
// at its start and already unlinked, with its size in `*size`; none on any
// failure (`*size` then 0).
FILE* fw_get_list(const char* auth_name, int type, long* size, const char* user);

// fw_get_list read whole into a new buffer that the caller frees: 0 with
// `*data` (none for an empty answer), or -1 with `*data` none.  The buffer
// holds one zero byte past the data, so a text answer is always terminated;
// `*size` (when given) receives the data's length.
int fwverify_get_info(const char* auth_name, int type, const char* user, char** data, long* size = nullptr);

// Checks that `resp_file` of an answer names a file directly inside the
// answer directory and gives its base name in `base` (cap bytes).  0, or -1
// for a path that is not terminated, elsewhere, or not a plain name.
int fwverify_answer_name(const proxy_auth_resp_get* get, char* base, size_t cap);
