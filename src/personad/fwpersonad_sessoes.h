// fwpersonad's session table: who sits behind each IPv4 address.  One index
// entry per address, kept sorted, each owning the session records of the
// users logged in from it (one, or up to 1000 on a multi-user address), and
// each session the TCP and UDP ports its user bound in the last 15 seconds.
//
// The module takes no lock.  Every caller holds the session-table lock: the
// read side to look up, the write side to insert, change or remove.  The
// port search ages the port lists it walks, so it needs the write side too.
// Records handed out stay valid only while that lock is held: any growth or
// removal moves them.
#pragma once

#include <cstddef>

#include "personad/fwpersonad_udp.h"
#include "records/system/x509_group.h"
#include "runtime/types/vkbinsearch.h"
#include "runtime/types/vktypes.h"

enum {
  FWPERSONAD_TABLE_SIZE = 40000,       // addresses
  FWPERSONAD_MAX_USERS_PER_IP = 1000,  // sessions of one multi-user address
  FWPERSONAD_MULTI_USER = 16,          // flags of a multi-user entry or request
  FWPERSONAD_PORT_AGE = 15,            // seconds a port binding lives
  FWPERSONAD_SESS_TEXT = 64,
  FWPERSONAD_SESS_UNION = 1732,
};

// Result codes of the table (0 is success).
enum {
  PROF_EMPTY_SESSIONS = -1,
  PROF_DIDNT_FIND_SESSIONS = -2,
  PROF_WRONG_ARG = -3,
  PROF_TABLE_FULL = -4,
  PROF_MEMORY_ERROR = -5,
  PROF_CANT_DO_MULTIPLE_USER = -6,
  PROF_CANT_DO_MULTIPLE_WITH_OLD_USER = -7,
  PROF_MAX_USER_PER_IP_REACHED = -8,
  PROF_DIDNT_FIND_PORT = -9,
  PROF_TIMEOUT = -10,
  PROF_CANT_READ_CONFIG = -11,
};

// How a session was made; 32-bit inside the session record.
enum fwpersona_type_req : vki32 {
  APROF_REQ_NOT_SET = 0,
  APROF_REQ_SITE_LOGIN = 1,
  APROF_REQ_XSG = 2,
  APROF_REQ_WLP = 4,
  APROF_REQ_NORMAL = 8,
  APROF_REQ_MULTIPLE = 16,
  APROF_REQ_END = 17,
};
static_assert(sizeof(fwpersona_type_req) == 4);

// One bound port; a list is in binding order, hence also in time order.
typedef struct prof_ports_ {
  vku16 port;         // network order, as received
  vki64 timeout;      // when it was bound
  prof_ports_* prox;  // next, younger entry
} prof_ports;

// One logged-in user of an address.  Carried byte for byte in the cluster's
// login state, so its layout is fixed (the two list links are meaningless to
// the receiver).
typedef struct fwpersonad_sessao_ {
  vki64 log_time;
  vki64 timestamp;        // last sign of life of the session-protocol client
  vki64 timestamp_crypt;  // last refresh by a tunnel service
  vku32 seq;              // last keep-alive sequence number accepted
  vku32 seq_port;         // last port-binding sequence number accepted
  vku32 prof_serial;
  vku32 user_num;   // the user's code; names the session within its address
  vku32 st_id;      // cluster state identifier
  vku16 n_crypt;    // non-zero while a tunnel service holds the session
  vku8 prof;        // non-zero while a session-protocol client holds it
  vku8 smart_card;  // the union holds `user`
  vku8 case_sensitive;
  char nome[FWPERSONAD_SESS_TEXT];
  char domain[FWPERSONAD_SESS_TEXT];
  char perfil[FWPERSONAD_SESS_TEXT];
  vku8 secret[16];  // keys the keep-alive digests
  vku16 port_src;
  vku8 version;
  prof_ports* tcp_ports;
  prof_ports* udp_ports;
  fwpersona_type_req req_type;
  union {
    fw_x509_group user;                  // a smart-card user's certificate subject
    char groups[FWPERSONAD_SESS_UNION];  // NUL-separated names ending with an empty one
  } u;
} fwpersonad_sessao;
static_assert(sizeof(fwpersonad_sessao) == 2016);
static_assert(offsetof(fwpersonad_sessao, seq) == 24 && offsetof(fwpersonad_sessao, st_id) == 40);
// A keep-alive stores `seq` and `timestamp` atomically under the table's read lock.
static_assert(offsetof(fwpersonad_sessao, timestamp) % alignof(vki64) == 0 && sizeof(fwpersonad_sessao) % 8 == 0);
static_assert(offsetof(fwpersonad_sessao, n_crypt) == 44 && offsetof(fwpersonad_sessao, case_sensitive) == 48);
static_assert(offsetof(fwpersonad_sessao, nome) == 49 && offsetof(fwpersonad_sessao, domain) == 113);
static_assert(offsetof(fwpersonad_sessao, perfil) == 177 && offsetof(fwpersonad_sessao, secret) == 241);
static_assert(offsetof(fwpersonad_sessao, port_src) == 258 && offsetof(fwpersonad_sessao, version) == 260);
static_assert(offsetof(fwpersonad_sessao, tcp_ports) == 264 && offsetof(fwpersonad_sessao, udp_ports) == 272);
static_assert(offsetof(fwpersonad_sessao, req_type) == 280 && offsetof(fwpersonad_sessao, u) == 284);

// One address of the table.
typedef struct fwpersonad_indice_ {
  vku32 ip_src;  // the key, network order
  vku32 ip_dst;  // the firewall address the address's first request reached
  vku16 n_users;
  vki16 flags;                // FWPERSONAD_MULTI_USER or 0, fixed at creation
  fwpersonad_sessao* sessao;  // n_users records, owned
} fwpersonad_indice;

// Input and output of fwpersonad_request_session.
typedef struct fwpersonad_request_sessao_ {
  vku32 ip_src;
  vku32 ip_dst;
  int flags;                  // FWPERSONAD_MULTI_USER asks for a multi-user address
  const char* nome;           // the user, used only for a multi-user address
  fwpersonad_sessao* sessao;  // out, set only on success
} fwpersonad_request_sessao;

// The session table: its entries and counters and the search over them,
// all in one place so that every reader and writer sees the same table.
// The search keeps the addresses of `entries` and `n_sess`, so the table
// stays where it was made: it can be neither copied nor moved.
struct FwpSessTable {
  fwpersonad_indice* entries = nullptr;  // `size` entries, the first `n_sess` in use
  vku32 n_sess = 0;                      // addresses
  vku32 n_logins = 0;                    // sessions across every address
  vku32 size = 0;
  vkbinsearch_ctx search = nullptr;

  FwpSessTable() = default;
  FwpSessTable(const FwpSessTable&) = delete;
  FwpSessTable& operator=(const FwpSessTable&) = delete;
  ~FwpSessTable();
};

// Makes an empty table of `size` entries (40000 in the daemon), releasing
// whatever `t` held before.  0, or PROF_WRONG_ARG / PROF_MEMORY_ERROR (`t`
// then empty).
int fwpersonad_init_sessoes(FwpSessTable* t, vku32 size);

// Releases every session still in the table, with its ports, and the table
// itself; `t` is then empty, and may be made again.  The destructor does the
// same.
void fwpersonad_free_sessoes(FwpSessTable* t);

// Where the session records' memory comes from: a new address's first
// record and the array of a multi-user address as it grows or shrinks, each
// as realloc(p, bytes) would give it (freed with free).  Null puts back
// the C library's realloc.  A seam for tests, set before the table is used:
// one that fails reaches the table's out-of-memory answers without starving
// the whole process.
typedef void* (*fwpersonad_sessao_alloc_fn)(void* p, size_t bytes);
void fwpersonad_set_sessao_alloc(fwpersonad_sessao_alloc_fn fn);

// 1 and the entry's position when the address is in the table; 0 and the
// position where it would be inserted otherwise.
int fwpersonad_get_prof_indice(const FwpSessTable* t, vku32 ip, vku32* pos);

// Inserts an entry at `pos` (from fwpersonad_get_prof_indice) with one
// zeroed session: 0, PROF_TABLE_FULL, PROF_MEMORY_ERROR, or PROF_WRONG_ARG
// for a position that would break the order.  Nothing changes on failure.
int fwpersonad_new_prof_indice(FwpSessTable* t, vku32 ip, vku32 ip_dst, int flags, vku32 pos);

// The session of `nome` in an existing entry (made when the multi-user
// entry does not have it yet), or the one session of a single-user entry.
int fwpersonad_get_new_sess_by_name(FwpSessTable* t, fwpersonad_indice* entry, int flags, const char* nome,
                                    fwpersonad_sessao** out);

// True when the entry holds FWPERSONAD_MAX_USERS_PER_IP sessions or more.
bool is_table_full(const fwpersonad_indice* entry);

// Finds or makes the session record of a login; the caller fills it.
int fwpersonad_request_session(FwpSessTable* t, fwpersonad_request_sessao* req);

// Lookups: 0 with the session (and its entry), PROF_EMPTY_SESSIONS or
// PROF_DIDNT_FIND_SESSIONS otherwise (outputs then untouched).
int fwpersonad_procura_sessao_ip(FwpSessTable* t, fwpersonad_sessao** sess, fwpersonad_indice** entry, vku32 ip);
int fwpersonad_procura_sessao_user(FwpSessTable* t, fwpersonad_sessao** sess, fwpersonad_indice** entry, vku32 ip,
                                   vku32 user_num);

// The session of the address that has the port, after ageing each session's
// lists by FWPERSONAD_PORT_AGE.  PROF_DIDNT_FIND_PORT gives the entry and its
// first session; PROF_WRONG_ARG a missing port record.
int fwpersonad_procura_sessao_port(FwpSessTable* t, fwpersonad_sessao** sess, fwpersonad_indice** entry, vku32 ip,
                                   const fwpersonad_port_ctl* port);

// Appends the port, bound now, to the TCP list (protocol 6) or the UDP list.
int fwpersonad_add_sessao_port(fwpersonad_sessao* sess, const fwpersonad_port_ctl* port);

// Frees the session's port entries bound more than `seconds` ago.
void fwpersonad_timeout_port(fwpersonad_sessao* sess, int seconds);

// The one removal step of every path that ends a session: frees the
// session's port lists, takes the record out of its entry (the others keep
// their order) and the entry out of the table when it was the last.  0, or
// PROF_WRONG_ARG when the pointers do not name a session of the table.
int fwpersonad_remove_sessao(FwpSessTable* t, fwpersonad_indice* entry, fwpersonad_sessao* sess);
