/*
 * Gives out 32-bit identifiers from a wrapping counter, passing over those in use or outside this
 * member's hash buckets. The counter, the used list and the lock sit in one process-wide object,
 * built on first use. A failure to grow the list is noted in a local event under the lock and
 * raised after its release.
 */
#include "personad/fwpersonad_st_id.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "personad/fwpersonad_loadb.h"

namespace {

struct StIds {
  std::mutex mutex_st_id;
  std::vector<vku32> used;  // prof_used_st_id: ascending, no duplicates
  vku32 next = 1;           // prof_next_st_id
  std::atomic<fwpersona_evento_fn> evento{nullptr};
};

StIds& st_ids() {
  static StIds s;
  return s;
}

// The pointer is loaded once, so the null test and the call see the same callback. Callers run
// this outside the lock, so a callback may use these functions without deadlocking.
void raise(const FwpEvento& ev) {
  fwpersona_evento_fn f = st_ids().evento.load();
  if (ev.raised && f != nullptr) f(ev);
}

bool is_used(const StIds& s, vku32 id) { return std::binary_search(s.used.begin(), s.used.end(), id); }

// Marks `id` used, growing the list 1024 entries at a time; false (and the
// event in `ev`) when it cannot grow.
bool mark_used(StIds& s, vku32 id, FwpEvento* ev) {
  auto it = std::lower_bound(s.used.begin(), s.used.end(), id);
  if (it != s.used.end() && *it == id) return true;
  try {
    if (s.used.size() == s.used.capacity()) {
      // reserve moves the storage and invalidates iterators, so the position is carried over as an
      // index.
      const auto at = it - s.used.begin();
      s.used.reserve(s.used.size() + PROF_ST_ID_GROW);
      it = s.used.begin() + at;
    }
  } catch (const std::bad_alloc&) {
    ev->set(FWP_EV_NO_MEMORY, FWP_PRI_ERROR, "Operacao de replicacao das informacoes do usuario", "");
    return false;
  }
  s.used.insert(it, id);
  return true;
}

}  // namespace

void prof_st_id_set_evento(fwpersona_evento_fn evento) { st_ids().evento.store(evento); }

vku32 prof_get_new_st_id() {
  vku8 hba[FWPULSE_HBA_BYTES];
  if (fwpersonad_bucket_map(hba) != 0 || fwpersonad_bucket_map_empty(hba)) return 0;
  StIds& s = st_ids();
  FwpEvento ev;
  vku32 taken = 0;
  {
    std::lock_guard<std::mutex> g(s.mutex_st_id);
    // Every number but 0 is tried at most once.
    for (vku64 tries = 0; tries < 0xFFFFFFFFull && taken == 0; ++tries) {
      // 0 means failure to callers, so the counter steps over it on wrapping: after 0xFFFFFFFF
      // comes 1.
      if (s.next == 0) s.next++;
      const vku32 candidate = s.next++;
      // The bucket is that of the counter's new value, the rule every member
      // splits the identifiers by.
      if (!is_used(s, candidate) && fwpersonad_bucket_owned(hba, fwpersonad_loadb_hash(s.next, FWP_LOADB_SEED_ST_ID)))
        taken = candidate;
    }
    // The counter has already moved on, so a number given up here for lack of memory comes up
    // again after a wrap.
    if (taken != 0 && !mark_used(s, taken, &ev)) taken = 0;
  }
  raise(ev);
  return taken;
}

void prof_remove_st_id(vku32 id) {
  StIds& s = st_ids();
  std::lock_guard<std::mutex> g(s.mutex_st_id);
  auto it = std::lower_bound(s.used.begin(), s.used.end(), id);
  if (it != s.used.end() && *it == id) s.used.erase(it);
}

void prof_acrescenta_st_id(vku32 id) {
  StIds& s = st_ids();
  FwpEvento ev;
  {
    std::lock_guard<std::mutex> g(s.mutex_st_id);
    mark_used(s, id, &ev);
  }
  raise(ev);
}

bool prof_st_id_used(vku32 id) {
  StIds& s = st_ids();
  std::lock_guard<std::mutex> g(s.mutex_st_id);
  return is_used(s, id);
}

std::vector<vku32> prof_st_id_snapshot() {
  StIds& s = st_ids();
  std::lock_guard<std::mutex> g(s.mutex_st_id);
  return s.used;
}

void prof_st_id_reset() {
  StIds& s = st_ids();
  std::lock_guard<std::mutex> g(s.mutex_st_id);
  s.used.clear();
  s.next = 1;
}
