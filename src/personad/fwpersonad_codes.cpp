#include "personad/fwpersonad_codes.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "personad/fwpersonad_loadb.h"
#include "runtime/sys/vkclock.h"
#include "store/auth/clfwverify.h"
#include "store/confl/clfwadminlog.h"

namespace {

struct Codes {
  std::recursive_mutex mutex_user_codes;
  std::vector<clfwverify_user_code> recs;  // prof_user_codes: sorted by key
  // How many records hold each code: a new code is never one of them.
  std::unordered_map<vku32, int> used;
  vku32 next = 1;  // prof_next_user_code
  std::atomic<int> s_st{-1};
  std::atomic<pid_t> pid{0};
  std::atomic<fwpersona_evento_fn> evento{nullptr};
};

Codes& codes() {
  static Codes c;
  return c;
}

void raise(const FwpEvento& ev) {
  fwpersona_evento_fn f = codes().evento.load();
  if (ev.raised && f != nullptr) f(ev);
}

// The record with every text ended inside its field: records come from
// other members and from files, and are compared and copied as C strings.
clfwverify_user_code terminated(const clfwverify_user_code& in) {
  clfwverify_user_code r = in;
  r.username[USER_CODE_NAME_SIZE - 1] = '\0';
  r.authenticator[USER_CODE_AUTH_SIZE - 1] = '\0';
  r.group[USER_CODE_NAME_SIZE - 1] = '\0';
  return r;
}

// clfwverify_user_code_cmp_name: user name, then authenticator, bytewise,
// each taken up to its field's last byte (the table's texts end there; a
// caller's key is compared as if it did, without copying it).
int cmp_name(const clfwverify_user_code& a, const clfwverify_user_code& b) {
  int c = std::strncmp(a.username, b.username, USER_CODE_NAME_SIZE - 1);
  return c != 0 ? c : std::strncmp(a.authenticator, b.authenticator, USER_CODE_AUTH_SIZE - 1);
}

// Whether the table holds the key, and where it is or would go.
bool find(const Codes& c, const clfwverify_user_code& key, size_t* pos) {
  auto it =
      std::lower_bound(c.recs.begin(), c.recs.end(), key,
                       [](const clfwverify_user_code& r, const clfwverify_user_code& k) { return cmp_name(r, k) < 0; });
  *pos = static_cast<size_t>(it - c.recs.begin());
  return it != c.recs.end() && cmp_name(*it, key) == 0;
}

void forget_code(Codes& c, vku32 code) {
  auto it = c.used.find(code);
  if (it != c.used.end() && --it->second == 0) c.used.erase(it);
}

void rebuild_used(Codes& c) {
  c.used.clear();
  for (const auto& r : c.recs)
    if (r.code != 0) c.used[r.code]++;
}

bool is_old_pseudo_user(const clfwverify_user_code& r, time_t now) {
  return std::strstr(r.username, "**IP**") != nullptr && std::strstr(r.authenticator, "**IP**") != nullptr &&
         now - static_cast<time_t>(r.first_logon) > PROF_CODES_PRUNE_AGE;
}

// Drops the address pseudo-users whose first logon is older than six hours
// (the daemon's own have first logon 0) and gives the memory back.
void prune_locked(Codes& c) {
  const time_t now = vk_time();
  auto end = std::remove_if(c.recs.begin(), c.recs.end(),
                            [now](const clfwverify_user_code& r) { return is_old_pseudo_user(r, now); });
  if (end == c.recs.end()) return;
  for (auto it = end; it != c.recs.end(); ++it)
    if (it->code != 0) forget_code(c, it->code);
  c.recs.erase(end, c.recs.end());
  malloc_trim(0);
}

void no_memory(FwpEvento* ev, const char* what) { ev->set(FWP_EV_NO_MEMORY, FWP_PRI_ERROR, what, ""); }

// prof_add_user_code's work under the table's lock; the event to raise
// once the lock is released goes to `ev`.
vki64 store_locked(Codes& c, const clfwverify_user_code& rec, FwpEvento* ev) {
  if (c.recs.size() > PROF_CODES_PRUNE_ABOVE) prune_locked(c);
  size_t pos = 0;
  const bool found = find(c, rec, &pos);
  const bool takes_code = rec.code != 0 && (!found || c.recs[pos].code == 0);
  try {
    if (!found && c.recs.size() == c.recs.capacity()) c.recs.reserve(c.recs.size() + PROF_CODES_GROW);
    if (takes_code) c.used[rec.code]++;
  } catch (const std::bad_alloc&) {
    no_memory(ev, "Operacao de adicionar informacoes do usuario");
    return -1;
  }
  if (!found)
    c.recs.insert(c.recs.begin() + static_cast<std::ptrdiff_t>(pos), rec);  // room reserved: does not throw
  else if (takes_code)
    c.recs[pos].code = rec.code;
  fwpersona_usr_cod_ask_for_update();
  return c.recs[pos].code;
}

// The next free code of this member's buckets, advancing the counter.
// Every number but 0, 0xFFFFFFFE and 0xFFFFFFFF is tried at most once.
vki64 allocate_locked(Codes& c, const vku8* hba) {
  if (fwpersonad_bucket_map_empty(hba)) return PROF_CODE_NONE_LEFT;
  for (vku64 tries = 0; tries <= 0xFFFFFFFFull; ++tries) {
    while (c.next == 0xFFFFFFFFu || c.next == 0xFFFFFFFEu || c.next == 0) c.next++;
    const vku32 candidate = c.next++;
    // The bucket is that of the counter's new value: members must split the
    // numbers by the same rule, whatever version each one runs.
    if (fwpersonad_bucket_owned(hba, fwpersonad_loadb_hash(c.next, FWP_LOADB_SEED_USER_CODE)) &&
        c.used.find(candidate) == c.used.end())
      return candidate;
  }
  return PROF_CODE_NONE_LEFT;
}

// Reports a failed state commit as the daemon reports every one.
void commit_failed(int st, int result, int err, FwpEvento* ev) {
  char text[100];
  if (err == EAGAIN)
    std::snprintf(text, sizeof text, "%s - %i",
                  "Cluster alem da capacidade: nao foi possivel replicar alguma informacao.", result);
  else
    std::snprintf(text, sizeof text, "st: %d num: %d errno: %d", st, result, err);
  ev->set(FWP_EV_ST_COMMIT, FWP_PRI_ERROR, "Comitando", text);
}

void replicate(const clfwverify_user_code& rec) {
  Codes& c = codes();
  const int s = c.s_st.load();
  if (s < 0) return;
  errno = 0;
  const int r =
      confl_commit_st_perm(s, &rec, sizeof rec, CONFL_ST_NEW_USER_CODE | CONFL_ST_NO_WAIT, 0, 0, 0, 0, c.pid.load());
  if (r == 0) return;
  FwpEvento ev;
  commit_failed(CONFL_ST_NEW_USER_CODE, r, errno, &ev);
  raise(ev);
}

// Sorts the loaded records and keeps one per key: the first with a code,
// or the first when none has one.
void sort_unique(std::vector<clfwverify_user_code>* recs) {
  std::stable_sort(recs->begin(), recs->end(),
                   [](const clfwverify_user_code& a, const clfwverify_user_code& b) { return cmp_name(a, b) < 0; });
  size_t out = 0;
  for (size_t i = 0; i < recs->size();) {
    size_t j = i, pick = i;
    while (j < recs->size() && cmp_name((*recs)[i], (*recs)[j]) == 0) {
      if ((*recs)[pick].code == 0 && (*recs)[j].code != 0) pick = j;
      ++j;
    }
    (*recs)[out++] = (*recs)[pick];
    i = j;
  }
  recs->resize(out);
}

}  // namespace

void prof_user_codes_set_evento(fwpersona_evento_fn evento) { codes().evento.store(evento); }

void prof_user_codes_set_cluster(int s_st, pid_t pid) {
  codes().s_st.store(s_st);
  codes().pid.store(pid);
}

int prof_reler_user_codes() {
  Codes& c = codes();
  // Read straight into what becomes the table: the file is never held
  // whole, nor the records twice.
  std::vector<clfwverify_user_code> loaded;
  const int rc = clfwverify_read_codes(&loaded);
  {
    std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
    c.recs.clear();
    c.used.clear();
    c.next = 1;
    if (rc != 0) return -13;
    try {
      c.recs = std::move(loaded);
      sort_unique(&c.recs);
      c.recs.reserve((c.recs.size() / PROF_CODES_GROW + 1) * PROF_CODES_GROW);
      rebuild_used(c);
    } catch (const std::bad_alloc&) {
      c.recs.clear();
      c.used.clear();
      return -13;
    }
    vku32 largest = 0;
    for (const auto& r : c.recs) largest = std::max(largest, r.code);
    c.next = largest + 1;
  }
  return fwpersona_usr_cod_init(&c.recs, &c.mutex_user_codes, c.evento.load());
}

int prof_user_codes_end() { return fwpersona_usr_cod_end(); }

vki64 prof_get_new_user_code(clfwverify_user_code* rec) {
  if (rec == nullptr) return -1;
  Codes& c = codes();
  vku8 hba[FWPULSE_HBA_BYTES];
  if (fwpersonad_bucket_map(hba) != 0) return PROF_CODE_NO_BUCKETS;
  clfwverify_user_code stored;
  FwpEvento ev;
  vki64 code = 0;
  {
    std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
    clfwverify_user_code key = terminated(*rec);
    size_t pos = 0;
    // Looked up again under the same hold of the lock as the allocation, so
    // two threads asking for one new key cannot give it two codes.
    if (find(c, key, &pos) && c.recs[pos].code != 0) {
      rec->code = c.recs[pos].code;
      return rec->code;
    }
    code = allocate_locked(c, hba);
    if (code < 0) return code;
    key.code = static_cast<vku32>(code);
    code = store_locked(c, key, &ev);
    if (code >= 0) {
      find(c, key, &pos);
      stored = c.recs[pos];
      rec->code = static_cast<vku32>(code);
    }
  }
  raise(ev);
  if (code >= 0) replicate(stored);
  return code;
}

vki64 prof_get_code(clfwverify_user_code* rec) {
  if (rec == nullptr) return -1;
  Codes& c = codes();
  {
    std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
    size_t pos = 0;
    if (find(c, *rec, &pos) && c.recs[pos].code != 0) {
      rec->code = c.recs[pos].code;
      return rec->code;
    }
  }
  return prof_get_new_user_code(rec);
}

vki64 prof_get_user_serial(const fwpersonad_sessao* sess, const char* group) {
  if (sess == nullptr) return -1;
  clfwverify_user_code rec{};
  std::memcpy(rec.username, sess->nome, strnlen(sess->nome, USER_CODE_NAME_SIZE - 1));
  if (!sess->smart_card) std::memcpy(rec.authenticator, sess->domain, strnlen(sess->domain, USER_CODE_AUTH_SIZE - 1));
  if (group != nullptr) std::memcpy(rec.group, group, strnlen(group, USER_CODE_NAME_SIZE - 1));
  return prof_get_code(&rec);
}

vki64 prof_add_user_code(const clfwverify_user_code* rec) {
  if (rec == nullptr) return -1;
  Codes& c = codes();
  FwpEvento ev;
  vki64 code;
  {
    std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
    code = store_locked(c, terminated(*rec), &ev);
  }
  raise(ev);
  return code;
}

vki64 prof_aplica_st_user_code(const void* data, int len) {
  if (data == nullptr || len != static_cast<int>(sizeof(clfwverify_user_code))) return -3;
  clfwverify_user_code raw;
  std::memcpy(&raw, data, sizeof raw);
  clfwverify_user_code rec = terminated(raw);
  if (rec.code == 0) return prof_get_code(&rec);
  return prof_add_user_code(&rec);
}

std::vector<clfwverify_user_code> prof_user_codes_snapshot() {
  Codes& c = codes();
  std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
  return c.recs;
}

vku32 prof_user_codes_next() {
  Codes& c = codes();
  std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
  return c.next;
}

void prof_user_codes_reset() {
  Codes& c = codes();
  std::lock_guard<std::recursive_mutex> g(c.mutex_user_codes);
  c.recs.clear();
  c.used.clear();
  c.next = 1;
}
