// Log, event and statistics queries: the query context that travels raw to
// the log-query daemon, the result records that come back raw in 784-byte
// slots, the deletion request of the log daemon, and their documents
// `/data/scanlog_ctx` (with its results in `scanlogRes`) and `/data/reg_del`.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"
#include "store/kernel/fwcarga.h"

enum fwlogquery_type : vki32 { FWLOGQUERY_LOG = 0, FWLOGQUERY_EVE = 1, FWLOGQUERY_STAT = 2, FWLOGQUERY_LOG6 = 3 };
enum { FWLOGQUERY_N_TYPES = 4 };

// The event selection table: one byte per module number and message number,
// a row per module.
enum { FWLOGQUERY_N_MODULES = 51, FWLOGQUERY_N_MSGS = 391, FWLOGQUERY_MSG_MOD_SIZE = 51 * 391 };

typedef struct fwlogquery_filter_log_ {
  vku32 ip_src;  // addresses in network order
  vku32 mask_src;
  vku32 ip_dst;
  vku32 mask_dst;
  vku32 action;
  vku32 prior;
  vku32 module;
  vku32 protocol;
  vku32 n_user;
  vku32 n_prof;
  vku32 n_rule;
  vku16 port;
  vku8 porta_valida;  // the port is a criterion
  vku8 passa_tudo;    // match everything
} fwlogquery_filter_log;
static_assert(sizeof(fwlogquery_filter_log) == 48);

typedef struct fwlogquery_filter_eve_ {
  char complemento[50];                   // text to find in the event's complement
  vku8 msg_mod[FWLOGQUERY_MSG_MOD_SIZE];  // byte m * 391 + t: module m, message number t
  vku8 passa_tudo;
} fwlogquery_filter_eve;
static_assert(sizeof(fwlogquery_filter_eve) == 19992);

typedef struct fwlogquery_filter_stat_ {
  vki32 stat_num;
} fwlogquery_filter_stat;

typedef struct fwlogquery_filter_log6_ {
  vku8 ip_src[16];
  vku8 ip_dst[16];
  vku16 prefix_src;
  vku16 prefix_dst;
  vku32 action;
  vku32 prior;
  vku32 module;
  vku32 protocol;
  vku32 n_user;
  vku32 n_prof;
  vku32 n_rule;
  vku16 port;
  vku8 porta_valida;
  vku8 passa_tudo;
} fwlogquery_filter_log6;
static_assert(sizeof(fwlogquery_filter_log6) == 68);

typedef struct fwlogquery_ctx_ {
  fwlogquery_type type;
  vki32 skip;
  vki32 how_many;  // records wanted; in a result, records returned
  vki32 init;      // time range, seconds since 1970
  vki32 final;
  union {
    fwlogquery_filter_log log;
    fwlogquery_filter_eve eve;
    fwlogquery_filter_stat stat;
    fwlogquery_filter_log6 log6;
  } filter;
  vku64 search_size;  // amount of log data the query covers
} fwlogquery_ctx;
static_assert(sizeof(fwlogquery_ctx) == 20024);
static_assert(offsetof(fwlogquery_ctx, filter) == 20 && offsetof(fwlogquery_ctx, search_size) == 20016);
static_assert(offsetof(fwlogquery_ctx, filter.log.n_rule) == 60 && offsetof(fwlogquery_ctx, filter.log.port) == 64);
static_assert(offsetof(fwlogquery_ctx, filter.log.passa_tudo) == 67);
static_assert(offsetof(fwlogquery_ctx, filter.eve.msg_mod) == 70 &&
              offsetof(fwlogquery_ctx, filter.eve.passa_tudo) == 20011);
static_assert(offsetof(fwlogquery_ctx, filter.log6.prefix_src) == 52 &&
              offsetof(fwlogquery_ctx, filter.log6.action) == 56);
static_assert(offsetof(fwlogquery_ctx, filter.log6.n_rule) == 80 &&
              offsetof(fwlogquery_ctx, filter.log6.passa_tudo) == 87);

// The log daemon's records; packed, as they travel.
#pragma pack(push, 1)
typedef struct fwloga_reg_log_final_ {
  fwcounter_data counter;
  vki64 inicio_t;
  vki64 final_t;
} fwloga_reg_log_final;

typedef struct fwloga_reg_log_pkt_ {
  vku32 spi;
  vku32 rule_num;
  vku32 prof_num;
  vku32 user_num;
  char group[64];
  char if_origem[16];  // interface of arrival
  vku8 count;
  vku8 status;
  vki8 flags;
} fwloga_reg_log_pkt;

typedef struct fwloga_reg_log_ {
  vku32 ip_src;  // network order
  vku32 ip_dst;
  vku16 port_src;
  vku16 port_dst;
  vku8 protocolo;
  vki8 action;  // 'F': the record closes a connection and `d` is final_conn
  union {
    fwloga_reg_log_final final_conn;
    fwloga_reg_log_pkt pkt;
  } d;
} fwloga_reg_log;

typedef struct fwloga_reg_ev_ {
  char msg[256];   // the event's text
  char msg2[512];  // its complement
} fwloga_reg_ev;

typedef struct fwloga_reg_ {
  vki32 timestamp;
  union {
    fwloga_reg_ev eve;
    fwloga_reg_log log;
  } u;
  vki16 prioridade;
  vki16 tipo_msg;  // message number, 0 to 390
  vki8 modulo;
  vki8 tipo;
  vku8 action;
} fwloga_reg;

typedef struct fwloga_reg_del_ {
  vki32 first_day;  // the range as the log daemon counts days
  vki32 last_day;
  vku8 what;  // 1 packet logs, 2 events, 3 statistics, 5 IPv6 packet logs
} fwloga_reg_del;
#pragma pack(pop)
static_assert(sizeof(fwloga_reg_log_pkt) == 99 && sizeof(fwloga_reg_log) == 113 && sizeof(fwloga_reg_ev) == 768);
static_assert(sizeof(fwloga_reg) == 779 && offsetof(fwloga_reg, prioridade) == 772);
static_assert(offsetof(fwloga_reg, tipo_msg) == 774 && offsetof(fwloga_reg, modulo) == 776);
static_assert(offsetof(fwloga_reg, tipo) == 777 && offsetof(fwloga_reg, action) == 778);
static_assert(offsetof(fwloga_reg, u.log.d.final_conn.inicio_t) == 50 &&
              offsetof(fwloga_reg, u.log.d.final_conn.final_t) == 58);
static_assert(offsetof(fwloga_reg, u.log.d.pkt.if_origem) == 98 && offsetof(fwloga_reg, u.log.d.pkt.flags) == 116);
static_assert(sizeof(fwloga_reg_del) == 9 && offsetof(fwloga_reg_del, what) == 8);

typedef struct _fwloga_reg6 {
  vki32 timestamp;
  vki16 prioridade;
  vki16 tipo_msg;
  vki8 modulo;
  vku8 action;  // 'F' marks a connection end
  vki8 action_taken;
  vku8 protocol;
  vku8 ipv6_src[16];
  vku8 ipv6_dst[16];
  vku16 port_src;
  vku16 port_dst;
  union {
    fwloga_reg_log_final final_conn;
    struct {
      vku32 spi;
      vku32 rule_num;
      vku32 prof_num;
      vku32 user_num;
      char if_origem[16];
      vku8 count;
      vku8 status;
      vki8 flags;
    } pkt;
  } d;
} fwloga_reg6;
static_assert(sizeof(fwloga_reg6) == 96 && offsetof(fwloga_reg6, d) == 48);
static_assert(offsetof(fwloga_reg6, d.final_conn.inicio_t) == 80 && offsetof(fwloga_reg6, d.pkt.if_origem) == 64);
static_assert(offsetof(fwloga_reg6, d.pkt.flags) == 82);

typedef struct fwstat_reg_ {
  vki32 timestamp;
  vki32 stat_num;
  fwcounter_data data;
} fwstat_reg;
static_assert(sizeof(fwstat_reg) == 40 && offsetof(fwstat_reg, data) == 8);

// One result record, read by the query's type.
typedef union fwlogquery_resdata_ {
  fwloga_reg log;
  fwloga_reg6 log6;
  fwstat_reg stat;
  vku8 slot[784];
} fwlogquery_resdata;
static_assert(sizeof(fwlogquery_resdata) == 784);

// The query document with the event table's `msg_size` x `mod_size` bytes
// (both above 0, their product at most the table's 19941 bytes, else -3).
// A NULL context gives a NULL text, length 0 and 0.  The text is released
// with free.
int empacota_scanlog(char** text, int* len, const fwlogquery_ctx* ctx, int msg_size, int mod_size);

// Fills the caller's context; *msg_size and *mod_size hold the caller's
// table dimensions (above 0, product at most 19941) and receive the
// document's, for an event query whose table was read, when both are above
// 0 and their product fits the table.  Empty input leaves the context as it
// was.  The first of the five common elements that fails ends the call with
// its code, the context holding what was read before it.
int desempacota_scanlog(const char* text, int len, fwlogquery_ctx* ctx, int* msg_size, int* mod_size);

// The query document followed by the `ctx->how_many` records of `res` in
// `scanlogRes`.  With `how_many` below 1 the text is the query document
// alone; otherwise its length counts the terminating zero byte.  -3 for
// NULL outputs, records without a context, or a positive `how_many` without
// records.  The text is released with free.
int empacota_fwlogquery_res(char** text, int* len, const fwlogquery_ctx* ctx, int msg_size, int mod_size,
                            const fwlogquery_resdata* res);

// The context as desempacota_scanlog reads it (the counts are the caller's
// and are not returned), then the records of `scanlogRes`, if any, into a
// new zero-filled array released with free (NULL when none), whose length
// `ctx->how_many` then gives.  On failure no array is returned.
int desempacota_fwlogquery_res(const char* text, int len, fwlogquery_ctx* ctx, int msg_size, int mod_size,
                               fwlogquery_resdata** res);

// A NULL request gives a NULL text, length 0 and 0.
int empacota_fwloga_reg_del(char** text, int* len, const fwloga_reg_del* req);
// A new request released with free; NULL for empty input or on failure.
int desempacota_fwloga_reg_del(const char* text, int len, fwloga_reg_del** req);

// The event texts, the module names and the module-by-message table
// (`mod_num` rows of `msg_num` bytes), the texts held in UTF-8.  Every
// pointer and both counts are required (-3); a text that is not UTF-8 is
// refused (-3).  A NULL text in an array is written empty.
int empacota_log_strings(char** text, int* len, const char* const* log_msg, int msg_num, const char* const* mod_msg,
                         int mod_num, const vku8* mod_msg_bid_array);

// Three new allocations released with free (each text of the arrays too):
// the texts in Latin-1 (an empty text reads as NULL) and the table.  Every
// output is required (-3) and set to NULL and 0 first; empty input gives 0.
// A count of 0 or less fails with -2; on any failure nothing is returned.
int desempacota_log_strings(const char* text, int len, char*** log_msg, int* msg_num, char*** mod_msg, int* mod_num,
                            vku8** mod_msg_bid_array);

// What an erase request to the log daemon clears.
enum { FWLOGA_DEL_LOG = 1, FWLOGA_DEL_EVE = 2, FWLOGA_DEL_STAT = 3, FWLOGA_DEL_LOG6 = 5 };
