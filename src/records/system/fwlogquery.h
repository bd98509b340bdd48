// The records of the log traffic: the query context that travels raw to the
// log-query daemon, the 784-byte result slots that come back, the log and
// event record that is also the body of an event sent to the log daemon, and
// the erase request.  All in the appliance's byte order; addresses in
// network order.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"
#include "store/kernel/fwcarga.h"

typedef enum fwlogquery_type_ {
  FWLOGQUERY_LOG = 0,   // IPv4 packet logs
  FWLOGQUERY_EVE = 1,   // events
  FWLOGQUERY_STAT = 2,  // statistics
  FWLOGQUERY_LOG6 = 3,  // IPv6 packet logs
} fwlogquery_type;
enum { FWLOGQUERY_N_TYPES = 4 };

enum { FWLOG_N_MODULES = 51, FWLOG_N_MESSAGES = 391 };

typedef struct fwlogquery_filter_log_ {
  vku32 ip_src, mask_src, ip_dst, mask_dst;
  vku32 action, prior, module, protocol, n_user, n_prof, n_rule;
  vku16 port;
  vku8 porta_valida;  // the port is a criterion
  vku8 passa_tudo;    // match everything
} fwlogquery_filter_log;
static_assert(sizeof(fwlogquery_filter_log) == 48);

typedef struct fwlogquery_filter_eve_ {
  char complemento[50];
  vku8 msg_mod[FWLOG_N_MODULES][FWLOG_N_MESSAGES];  // one byte per module and message
  vku8 passa_tudo;
} fwlogquery_filter_eve;
static_assert(sizeof(fwlogquery_filter_eve) == 19992);

typedef struct fwlogquery_filter_stat_ {
  vki32 stat_num;
} fwlogquery_filter_stat;

typedef struct fwlogquery_filter_log6_ {
  vku8 ip_src[16], ip_dst[16];
  vku16 prefix_src, prefix_dst;
  vku32 action, prior, module, protocol, n_user, n_prof, n_rule;
  vku16 port;
  vku8 porta_valida;
  vku8 passa_tudo;
} fwlogquery_filter_log6;
static_assert(sizeof(fwlogquery_filter_log6) == 68);

typedef struct fwlogquery_ctx_ {
  vki32 type;  // fwlogquery_type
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
static_assert(offsetof(fwlogquery_ctx, filter.eve.msg_mod) == 70 &&
              offsetof(fwlogquery_ctx, filter.eve.passa_tudo) == 20011);

typedef struct __attribute__((packed)) fwloga_reg_log_final_ {
  fwcounter_data counter;
  vki64 inicio_t;
  vki64 final_t;
} fwloga_reg_log_final;

typedef struct __attribute__((packed)) fwloga_reg_log_pkt_ {
  vku32 spi, rule_num, prof_num, user_num;
  char group[64];
  char if_origem[16];  // interface of arrival
  vku8 count;
  vku8 status;
  vki8 flags;
} fwloga_reg_log_pkt;
static_assert(sizeof(fwloga_reg_log_pkt) == 99);

typedef struct __attribute__((packed)) fwloga_reg_log_ {
  vku32 ip_src, ip_dst;
  vku16 port_src, port_dst;
  vku8 protocolo;
  vki8 action;  // 'F' closes a connection: d is final_conn, else pkt
  union __attribute__((packed)) {
    fwloga_reg_log_final final_conn;
    fwloga_reg_log_pkt pkt;
  } d;
} fwloga_reg_log;
static_assert(sizeof(fwloga_reg_log) == 113);

typedef struct fwloga_reg_ev_ {
  char msg[256];   // the event's text
  char msg2[512];  // its complement
} fwloga_reg_ev;

typedef struct __attribute__((packed)) fwloga_reg_ {
  vki32 timestamp;
  union __attribute__((packed)) {
    fwloga_reg_ev eve;
    fwloga_reg_log log;
  } u;
  vki16 prioridade;
  vki16 tipo_msg;  // message number, 0 to 390
  vki8 modulo;     // 1-based module number
  vki8 tipo;       // kind of record: 2 for an event
  vku8 action;
} fwloga_reg;
static_assert(sizeof(fwloga_reg) == 779);
static_assert(offsetof(fwloga_reg, u.eve.msg2) == 260 && offsetof(fwloga_reg, prioridade) == 772);
static_assert(offsetof(fwloga_reg, modulo) == 776 && offsetof(fwloga_reg, action) == 778);
static_assert(offsetof(fwloga_reg, u.log.d.pkt.if_origem) == 98 &&
              offsetof(fwloga_reg, u.log.d.final_conn.final_t) == 58);

typedef struct __attribute__((packed)) fwloga_reg6_ {
  vki32 timestamp;
  vki16 prioridade;
  vki16 tipo_msg;
  vki8 modulo;
  vku8 action;  // 'F' marks a connection end
  vki8 action_taken;
  vku8 protocol;
  vku8 ipv6_src[16], ipv6_dst[16];
  vku16 port_src, port_dst;
  union __attribute__((packed)) {
    fwloga_reg_log_final final_conn;
    struct __attribute__((packed)) {
      vku32 spi, rule_num, prof_num, user_num;
      char if_origem[16];
      vku8 count;
      vku8 status;
      vki8 flags;
    } pkt;
  } d;
} fwloga_reg6;
static_assert(sizeof(fwloga_reg6) == 96 && offsetof(fwloga_reg6, d) == 48);

typedef struct fwstat_reg_ {
  vki32 timestamp;
  vki32 stat_num;
  fwcounter_data data;
} fwstat_reg;
static_assert(sizeof(fwstat_reg) == 40);

// One result record, read by the query's type; the rest of the slot is unused.
typedef union fwlogquery_resdata_ {
  fwloga_reg log;
  fwloga_reg6 log6;
  fwstat_reg stat;
  vku8 slot[784];
} fwlogquery_resdata;
static_assert(sizeof(fwlogquery_resdata) == 784);

// What an erase request asks the log daemon to remove.
enum { FWLOGA_DEL_LOG = 1, FWLOGA_DEL_EVE = 2, FWLOGA_DEL_STAT = 3, FWLOGA_DEL_LOG6 = 5 };

typedef struct __attribute__((packed)) fwloga_reg_del_ {
  vki32 first_day;  // the range as the log daemon counts days
  vki32 last_day;
  vku8 what;  // FWLOGA_DEL_*
} fwloga_reg_del;
static_assert(sizeof(fwloga_reg_del) == 9);
