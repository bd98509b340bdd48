/*
 * Keeps the logged-in users grouped by source address: a sorted array of entries found by binary
 * search, an array of session records behind each entry, and two port lists behind each record. A
 * login looks its address up once, and the position found serves either to reuse the entry or to
 * insert a new one there. The other searches share that lookup and then walk the address's
 * records. Removal works from the inside out: the ports, the record, then the entry once it is
 * empty. Until the table is initialised, lookups find nothing and insertions are refused.
 */
#include "personad/fwpersonad_sessoes.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/sys/vkclock.h"
#include "runtime/types/vkbinsearch.h"

namespace {

std::atomic<fwpersonad_sessao_alloc_fn> g_alloc{nullptr};

// With a null `p` realloc allocates afresh, so this one call serves both a first record and a
// resize.
void* sessao_alloc(void* p, size_t bytes) {
  const fwpersonad_sessao_alloc_fn fn = g_alloc.load();
  return fn != nullptr ? fn(p, bytes) : std::realloc(p, bytes);
}

enum { kProtoTcp = 6 };

// The order of the index: the address as it lies in memory (network order)
// read as a little-endian number, so the last octet weighs most.  The
// listing shows sessions in this order, so it is kept whatever the host's
// byte order.
vku32 sort_key(vku32 ip) {
  vku8 b[4];
  std::memcpy(b, &ip, sizeof b);
  return static_cast<vku32>(b[0]) | static_cast<vku32>(b[1]) << 8 | static_cast<vku32>(b[2]) << 16 |
         static_cast<vku32>(b[3]) << 24;
}

int compare_keys(vku32 a, vku32 b) {
  vku32 ka = sort_key(a), kb = sort_key(b);
  // Compared, not subtracted: the difference of two unsigned 32-bit keys may not fit an int.
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// The insertion check uses compare_keys too, so the search and the insertion agree on the order.
int compare_ip_entry(const void* key, const void* record) {
  return compare_keys(*static_cast<const vku32*>(key), static_cast<const fwpersonad_indice*>(record)->ip_src);
}

bool bound(const FwpSessTable* t) { return t != nullptr && t->entries != nullptr && t->search != nullptr; }

// The entry of an address, or a result code for an empty table or an
// unknown address.
int find_entry(FwpSessTable* t, vku32 ip, fwpersonad_indice** entry) {
  // An uninitialised table answers like an empty one, and its null search is never used.
  if (!bound(t) || t->n_sess == 0) return PROF_EMPTY_SESSIONS;
  vku32 pos = 0;
  if (vkbinsearch_get_pos(t->search, &ip, &pos) != 1) return PROF_DIDNT_FIND_SESSIONS;
  *entry = &t->entries[pos];
  return 0;
}

void free_port_list(prof_ports** head) {
  while (*head != nullptr) {
    prof_ports* next = (*head)->prox;
    std::free(*head);
    *head = next;
  }
}

// Frees the head entries bound before `oldest`; the list is in time order.
void age_port_list(prof_ports** head, vki64 oldest) {
  // Stops at the first entry young enough, which is why the lists must stay oldest first.
  while (*head != nullptr && (*head)->timeout < oldest) {
    prof_ports* next = (*head)->prox;
    std::free(*head);
    *head = next;
  }
}

// Binding and searching both choose the list here, so a port is looked for where it was put.
prof_ports** port_list(fwpersonad_sessao* sess, vku8 protocol) {
  return protocol == kProtoTcp ? &sess->tcp_ports : &sess->udp_ports;
}

bool has_port(const prof_ports* p, vku16 port) {
  for (; p != nullptr; p = p->prox)
    if (p->port == port) return true;
  return false;
}

// Records allocated for an address of `n` sessions: the next power of two,
// so that an address filling up to 1000 users, or emptying again, copies its
// array a few times instead of once per login or logout.  The array always
// holds at least this many; a failed shrink leaves more.
size_t room_for(vku32 n) { return n <= 1 ? 1 : std::bit_ceil(static_cast<size_t>(n)); }

// The entry takes the new array only on success; after a failure it still owns the old one,
// unchanged. A success may move the records, so pointers into the array must be taken again from
// entry->sessao.
bool resize_sessions(fwpersonad_indice* entry, size_t records) {
  auto* p = static_cast<fwpersonad_sessao*>(sessao_alloc(entry->sessao, records * sizeof(fwpersonad_sessao)));
  if (p == nullptr) return false;
  entry->sessao = p;
  return true;
}

// Index of `p` among `count` records from `base`, or -1 when it is not one
// of them.  Compared as integers: the pointers may come from anywhere.
template <typename T>
long index_in(const T* base, vku32 count, const T* p) {
  auto b = reinterpret_cast<uintptr_t>(base), q = reinterpret_cast<uintptr_t>(p);
  if (base == nullptr || q < b) return -1;
  uintptr_t off = q - b;
  // With 2016-byte records an offset of 4032 is index 2, while 2000 falls inside a record and is
  // refused. An index equal to `count` is refused too.
  if (off % sizeof(T) != 0 || off / sizeof(T) >= count) return -1;
  return static_cast<long>(off / sizeof(T));
}

}  // namespace

void fwpersonad_set_sessao_alloc(fwpersonad_sessao_alloc_fn fn) { g_alloc.store(fn); }

FwpSessTable::~FwpSessTable() { fwpersonad_free_sessoes(this); }

int fwpersonad_init_sessoes(FwpSessTable* t, vku32 size) {
  if (t == nullptr || size == 0) return PROF_WRONG_ARG;
  // Released first, so that making a table again does not leak the old one.
  fwpersonad_free_sessoes(t);
  t->entries = static_cast<fwpersonad_indice*>(std::calloc(size, sizeof(fwpersonad_indice)));
  if (t->entries == nullptr) return PROF_MEMORY_ERROR;
  t->size = size;
  if (vkbinsearch_init(&t->search, reinterpret_cast<void**>(&t->entries), sizeof(fwpersonad_indice), &t->n_sess,
                       compare_ip_entry) != 0) {
    fwpersonad_free_sessoes(t);
    return PROF_MEMORY_ERROR;
  }
  return 0;
}

void fwpersonad_free_sessoes(FwpSessTable* t) {
  if (t == nullptr) return;
  // Only the first n_sess entries own records, and in each only the first n_users have port lists
  // to free.
  for (vku32 i = 0; t->entries != nullptr && i < t->n_sess; i++) {
    fwpersonad_indice& e = t->entries[i];
    for (vku32 k = 0; k < e.n_users; k++) {
      free_port_list(&e.sessao[k].tcp_ports);
      free_port_list(&e.sessao[k].udp_ports);
    }
    std::free(e.sessao);
  }
  std::free(t->entries);
  std::free(t->search);
  t->entries = nullptr;
  t->search = nullptr;
  // The zeroed counters and null pointers make a second release harmless, as when the destructor
  // follows an explicit one.
  t->n_sess = 0;
  t->n_logins = 0;
  t->size = 0;
}

int fwpersonad_get_prof_indice(const FwpSessTable* t, vku32 ip, vku32* pos) {
  vku32 at = 0;
  int found = bound(t) ? vkbinsearch_get_pos(t->search, &ip, &at) : 0;
  if (pos != nullptr) *pos = at;
  return found;
}

int fwpersonad_new_prof_indice(FwpSessTable* t, vku32 ip, vku32 ip_dst, int flags, vku32 pos) {
  if (!bound(t)) return PROF_WRONG_ARG;
  vku32 n = t->n_sess;
  // The array never grows after initialisation, so an insertion needs a spare slot.
  if (n >= t->size) return PROF_TABLE_FULL;
  // A position from anywhere but the lookup would break the order that
  // every search relies on.
  if (pos > n || (pos > 0 && compare_keys(t->entries[pos - 1].ip_src, ip) >= 0) ||
      (pos < n && compare_keys(ip, t->entries[pos].ip_src) >= 0))
    return PROF_WRONG_ARG;
  // The record first: a failed allocation then leaves the table untouched.
  auto* sess = static_cast<fwpersonad_sessao*>(sessao_alloc(nullptr, sizeof(fwpersonad_sessao)));
  if (sess == nullptr) return PROF_MEMORY_ERROR;
  std::memset(sess, 0, sizeof *sess);
  fwpersonad_indice entry{};
  entry.ip_src = ip;
  entry.ip_dst = ip_dst;
  // Only the exact value is kept, because later requests test these flags for equality.
  entry.flags = flags == FWPERSONAD_MULTI_USER ? FWPERSONAD_MULTI_USER : 0;
  entry.n_users = 1;
  entry.sessao = sess;
  // Only n_logins is counted below: the search holds the address of n_sess from initialisation and
  // keeps that count at insertion.
  vkbinsearch_insert_pos(t->search, &entry, pos);
  ++t->n_logins;
  return 0;
}

bool is_table_full(const fwpersonad_indice* entry) {
  return entry != nullptr && entry->n_users >= FWPERSONAD_MAX_USERS_PER_IP;
}

int fwpersonad_get_new_sess_by_name(FwpSessTable* t, fwpersonad_indice* entry, int flags, const char* nome,
                                    fwpersonad_sessao** out) {
  if (entry == nullptr || out == nullptr || !bound(t)) return PROF_WRONG_ARG;
  // A single-user request gets the existing record whatever the name, so a new login from that
  // address reuses it and n_logins stays as it is.
  if (flags != FWPERSONAD_MULTI_USER) {
    if (entry->flags == FWPERSONAD_MULTI_USER) return PROF_CANT_DO_MULTIPLE_WITH_OLD_USER;
    if (entry->n_users == 0) return PROF_WRONG_ARG;
    *out = &entry->sessao[0];
    return 0;
  }
  if (entry->flags != FWPERSONAD_MULTI_USER) return PROF_CANT_DO_MULTIPLE_USER;
  if (nome == nullptr) return PROF_WRONG_ARG;
  for (vku32 i = 0; i < entry->n_users; i++) {
    // At most 64 characters are compared, so a field filled to its end without a terminator is not
    // read past.
    if (std::strncmp(entry->sessao[i].nome, nome, FWPERSONAD_SESS_TEXT) == 0) {
      *out = &entry->sessao[i];
      return 0;
    }
  }
  if (is_table_full(entry)) return PROF_MAX_USER_PER_IP_REACHED;
  vku32 n = entry->n_users;
  // With 4 users, room for 5 is 8 against 4, so the array grows; with 5 users, room for 6 is 8 as
  // before, and nothing is copied.
  if (room_for(n + 1) > room_for(n) && !resize_sessions(entry, room_for(n + 1))) return PROF_MEMORY_ERROR;
  // The slot may hold fresh memory or the leftover copy of a record moved down by a removal, whose
  // port pointers must not be taken over.
  std::memset(&entry->sessao[n], 0, sizeof(fwpersonad_sessao));
  entry->n_users++;
  ++t->n_logins;
  *out = &entry->sessao[n];
  return 0;
}

int fwpersonad_request_session(FwpSessTable* t, fwpersonad_request_sessao* req) {
  if (req == nullptr || !bound(t)) return PROF_WRONG_ARG;
  vku32 pos = 0;
  fwpersonad_sessao* sess = nullptr;
  int rc = 0;
  // When the address is missing, `pos` is where it belongs, and the insertion below relies on it;
  // nothing may change the table between the two.
  if (fwpersonad_get_prof_indice(t, req->ip_src, &pos) == 1) {
    rc = fwpersonad_get_new_sess_by_name(t, &t->entries[pos], req->flags, req->nome, &sess);
  } else {
    rc = fwpersonad_new_prof_indice(t, req->ip_src, req->ip_dst, req->flags, pos);
    if (rc == 0) sess = t->entries[pos].sessao;
  }
  if (rc == 0) req->sessao = sess;
  return rc;
}

// On a multi-user address this gives the first record, whoever it belongs to.
int fwpersonad_procura_sessao_ip(FwpSessTable* t, fwpersonad_sessao** sess, fwpersonad_indice** entry, vku32 ip) {
  if (sess == nullptr || entry == nullptr) return PROF_WRONG_ARG;
  fwpersonad_indice* e = nullptr;
  if (int rc = find_entry(t, ip, &e); rc != 0) return rc;
  *entry = e;
  *sess = &e->sessao[0];
  return 0;
}

int fwpersonad_procura_sessao_user(FwpSessTable* t, fwpersonad_sessao** sess, fwpersonad_indice** entry, vku32 ip,
                                   vku32 user_num) {
  if (sess == nullptr || entry == nullptr) return PROF_WRONG_ARG;
  fwpersonad_indice* e = nullptr;
  if (int rc = find_entry(t, ip, &e); rc != 0) return rc;
  for (vku32 i = 0; i < e->n_users; i++) {
    if (e->sessao[i].user_num == user_num) {
      *entry = e;
      *sess = &e->sessao[i];
      return 0;
    }
  }
  // An address that is known but lacks this user gets the same answer as an unknown address.
  return PROF_DIDNT_FIND_SESSIONS;
}

int fwpersonad_procura_sessao_port(FwpSessTable* t, fwpersonad_sessao** sess, fwpersonad_indice** entry, vku32 ip,
                                   const fwpersonad_port_ctl* port) {
  if (sess == nullptr || entry == nullptr || port == nullptr) return PROF_WRONG_ARG;
  fwpersonad_indice* e = nullptr;
  if (int rc = find_entry(t, ip, &e); rc != 0) return rc;
  *entry = e;
  for (vku32 i = 0; i < e->n_users; i++) {
    fwpersonad_sessao* s = &e->sessao[i];
    // Aged before the test, so an expired binding cannot match. The walk ends at the first match,
    // leaving later sessions' lists as they are.
    fwpersonad_timeout_port(s, FWPERSONAD_PORT_AGE);
    if (has_port(*port_list(s, port->protocol), port->port)) {
      *sess = s;
      return 0;
    }
  }
  *sess = &e->sessao[0];
  return PROF_DIDNT_FIND_PORT;
}

int fwpersonad_add_sessao_port(fwpersonad_sessao* sess, const fwpersonad_port_ctl* port) {
  if (sess == nullptr || port == nullptr) return PROF_WRONG_ARG;
  auto* p = static_cast<prof_ports*>(std::calloc(1, sizeof(prof_ports)));
  if (p == nullptr) return PROF_MEMORY_ERROR;
  p->port = port->port;
  p->timeout = vk_time();
  // Appended at the tail to keep the list oldest first. A port bound again gets a second entry, so
  // it is still found after the first one expires.
  prof_ports** tail = port_list(sess, port->protocol);
  while (*tail != nullptr) tail = &(*tail)->prox;
  *tail = p;
  return 0;
}

void fwpersonad_timeout_port(fwpersonad_sessao* sess, int seconds) {
  if (sess == nullptr) return;
  // At time 100 with 15 seconds the limit is 85: a port bound at 84 is freed, one bound at 85
  // stays.
  vki64 oldest = static_cast<vki64>(vk_time()) - seconds;
  age_port_list(&sess->tcp_ports, oldest);
  age_port_list(&sess->udp_ports, oldest);
}

int fwpersonad_remove_sessao(FwpSessTable* t, fwpersonad_indice* entry, fwpersonad_sessao* sess) {
  if (!bound(t)) return PROF_WRONG_ARG;
  // `entry` is checked against the table before it is dereferenced, and `sess` against that
  // entry's own array, so nothing is freed for a mismatched pair.
  long i = index_in(t->entries, t->n_sess, entry);
  if (i < 0) return PROF_WRONG_ARG;
  long j = index_in(entry->sessao, entry->n_users, sess);
  if (j < 0) return PROF_WRONG_ARG;
  free_port_list(&sess->tcp_ports);
  free_port_list(&sess->udp_ports);
  entry->n_users--;
  --t->n_logins;
  if (entry->n_users > 0) {
    // The count is already lowered: removing record 1 of 5 leaves 4, so 4 - 1 = 3 records move
    // down, from places 2 to 4 into 1 to 3.
    std::memmove(&entry->sessao[j], &entry->sessao[j + 1], (entry->n_users - j) * sizeof(fwpersonad_sessao));
    // A failed shrink keeps the larger array, which still holds the records.
    if (room_for(entry->n_users) < room_for(entry->n_users + 1u)) resize_sessions(entry, room_for(entry->n_users));
    return 0;
  }
  std::free(entry->sessao);
  // The entries after this one move down a place, which keeps the order; pointers to them now name
  // a different address.
  vku32 n = --t->n_sess;
  std::memmove(&t->entries[i], &t->entries[i + 1], (n - i) * sizeof(fwpersonad_indice));
  // The vacated last slot still holds a copy of the entry moved down, so it is cleared to leave a
  // single owner of the records.
  std::memset(&t->entries[n], 0, sizeof(fwpersonad_indice));
  return 0;
}
