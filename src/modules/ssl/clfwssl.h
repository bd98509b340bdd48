// The SSL proxy's settings and requests: the context list (a plain gzip
// stream of the packed document the configuration daemon hands over), the
// applet portal's settings (the gzip container), requests to fwtlsproxd on
// its local stream socket, and the sorted list of logged-in users that the
// daemon's callers turn into an array.
#pragma once

#include <cstddef>

#include "records/proxies/proxy_ssl.h"
#include "records/vpn/fwtlsproxd.h"
#include "runtime/types/vktypes.h"

// fwtlsproxd's request socket.
constexpr const char* FWTLSPROXD_SOCK_PATH = "/vekmar/bin/firewall/run/fwtlsproxd.sock";
// How long a request waits for each part of the reply, in milliseconds.
constexpr long kTlsproxdReplyWaitMs = 3000;
// The largest reply taken: a larger announced size is refused before any
// allocation (-9), so a confused daemon cannot make its caller allocate
// gigabytes.
constexpr vku32 kTlsproxdMaxReply = 16u << 20;
// The largest context document the reader inflates.
constexpr size_t kSslMaxContextBytes = 64u << 20;

// The reply header of fwtlsproxd and the request header it reads, host order.
struct tlsproxd_hdr {
  vku32 code;  // operation (request) or result code (reply, 0 success)
  vku32 size;  // bytes of data that follow
};
static_assert(sizeof(tlsproxd_hdr) == 8);

// Saves `size` bytes of `doc` as contextos_ssl.gz (0600), records the change
// under `lockNum` and sends SIGHUP to fwtlsproxd.  0; -1 a size without
// data; -2 the temporary file not created; -3 the compressed write failed
// (the old file kept); -4 the change log refused (the file is new, the
// daemon not told).
int fw_grava_ssl_empacotado(const char* doc, int size, vku32 lockNum);
// The whole inflated document (freed with free(), terminated) and its size;
// none and 0 for a missing or empty file.  0; -1 missing arguments; -2 not
// opened; -3 no memory; -4 a read error, damaged data or more than
// kSslMaxContextBytes.
int fw_recebe_ssl_empacotado(char** doc, int* size);
// The context list (released with libera_ssl): the reader's negative code,
// else the unpacker's result.
int fw_recebe_ssl(contexto_ssl** list);

// Packs and saves applet_ssl.gz (0640 root:daemon), sends SIGWINCH to
// fwtlsproxd and SIGIO to fwwebproxd, then records the change.  0; -11 the
// settings do not pack; -1 or -2 the container not created or not written;
// -4 the change log refused.
int fw_grava_ssl_applet(const ssl_applet_conf* conf, vku32 lockNum);
// Fills `conf` (its parts released with libera_ssl_applet): the defaults
// when there is no file; 0; load_gz_file's error; -11 the document does
// not unpack.
int fw_recebe_ssl_applet(ssl_applet_conf* conf);

// Sends operation `op` with `req_size` bytes of `req` to fwtlsproxd and
// reads its reply (each out argument may be null; a reply the caller does
// not take is freed).  0; 1 a non-zero result code (in *result, no data);
// -1 a size without data; -2 no socket; -3 no connection; -4 header not
// sent whole; -5 data not sent whole; -6 the wait could not be set up; the
// reply header bytes received minus 7 when 1 to 6 came, -7 closed before
// any, -8 an error, nothing within 3 seconds, or 7 bytes only; -9 no memory or an announced size
// beyond kTlsproxdMaxReply; -10 closed inside the data; -11 a receive error
// or time-out inside the data.  On every failure but 1, *result is 0.
int fw_tlsproxd_send_requisition(vku32 op, vku32 req_size, const void* req, vku32* result, vku32* reply_size,
                                 void** reply);

// The logged-in users, kept sorted descending by context, address (as
// stored) and name; not locked, its owner serialises access.
struct tlsproxd_users_ctx;

tlsproxd_users_ctx* fw_init_tlsproxd_user_array_ctx();
// 0 (also for a user already there, same context, address and name); -1 no
// memory.
int fw_add_tlsproxd_user_to_ctx(tlsproxd_users_ctx* list, const fwtlsproxd_user* user);
int fw_add_tlsproxd_user_to_ctx_ex(tlsproxd_users_ctx* list, vku16 context, vku32 cli_addr, const char* name,
                                   const char* profile, const char* domain, long log_time);
// A new array (freed with free()) of the users in list order; none and 0
// for an empty list.  0; -1 no memory.
int fw_get_tlsproxd_user_array_from_ctx(const tlsproxd_users_ctx* list, fwtlsproxd_user** array, int* count);
void fw_free_tlsproxd_user_array_ctx(tlsproxd_users_ctx* list);
