// The client side of the log daemon fweventd (events and erase requests on a
// local datagram socket) and of the log-query daemon fwlogqueryd (queries on
// local stream connections, one per record type), and the action that the
// firewall parameters give an event message.
#pragma once

#include <cstddef>

#include "records/system/fwlogquery.h"
#include "runtime/types/vktypes.h"

constexpr const char* FWEVENTD_SOCK_PATH = "/vekmar/bin/firewall/run/fweventd.socket";
constexpr const char* FWLOGQUERYD_SOCK_PATH = "/vekmar/bin/firewall/run/fwlogqueryd.sock";

enum { LOG_PACOTE_OP_EVENT = 2, LOG_PACOTE_OP_ERASE = 3 };
// The packet's id is op x 16 + 123.
constexpr vki32 log_pacote_id(int op) { return op * 16 + 123; }
enum { LOG_PACOTE_TIPO_EVENT = 2 };

// The cluster modules, whose events a passive failover member still sends.
enum { FWLOG_MOD_CLUSTER_CTRL = 24, FWLOG_MOD_CLUSTER_CONF = 25, FWLOG_MOD_CLUSTER_STATE = 27 };

// The only datagram sent to fweventd.  Every byte an operation does not fill
// is 0.
typedef struct __attribute__((packed)) log_pacote_ {
  vki32 id;
  char op;
  union __attribute__((packed)) {
    fwloga_reg log;
    fwloga_reg_del del;
  } u;
} log_pacote;
static_assert(sizeof(log_pacote) == 784 && offsetof(log_pacote, u) == 5);

// A log query and the header of its reply.
typedef struct fwlogqueryd_pkt_ {
  vki32 id;  // fwlogquery_check_word of ctx.how_many
  vki32 pad;
  fwlogquery_ctx ctx;
} fwlogqueryd_pkt;
static_assert(sizeof(fwlogqueryd_pkt) == 20032 && offsetof(fwlogqueryd_pkt, ctx) == 8);

// The check word of a query or reply holding `how_many` records; fwlogqueryd
// applies the same function to its replies.
vki32 fwlogquery_check_word(vki32 how_many);

// ---- Events and erase requests -------------------------------------------

// A new event socket connected to fweventd (close-on-exec, non-blocking), or
// -1 when there is no socket or no daemon listening.
int init_log_r();
// Closes `sock` when it is not negative.
void close_log_r(int sock);
// The process-wide event socket: opened when closed (-1 when it cannot be;
// the next call tries again), closed by close_log.
int init_log();
void close_log();

// Sends one event on `sock`: 784 when sent, 0 when dropped because this
// member is a passive failover member and the module is not a cluster
// module, -1 when not sent (a negative socket gives -1 at once).  NULL texts
// are empty; the first is cut to 255 characters, the second to 511.
int envia_novo_ev_r(int sock, char action, char modulo, vki16 pri, vki16 tipo_msg, const char* msg, const char* msg2);
// The same on the process-wide socket.
int envia_novo_ev(char action, char modulo, vki16 pri, vki16 tipo_msg, const char* msg, const char* msg2);

// Ask fweventd to erase days `from` to `to` of the packet log, the event log,
// the statistics or the IPv6 packet log.  0 when the whole packet left on the
// process-wide socket, -1 otherwise.
int apaga_log(int from, int to);
int apaga_ev(int from, int to);
int apaga_stat(int from, int to);
int apaga_log6(int from, int to);

// The action byte that the parameters give message type `tipo_msg`: 0 for a
// type outside 0 to 390; when the parameters cannot be read, 1, except 0 for
// types 319 and 320.  The parameters are read again only when the file's
// modification time, inode or size changed.
char get_acao(int tipo_msg);

// ---- Log queries ----------------------------------------------------------

// Opens the connection of record type `type` when closed: 0 when open, 1
// when it cannot be opened (or the type is not one of the four).
int init_scanlog(int type);
// Closes the connection of type `i` and marks it closed.
void close_scanlog(int i);

// Sends the query `*p_ctx` on the connection of `type` (opened first when
// needed): the connection's socket, or -1 (connection closed, how_many 0).
int scanlog_start(fwlogquery_ctx* p_ctx, int type);
// Reads the reply of that connection: the reply's context over `*p_ctx` and,
// when its how_many is not 0, a new array of how_many records in
// `*pp_result` (released with free).  0; -2 wrong check word (or a count
// that no reply can hold); -3 no memory; -4 records not received; the
// receive code less 30 when the header was not received.  Every failure
// closes the connection and sets how_many to 0.
int scanlog_read(fwlogquery_resdata** pp_result, fwlogquery_ctx* p_ctx, int type);
// The whole query for the context's type: scanlog_read's codes, or -11 not
// sent, -12 no reply within 300 seconds, -14 the wait ended without the
// connection being readable, -33 waiting failed.
int scanlog(fwlogquery_ctx* p_ctx, fwlogquery_resdata** pp_result);

// Receives exactly `total` bytes, waiting at most `timeout_sec` seconds (on
// the system's clock) for each piece: 0; -2 the peer closed; -1000 less the
// error number when a receive failed; -1 when no byte came in time; -2000
// less the error number when waiting failed.
int full_recv(int sock, void* buf, size_t total, int timeout_sec);

// Checks a reply header (the first bytes of a reply) and copies its context
// to `*out`: 0; -2 when it is short, its check word does not fit its count or
// the count is negative or larger than FWLOGQUERY_MAX_RESULTS.  *out is
// cleared on failure.
enum { FWLOGQUERY_MAX_RESULTS = 100000 };
int fwlogquery_parse_reply(const void* buf, size_t len, fwlogquery_ctx* out);
