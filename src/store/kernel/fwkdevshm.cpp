#include "store/kernel/fwkdevshm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace {

// Links and slots hold index + 1, so that the zeros of a fresh file are an
// empty segment.
struct ShmRef {
  vku32 offset;  // of the pointer field in the record
  vku32 flags;
  vku32 len;
  vku32 pad;
  // A byte offset into Layout::refs, in steps of 8. compact_refs rewrites it when it moves the
  // bytes, so a copy of it is stale after a later take_refs.
  vku64 at;  // in the reference area
};

// One included record with the buffers it referenced. An entry is either on a table's list or on
// the free list, and both run through `next`, so it can never be on two lists at once.
struct ShmEntry {
  vku32 used;
  vku32 next;  // the next entry of its table, or the next free one
  vku32 operador;
  vku32 n_refs;
  vku8 data[FWCARGA_DATA_BYTES];
  ShmRef refs[KDEV_MAX_BUFS];
};

// States of an open-addressing slot. An empty slot ends a search, while a gone one must be stepped
// over because profiles placed after it may still follow.
enum : vku8 { kSlotEmpty = 0, kSlotUsed = 1, kSlotGone = 2 };

struct ShmProfile {
  vku8 state;
  vku8 type;
  vku16 n_ports;
  vku32 ip;
  vku32 user_num;
  vku32 prof_num;
  vki32 refreshes;
  char group[FWCARGA_GROUP_BYTES];
  // Oldest binding first; when the array is full, the next bind pushes out the first one.
  struct {
    vku16 port;
    vku8 protocol;
    vku8 pad;
  } ports[KDEV_MAX_PROFILE_PORTS];
};

// The value is kept at the full width of the `valor` field, whatever the width of the parameter
// itself.
struct ShmParam {
  vku32 used;
  vku32 number;
  vku8 value[sizeof(fwcarga_par::valor)];
};

struct ShmCounter {
  vku32 nr;
  fwcounter_data d;
};

// A planned failure: `skip` matching requests pass first, then `times` of them fail with `err`.
// With skip 2 and times 1 the third matching request fails and the plan is gone. A negative table
// matches any request of that number.
struct ShmFailure {
  vku32 request;
  vki32 table;
  vki32 err;
  vki32 times;
  vki32 skip;
};

struct ShmTunnel {
  vku32 src;
  vku32 dst;
};

// The whole segment, and the exact size of its file. kdev_shm_map compares size, magic and
// version, so a change that keeps the size is noticed only if KDEV_SHM_VERSION changes with it.
struct Layout {
  vku32 magic;
  vku32 version;
  vku64 bytes;
  pthread_mutex_t lock;  // guards everything below
  vki32 owner_deaths;
  vki32 hz;  // 0 in a fresh segment: 1000
  CoopClustStat stat;
  vku32 n_profiles;
  vku32 n_gone;  // profile slots left as tombstones
  vku32 n_tunnels;
  vku32 n_counters;
  vku32 n_cluster_ops;
  vku32 n_failures;
  vku32 n_blocked;       // bytes
  vku32 n_blocked_more;  // bytes of blocked_more still to join the list
  vku32 blocked_step;    // bytes that join it after each list answer
  // Count of slots ever handed out. Slots below it are in use or on the free list; those from it
  // upwards were never touched.
  vku32 entries_top;
  vku32 free_entries;
  // First byte of `refs` not yet handed out; gaps below it are won back by compact_refs.
  vku64 ref_top;
  // Byte offsets into `log`. With entries present, an end at or below the start means that the
  // ring has wrapped.
  vku64 log_start;
  vku64 log_end;
  vku64 log_count;
  ShmTunnel tunnels[KDEV_MAX_TUNNELS];
  ShmParam params[KDEV_MAX_PARAMS];
  ShmCounter counters[KDEV_MAX_COUNTERS];
  CoopClustOpCtl cluster_ops[KDEV_MAX_CLUSTER_OPS];
  ShmFailure failures[KDEV_MAX_FAILURES];
  vku8 blocked[KDEV_MAX_BLOCKED * 12];
  vku8 blocked_more[KDEV_MAX_BLOCKED * 12];
  vku32 table_heads[KDEV_TABLES];
  ShmEntry entries[KDEV_MAX_ENTRIES];
  ShmProfile profiles[KDEV_PROFILE_SLOTS];
  alignas(8) vku8 refs[KDEV_REF_BYTES];
  alignas(8) vku8 log[KDEV_LOG_BYTES];
};
// Mapped bytes are used as a Layout without running a constructor, and other processes read the
// same bytes, so nothing in it may need construction or copying code.
static_assert(std::is_trivially_copyable_v<Layout>);

}  // namespace

// This process's handle on one mapping, allocated by adopt and deleted by kdev_shm_unmap.
struct KdevShm {
  Layout* l;
};

namespace {

// The segment's mutex for a scope.  A holder that died leaves the tables as
// far as its request got; the request in flight is lost, as a module's
// would be, and the segment goes on.
class Held {
 public:
  explicit Held(Layout* l) : l_(l) {
    int rc = pthread_mutex_lock(&l->lock);
    if (rc == EOWNERDEAD) {
      // After EOWNERDEAD the lock is held but marked inconsistent. Unlocking it without this call
      // would make the mutex unusable for everyone from then on.
      pthread_mutex_consistent(&l->lock);
      ++l->owner_deaths;
      rc = 0;
    }
    // Any other error means the lock is not held, so the destructor must not unlock it.
    ok_ = rc == 0;
  }
  ~Held() {
    if (ok_) pthread_mutex_unlock(&l_->lock);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return ok_; }

 private:
  Layout* l_;
  bool ok_;
};

// Process-shared, because the mutex lies in memory that several processes map, and robust, so that
// the death of a holder is reported to the next locker instead of blocking it for ever.
int init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return -1;
  int rc = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return rc == 0 ? 0 : -1;
}

// Wraps a mapping of sizeof(Layout) bytes and owns it from here on: a failure unmaps it. A fresh
// mapping must be all zeros, since only the mutex, size, version and magic are written; an
// existing one is left as it is.
KdevShm* adopt(void* p, bool fresh) {
  Layout* l = static_cast<Layout*>(p);
  if (fresh) {
    if (init_mutex(&l->lock) != 0) {
      munmap(p, sizeof(Layout));
      errno = ENOMEM;
      return nullptr;
    }
    l->bytes = sizeof(Layout);
    l->version = KDEV_SHM_VERSION;
    __atomic_store_n(&l->magic, KDEV_SHM_MAGIC, __ATOMIC_RELEASE);  // last: a reader sees a whole segment
  }
  return new KdevShm{l};
}

// Tables whose entries the module appends whatever the position: the NAT
// rules' port and link chunks, the counters, and the address pairs of the
// application filter (39) and the IDS (44), which it links in arrival order.
bool positional(int table) { return table != 16 && table != 31 && table != 36 && table != 39 && table != 44; }

// Copies the record instead of casting, as its bytes need not be aligned for T. A short record
// leaves the rest of the value zero.
template <typename T>
T record_as(const KdevRequest& rq) {
  T v{};
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(&v, rq.record.data(), std::min(sizeof v, rq.record.size()));
  return v;
}

template <typename T>
void answer_record(KdevAnswer* an, const T& v) {
  const vku8* b = reinterpret_cast<const vku8*>(&v);
  an->record.assign(b, b + sizeof v);
}

// A buffer is known by the offset of its pointer field in the record. Null when the request
// carried none for that field.
const KdevBuf* buf_at(const KdevRequest& rq, size_t offset) {
  for (const KdevBuf& b : rq.bufs)
    if (b.offset == offset) return &b;
  return nullptr;
}

// ---- Referenced bytes ---------------------------------------------------------------

// Moves every live reference down to the start of the area.
void compact_refs(Layout* l) {
  std::vector<ShmRef*> live;
  for (vku32 i = 0; i < l->entries_top; ++i)
    if (l->entries[i].used)
      for (vku32 k = 0; k < l->entries[i].n_refs; ++k) live.push_back(&l->entries[i].refs[k]);
  // In order of place, each move goes downwards and cannot overwrite a reference that is still to
  // be moved. For example, 5 bytes at 0 and 10 bytes at 24 end up at 0 and 8, with the top at 24.
  std::sort(live.begin(), live.end(), [](const ShmRef* a, const ShmRef* b) { return a->at < b->at; });
  vku64 top = 0;
  for (ShmRef* r : live) {
    if (r->at != top) std::memmove(l->refs + top, l->refs + r->at, r->len);
    r->at = top;
    // The same rounding as in take_refs, so the new top never passes the old place of the next
    // reference.
    top += (r->len + 7u) & ~vku64{7};
  }
  l->ref_top = top;
}

// Room for `len` bytes: its place, or -1 when the area is full.
vki64 take_refs(Layout* l, size_t len) {
  const vku64 need = (len + 7u) & ~vku64{7};
  // Freed references are won back only here, when the area has run out, so freeing an entry costs
  // nothing at the time.
  if (l->ref_top + need > KDEV_REF_BYTES) compact_refs(l);
  if (l->ref_top + need > KDEV_REF_BYTES) return -1;
  const vku64 at = l->ref_top;
  l->ref_top += need;
  return static_cast<vki64>(at);
}

// ---- Numbered tables ----------------------------------------------------------------

ShmEntry* entry(Layout* l, vku32 link) { return link == 0 ? nullptr : &l->entries[link - 1]; }

// Hands out a link, which is index + 1, or 0 when the segment is full. Freed slots go first; in a
// fresh segment the first call returns 1, for entries[0].
vku32 new_entry(Layout* l) {
  if (l->free_entries != 0) {
    const vku32 link = l->free_entries;
    l->free_entries = entry(l, link)->next;
    return link;
  }
  if (l->entries_top >= KDEV_MAX_ENTRIES) return 0;
  return ++l->entries_top;
}

// The entry must be unlinked from its table first, because `next` is overwritten for the free
// list. Its referenced bytes stay in the area until the next compaction.
void free_entry(Layout* l, vku32 link) {
  ShmEntry* e = entry(l, link);
  e->used = 0;
  e->n_refs = 0;
  e->next = l->free_entries;
  l->free_entries = link;
}

// The link field that points at the entry `pos` places into the table
// (`pos` beyond the end: the field after the last one).
vku32* link_at(Layout* l, int table, size_t pos) {
  // Returning the field rather than the entry lets callers insert or unlink at the head of the
  // list in the same way as further on.
  vku32* at = &l->table_heads[table];
  for (size_t i = 0; i < pos && *at != 0; ++i) at = &entry(l, *at)->next;
  return at;
}

// Copies the record's data and buffers into a new entry and links it into the table: 0 or minus
// the errno. Table 0 is refused, and both a full entry array and a full reference area give
// ENOSPC.
int include(Layout* l, int table, vku32 operador, const vku8* data, const KdevRequest& rq) {
  if (table <= 0 || static_cast<size_t>(table) >= KDEV_TABLES) return -EINVAL;
  const vku32 link = new_entry(l);
  if (link == 0) return -ENOSPC;
  ShmEntry* e = entry(l, link);
  std::memset(e, 0, sizeof *e);
  // Set before any reference is taken: a compaction inside take_refs then counts this entry as
  // live and keeps the buffers already copied for it.
  e->used = 1;
  e->operador = operador;
  std::memcpy(e->data, data, FWCARGA_DATA_BYTES);
  for (const KdevBuf& b : rq.bufs) {
    const vki64 at = take_refs(l, b.bytes.size());
    if (at < 0) {
      // Undoes the half-built entry. It is on no table yet, and the bytes it had already taken are
      // dropped by a later compaction.
      free_entry(l, link);
      return -ENOSPC;
    }
    e->refs[e->n_refs++] = ShmRef{b.offset, b.flags, static_cast<vku32>(b.bytes.size()), 0, static_cast<vku64>(at)};
    std::memcpy(l->refs + at, b.bytes.data(), b.bytes.size());
  }
  // Read as signed so that 0xFFFFFFFF becomes -1 and appends, like any negative position.
  const vki32 pos = static_cast<vki32>(operador);
  // The new entry goes before the one now at that position: with three entries, position 1 makes
  // it the second and shifts two down. KDEV_MAX_ENTRIES lies past the end of any list, so it
  // stands for appending.
  vku32* at =
      positional(table) && pos >= 0 ? link_at(l, table, static_cast<size_t>(pos)) : link_at(l, table, KDEV_MAX_ENTRIES);
  e->next = *at;
  *at = link;
  return 0;
}

// Takes out the entries of `table` that `match` picks (the first only, unless
// `all`): the number taken.
template <typename F>
int take_out(Layout* l, int table, bool all, F match) {
  int n = 0;
  // `at` is the field that leads to the current entry. After a removal it stays where it is, since
  // it already points at the following entry.
  for (vku32* at = &l->table_heads[table]; *at != 0;) {
    const vku32 link = *at;
    if (!match(*entry(l, link))) {
      at = &entry(l, link)->next;
      continue;
    }
    *at = entry(l, link)->next;
    // Only after the entry's `next` has been read above, because free_entry reuses that field.
    free_entry(l, link);
    ++n;
    if (!all) break;
  }
  return n;
}

// Takes out the first entry whose data equals the given bytes in full. The contents of referenced
// buffers take no part in the comparison; ENOENT when nothing matches.
int exclude(Layout* l, int table, const vku8* data) {
  if (table < 0 || static_cast<size_t>(table) >= KDEV_TABLES) return -ENOENT;
  const int n = take_out(l, table, false,
                         [data](const ShmEntry& e) { return std::memcmp(e.data, data, FWCARGA_DATA_BYTES) == 0; });
  return n > 0 ? 0 : -ENOENT;
}

template <typename T>
T data_as(const ShmEntry& e) {
  T v{};
  std::memcpy(&v, e.data, std::min(sizeof v, sizeof e.data));
  return v;
}

int remove(Layout* l, const tipo_cab_carga& h) {
  const int t = h.tabela;
  // Pipes and counters go by their number, blocked sources and bypass rules by
  // address; every other table by position.
  auto matches = [l, &h](const ShmEntry& e) {
    // Serves only the tables sent through take_out below; the others never reach it.
    switch (h.tabela) {
      case 30:
        return data_as<fwdn_pipe>(e).pipe_nr == h.operador;
      case 31:
        return e.operador == h.operador;
      case 41:
        return data_as<regra_block>(e).ip_origem == h.data;
      case 57:
        // Here the address is in the referenced bytes, not in the record: bytes 16 to 19 of the
        // buffer whose pointer is the first field of `data`. A buffer under 20 bytes therefore
        // never matches.
        for (vku32 k = 0; k < e.n_refs; ++k)
          if (e.refs[k].offset == offsetof(fwcarga_inc, data) && e.refs[k].len >= 20) {
            vku32 ip = 0;
            std::memcpy(&ip, l->refs + e.refs[k].at + 16, sizeof ip);
            return ip == h.data;
          }
        return false;
      default:
        return false;
    }
  };
  // For these tables every match goes, not just the first.
  if (t == 30 || t == 31 || t == 41 || t == 57) return take_out(l, t, true, matches) > 0 ? 0 : -ENOENT;
  // Positions count from 0 in the list as it stands now. Removing position 1 moves the old 2 to 1,
  // so a caller removing several by position must allow for the shift. Past the end it is ENOENT.
  vku32* at = link_at(l, t, h.operador);
  if (*at == 0) return -ENOENT;
  const vku32 link = *at;
  *at = entry(l, link)->next;
  free_entry(l, link);
  return 0;
}

void flush(Layout* l, int table) {
  take_out(l, table, true, [](const ShmEntry&) { return true; });
}

// ---- Address profiles ---------------------------------------------------------------

size_t home_of(vku32 ip) { return (ip * 2654435761u) % KDEV_PROFILE_SLOTS; }

// The slot of (ip, user), or null.
ShmProfile* find_profile(Layout* l, vku32 ip, vku32 user) {
  // Linear probing from the address's home slot. The hash uses the address alone, so the profiles
  // of all its users lie on one probe path. The count ends the walk when no slot is empty.
  for (size_t i = home_of(ip), n = 0; n < KDEV_PROFILE_SLOTS; i = (i + 1) % KDEV_PROFILE_SLOTS, ++n) {
    ShmProfile& p = l->profiles[i];
    if (p.state == kSlotEmpty) return nullptr;
    if (p.state == kSlotUsed && p.ip == ip && p.user_num == user) return &p;
  }
  return nullptr;
}

// Leaves a tombstone: an empty slot here would cut off profiles that were placed further along the
// same probe path.
void drop_profile(Layout* l, ShmProfile* p) {
  p->state = kSlotGone;
  --l->n_profiles;
  ++l->n_gone;
}

// Places every profile again when tombstones make the searches long.
void rehash_profiles(Layout* l) {
  // The live profiles are copied out first because their slots are cleared and refilled in place.
  // Pointers to profiles taken before this call are no longer valid.
  std::vector<ShmProfile> keep;
  keep.reserve(l->n_profiles);
  for (ShmProfile& p : l->profiles)
    if (p.state == kSlotUsed) keep.push_back(p);
  for (ShmProfile& p : l->profiles)
    if (p.state != kSlotEmpty) p.state = kSlotEmpty;
  for (const ShmProfile& p : keep) {
    size_t i = home_of(p.ip);
    while (l->profiles[i].state != kSlotEmpty) i = (i + 1) % KDEV_PROFILE_SLOTS;
    l->profiles[i] = p;
  }
  l->n_gone = 0;
}

// Takes the first slot not in use without looking for a duplicate, so the caller must know that
// the pair (ip, user) is absent. Null once KDEV_MAX_PROFILES are live.
ShmProfile* add_profile(Layout* l, vku32 ip, vku32 user) {
  if (l->n_profiles >= KDEV_MAX_PROFILES) return nullptr;
  // Tombstones count as well, because they lengthen searches just as live profiles do. With 1024
  // slots, for instance, the rehash would come at 768 of both together.
  if (l->n_profiles + l->n_gone >= KDEV_PROFILE_SLOTS * 3 / 4) rehash_profiles(l);
  size_t i = home_of(ip);
  while (l->profiles[i].state == kSlotUsed) i = (i + 1) % KDEV_PROFILE_SLOTS;
  ShmProfile& p = l->profiles[i];
  // Must come before the memset, which wipes the state that tells a tombstone from an empty slot.
  if (p.state == kSlotGone) --l->n_gone;
  std::memset(&p, 0, sizeof p);
  p.state = kSlotUsed;
  p.ip = ip;
  p.user_num = user;
  ++l->n_profiles;
  return &p;
}

// Applies one login, logout, refresh or bind to the profile of (address, user): 0 or minus the
// errno. All but a login need the profile to exist.
int profile_op(Layout* l, const fwcarga_prof& q) {
  ShmProfile* p = find_profile(l, q.ip_origem, q.user_num);
  switch (q.operacao) {
    case FWCARGA_PROF_LOGIN: {
      if (q.type != FWCARGA_PROF_MULTIPLE) {  // one profile per address unless it is shared
        // Walks the whole probe path, where every profile of this address must lie. Dropping on
        // the way is fine, since a tombstone does not end the walk.
        for (size_t i = home_of(q.ip_origem), n = 0; n < KDEV_PROFILE_SLOTS && l->profiles[i].state != kSlotEmpty;
             i = (i + 1) % KDEV_PROFILE_SLOTS, ++n)
          if (l->profiles[i].state == kSlotUsed && l->profiles[i].ip == q.ip_origem) drop_profile(l, &l->profiles[i]);
        // The profile found above may be one of those just dropped.
        p = nullptr;
      }
      // A shared login of a user already present reuses the profile; its ports, refresh count and
      // group start again below.
      if (p == nullptr) p = add_profile(l, q.ip_origem, q.user_num);
      if (p == nullptr) return -ENOSPC;
      p->prof_num = q.prof_num;
      p->type = q.type;
      p->refreshes = 0;
      p->n_ports = 0;
      std::memset(p->group, 0, sizeof p->group);
      // Copies up to the terminator or the end of the field. A name that fills the field has no
      // terminator, which is why profile_of bounds its length too.
      std::memcpy(p->group, q.group, strnlen(q.group, sizeof q.group));
      return 0;
    }
    case FWCARGA_PROF_LOGOUT:
      if (p == nullptr) return -ENOENT;
      drop_profile(l, p);
      return 0;
    case FWCARGA_PROF_REFRESH:
      if (p == nullptr) return -ENOENT;
      ++p->refreshes;
      return 0;
    case FWCARGA_PROF_BIND:
      if (p == nullptr) return -ENOENT;
      if (p->n_ports == KDEV_MAX_PROFILE_PORTS) {
        // Drops the oldest port and moves the others down by one, leaving the last place for the
        // new one. A port bound twice is listed twice.
        std::memmove(&p->ports[0], &p->ports[1], sizeof p->ports - sizeof p->ports[0]);
        --p->n_ports;
      }
      p->ports[p->n_ports].protocol = q.protocol;
      p->ports[p->n_ports].port = q.port;
      ++p->n_ports;
      return 0;
    default:
      return -EINVAL;
  }
}

// ---- The rest -------------------------------------------------------------------------

int pscan_list(Layout* l, const KdevRequest& rq, KdevAnswer* an) {
  const KdevBuf* plen = buf_at(rq, offsetof(fwscanwatch_ioctl, plen));
  // The count is read and written back: without both there is nothing to answer through.
  if (plen == nullptr || plen->flags != (KDEV_BUF_IN | KDEV_BUF_OUT) || plen->bytes.size() != sizeof(int))
    return -EFAULT;
  int cap = 0;
  std::memcpy(&cap, plen->bytes.data(), sizeof cap);
  // Lengths here are in bytes, not in records.
  const int need = static_cast<int>(l->n_blocked);
  KdevBuf len_out{plen->offset, KDEV_BUF_OUT, sizeof(int), std::vector<vku8>(sizeof(int))};
  const KdevBuf* buffer = buf_at(rq, offsetof(fwscanwatch_ioctl, buffer));
  // Both the caller's count and the real buffer must hold the whole list; it is never cut short.
  const bool fits = buffer != nullptr && (buffer->flags & KDEV_BUF_OUT) != 0 && cap >= need &&
                    buffer->len >= static_cast<size_t>(need);
  int r = 0;
  if (fits) {
    an->bufs.push_back(KdevBuf{buffer->offset, KDEV_BUF_OUT, static_cast<vku32>(need),
                               std::vector<vku8>(l->blocked, l->blocked + need)});
  } else if (buffer != nullptr) {
    // Only when a buffer was given. A request without one just asks for the size and succeeds.
    r = -EMSGSIZE;
  }
  // The needed size goes back even with EMSGSIZE, so the caller can try again with a larger
  // buffer; kdev_shm_handle clears the record of a failed request but not its buffers.
  std::memcpy(len_out.bytes.data(), &need, sizeof need);
  an->bufs.push_back(std::move(len_out));
  // The list grows after each answer, so that the next one may find it larger.
  const vku32 step = std::min(l->blocked_step, l->n_blocked_more);
  // With 24 bytes listed, 36 waiting and a step of 12, the next request finds 36 listed and 24
  // waiting. This also happens after EMSGSIZE, so a retry at the reported size can be too small
  // again. The functions that set the two lists keep their sum within `blocked`.
  std::memcpy(l->blocked + l->n_blocked, l->blocked_more, step);
  std::memmove(l->blocked_more, l->blocked_more + step, l->n_blocked_more - step);
  l->n_blocked += step;
  l->n_blocked_more -= step;
  return r;
}

// Only the status request is answered; any other valid operation is recorded in order of arrival
// for kdev_shm_cluster_ops and has no further effect.
int cluster(Layout* l, CoopClustOpCtl* c) {
  if (c->magicNum != COOP_CLUST_MAGIC || c->op > COOP_CLUST_FLUSH_EXCL_CONN) return -EINVAL;
  if (c->op == COOP_CLUST_GET_STAT) {
    c->d.stat = l->stat;
    return 0;
  }
  if (l->n_cluster_ops >= KDEV_MAX_CLUSTER_OPS) return -ENOSPC;
  l->cluster_ops[l->n_cluster_ops++] = *c;
  return 0;
}

// One pass looks for the number and remembers the first free slot. The free slot is used only
// after the whole array has shown that the number is absent, so a number never has two slots.
int set_param(Layout* l, const fwcarga_par& p) {
  ShmParam* free_slot = nullptr;
  for (ShmParam& s : l->params) {
    if (s.used && s.number == p.parametro) {
      std::memcpy(s.value, &p.valor, sizeof s.value);
      return 0;
    }
    if (!s.used && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot == nullptr) return -ENOSPC;
  free_slot->used = 1;
  free_slot->number = p.parametro;
  std::memcpy(free_slot->value, &p.valor, sizeof free_slot->value);
  return 0;
}

// Finds the first planned failure that fits the request and uses up one of its skips or times.
// True with the errno in `*err` when the request must fail.
bool take_failure(Layout* l, const KdevRequest& rq, int* err) {
  const int table = kdev_request_table(rq);
  for (vku32 i = 0; i < l->n_failures; ++i) {
    ShmFailure& f = l->failures[i];
    if (f.request != rq.request || (f.table >= 0 && f.table != table)) continue;
    if (f.skip > 0) {
      --f.skip;
      // The first plan that fits decides alone: while it is skipping, later plans for the same
      // request are neither asked nor counted down.
      return false;
    }
    *err = f.err;
    if (--f.times <= 0) {
      // Closes the gap and keeps the order, on which the choice of the first fitting plan depends.
      std::memmove(&l->failures[i], &l->failures[i + 1], (l->n_failures - i - 1) * sizeof f);
      --l->n_failures;
    }
    return true;
  }
  return false;
}

// Runs one request on the tables with the mutex held. `r` is the result or minus the errno and is
// split into result and err at the end; an unknown request keeps ENOTTY.
KdevAnswer dispatch(Layout* l, const KdevRequest& rq) {
  KdevAnswer an;
  int r = -ENOTTY;
  const unsigned long n = rq.request;
  vku32 id = 0;
  if (rq.record.size() >= 4) std::memcpy(&id, rq.record.data(), sizeof id);
  const bool has_id = n == FW_IOC_INCLUI || n == FW_IOC_EXCLUI || n == FW_IOC_INCLUI_IPV6 || n == FW_IOC_REMOVE ||
                      n == FW_IOC_FLUSH || n == FW_IOC_PARAMETRO || n == FW_IOC_PERFIL || n == FW_IOC_CHECK_CRYPT;
  const bool known = has_id || n == FW_IOC_GET_HZ || n == FW_IOC_SET_HZ || n == FW_IOC_COUNTER ||
                     n == FW_IOC_COOP_CLUST || n == FW_IOC_PSCAN_LIST;
  // The include and exclude branches read at fixed offsets straight from the record's bytes, so
  // the size has to be settled before them.
  if (known && rq.record.size() != kdev_record_size(rq.request)) {
    r = -EINVAL;
  } else if (has_id && id != FWCARGA_ID) {
    r = -EINVAL;
  } else if (n == FW_IOC_INCLUI) {
    const auto h = record_as<fwcarga_inc>(rq);
    r = include(l, h.tabela, h.operador, rq.record.data() + offsetof(fwcarga_inc, data), rq);
  } else if (n == FW_IOC_INCLUI_IPV6) {
    const auto h = record_as<fwcarga_inc_ipv6>(rq);
    // The table is 32 bits wide in this record; refusing large values before the cast keeps them
    // from turning negative.
    r = h.tabela > 0xFFFF ? -EINVAL
                          : include(l, static_cast<int>(h.tabela), h.operador,
                                    rq.record.data() + offsetof(fwcarga_inc_ipv6, data), rq);
  } else if (n == FW_IOC_EXCLUI) {
    r = exclude(l, record_as<fwcarga_inc>(rq).tabela, rq.record.data() + offsetof(fwcarga_inc, data));
  } else if (n == FW_IOC_REMOVE) {
    r = remove(l, record_as<tipo_cab_carga>(rq));
  } else if (n == FW_IOC_FLUSH) {
    flush(l, record_as<tipo_cab_carga>(rq).tabela);
    r = 0;
  } else if (n == FW_IOC_PARAMETRO) {
    r = set_param(l, record_as<fwcarga_par>(rq));
  } else if (n == FW_IOC_PERFIL) {
    r = profile_op(l, record_as<fwcarga_prof>(rq));
  } else if (n == FW_IOC_CHECK_CRYPT) {
    const auto q = record_as<fwcarga_check_crypt>(rq);
    r = -ENOENT;
    // The pair counts in one direction only: a tunnel from A to B does not answer for B to A.
    for (vku32 i = 0; i < l->n_tunnels && r != 0; ++i)
      if (l->tunnels[i].src == q.ip_src && l->tunnels[i].dst == q.ip_dst) r = 0;
  } else if (n == FW_IOC_GET_HZ) {
    answer_record(&an, vki32{l->hz != 0 ? l->hz : 1000});
    r = 0;
  } else if (n == FW_IOC_SET_HZ) {
    const auto v = record_as<vki32>(rq);
    r = v > 0 ? (l->hz = v, 0) : -EINVAL;
  } else if (n == FW_IOC_COUNTER) {
    auto c = record_as<fwcounter_carga>(rq);
    r = -ENOENT;
    for (vku32 i = 0; i < l->n_counters && r != 0; ++i)
      if (l->counters[i].nr == c.counter_nr) {
        c.data = l->counters[i].d;
        r = 0;
      }
    // Set even when the counter is unknown; kdev_shm_handle clears the record of a failed request.
    answer_record(&an, c);
  } else if (n == FW_IOC_COOP_CLUST) {
    auto c = record_as<CoopClustOpCtl>(rq);
    r = cluster(l, &c);
    answer_record(&an, c);
  } else if (n == FW_IOC_PSCAN_LIST) {
    r = pscan_list(l, rq, &an);
  }
  an.result = r < 0 ? -1 : r;
  an.err = r < 0 ? -r : 0;
  return an;
}

// ---- The request log: whole request frames with their result, in a ring ---------------

vku32 log_u32(const Layout* l, vku64 at) {
  vku32 v;
  std::memcpy(&v, l->log + at, sizeof v);
  return v;
}

// The place of the entry at `at`, past a wrap mark.
vku64 log_entry_at(const Layout* l, vku64 at) { return at + 4 > KDEV_LOG_BYTES || log_u32(l, at) == 0 ? 0 : at; }

// Drops the oldest entry; the log must not be empty. When the last one goes, both offsets return
// to 0 so that the next entry has the whole ring.
void log_pop(Layout* l) {
  const vku64 at = log_entry_at(l, l->log_start);
  l->log_start = at + log_u32(l, at);
  if (--l->log_count == 0) l->log_start = l->log_end = 0;
}

// Entry: u32 length (the whole entry, a multiple of 4), i32 result, i32 errno, frame.
void log_push(Layout* l, const std::vector<vku8>& frame, int result, int err) {
  // 12 bytes of head plus the frame, rounded up to 4: a frame of 21 bytes takes 36.
  const vku64 need = (12 + frame.size() + 3) & ~vku64{3};
  if (need > KDEV_LOG_BYTES / 2) return;  // a request that large is not kept
  while (l->log_count >= KDEV_MAX_LOG) log_pop(l);
  // Each pass finds room, wraps to the start or drops the oldest entry. It ends because an emptied
  // log has room for anything up to half the ring.
  for (;;) {
    if (l->log_count == 0) l->log_start = l->log_end = 0;
    const bool wrapped = l->log_count != 0 && l->log_end <= l->log_start;
    if (!wrapped) {
      if (l->log_end + need <= KDEV_LOG_BYTES) break;
      // A length of 0 is the wrap mark for log_entry_at. With under 4 bytes left none is needed,
      // as readers wrap there by themselves. In a ring of 100 bytes with the end at 80, an entry
      // of 36 puts the mark at 80 and goes to 0.
      if (l->log_end + 4 <= KDEV_LOG_BYTES) std::memset(l->log + l->log_end, 0, 4);
      l->log_end = 0;
      continue;
    }
    if (l->log_end + need <= l->log_start) break;
    log_pop(l);
  }
  const vku32 head[3] = {static_cast<vku32>(need), static_cast<vku32>(result), static_cast<vku32>(err)};
  std::memcpy(l->log + l->log_end, head, sizeof head);
  std::memcpy(l->log + l->log_end + 12, frame.data(), frame.size());
  l->log_end += need;
  ++l->log_count;
}

KdevShm* map_file(int fd, bool fresh) {
  void* p = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return adopt(p, fresh);
}

}  // namespace

// Truncating to nothing and then extending gives a file of zeros, which is the empty segment that
// adopt relies on. Any earlier content at the path is lost.
KdevShm* kdev_shm_create(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  KdevShm* shm = ftruncate(fd, sizeof(Layout)) == 0 ? map_file(fd, true) : nullptr;
  const int e = errno;
  // The mapping stays valid without the descriptor; errno is saved so that close cannot replace
  // the reason of a failure.
  close(fd);
  errno = e;
  return shm;
}

// Without a file, the segment can be shared only with processes forked from this one.
KdevShm* kdev_shm_create_private() {
  void* p = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : adopt(p, true);
}

// Checks the magic but not the version, so that a segment of another version is still recognised
// and then refused by kdev_shm_map, not taken for a plain file. pread leaves the file offset
// alone.
bool kdev_shm_is_segment(int fd) {
  vku32 head[2] = {};
  return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == KDEV_SHM_MAGIC;
}

KdevShm* kdev_shm_map(int fd) {
  struct stat st;
  vku32 head[2] = {};
  if (fstat(fd, &st) != 0) return nullptr;
  // The size must be right before mapping, because touching mapped pages beyond the end of a file
  // raises SIGBUS.
  if (static_cast<size_t>(st.st_size) != sizeof(Layout) || pread(fd, head, sizeof head, 0) != sizeof head ||
      head[0] != KDEV_SHM_MAGIC || head[1] != KDEV_SHM_VERSION) {
    errno = EINVAL;
    return nullptr;
  }
  return map_file(fd, false);
}

// Accepts null, which fw_kdev_close passes for a descriptor without a segment. No thread may still
// be using the handle; other mappings of the segment are not affected.
void kdev_shm_unmap(KdevShm* shm) {
  if (shm == nullptr) return;
  munmap(shm->l, sizeof(Layout));
  delete shm;
}

// The table number of a numbered-table request, read from the raw record, or -1 when the request
// has none or its record is too short.
int kdev_request_table(const KdevRequest& rq) {
  const size_t need = rq.request == FW_IOC_INCLUI_IPV6 ? offsetof(fwcarga_inc_ipv6, tabela) + sizeof(vku32)
                                                       : offsetof(tipo_cab_carga, tabela) + sizeof(vku16);
  if (rq.record.size() < need) return -1;
  if (rq.request == FW_IOC_INCLUI || rq.request == FW_IOC_EXCLUI || rq.request == FW_IOC_REMOVE ||
      rq.request == FW_IOC_FLUSH) {
    vku16 t;
    std::memcpy(&t, rq.record.data() + offsetof(tipo_cab_carga, tabela), sizeof t);
    return t;
  }
  if (rq.request == FW_IOC_INCLUI_IPV6) {
    vku32 t;
    std::memcpy(&t, rq.record.data() + offsetof(fwcarga_inc_ipv6, tabela), sizeof t);
    return static_cast<int>(t);
  }
  return -1;
}

KdevAnswer kdev_shm_handle(KdevShm* shm, const KdevRequest& rq) {
  Layout* l = shm->l;
  // Built outside the mutex: the log keeps the request as it came.
  const std::vector<vku8> frame = kdev_build_request(rq);
  KdevAnswer an;
  Held hold(l);
  if (!hold.ok()) {
    // Without the lock the request is neither run nor logged.
    an.result = -1;
    an.err = EIO;
    return an;
  }
  int err = 0;
  // A planned failure stands in for the request, so the tables stay as they were.
  if (take_failure(l, rq, &err)) {
    an.result = -1;
    an.err = err;
  } else {
    an = dispatch(l, rq);
  }
  if (an.result < 0 || !kdev_request_reads(rq.request)) an.record.clear();
  // A reading request whose branch in dispatch set no record gets its own bytes back unchanged.
  if (an.result >= 0 && kdev_request_reads(rq.request) && an.record.empty()) an.record = rq.record;
  log_push(l, frame, an.result, an.err);
  return an;
}

std::vector<KdevShmLogged> kdev_shm_log(KdevShm* shm) {
  Layout* l = shm->l;
  std::vector<KdevShmLogged> out;
  Held hold(l);
  vku64 at = l->log_start;
  for (vku64 i = 0; i < l->log_count; ++i) {
    // Needed at each step, since the next entry may lie behind the wrap mark.
    at = log_entry_at(l, at);
    vku32 head[3];
    std::memcpy(head, l->log + at, sizeof head);
    const vku8* f = l->log + at + 12;
    vku32 request = 0, body = 0;
    KdevShmLogged s;
    s.result = static_cast<int>(head[1]);
    s.err = static_cast<int>(head[2]);
    if (kdev_parse_head(f, KDEV_MAGIC_REQUEST, &request, &body) == 0 &&
        kdev_parse_request(request, f + KDEV_HEAD_BYTES, body, &s.rq) == 0)
      out.push_back(std::move(s));
    at += head[0];
  }
  return out;
}

void kdev_shm_clear_log(KdevShm* shm) {
  Held hold(shm->l);
  shm->l->log_start = shm->l->log_end = shm->l->log_count = 0;
}

void kdev_shm_clear_profiles(KdevShm* shm) {
  Layout* l = shm->l;
  Held hold(l);
  for (ShmProfile& p : l->profiles)
    if (p.state != kSlotEmpty) p.state = kSlotEmpty;  // untouched pages stay untouched
  l->n_profiles = l->n_gone = 0;
}

// Copies the entries in list order, each with its buffers by pointer offset, so the result stays
// valid after the lock is released. A table out of range gives an empty list.
std::vector<KdevShmEntry> kdev_shm_table(KdevShm* shm, int n) {
  Layout* l = shm->l;
  std::vector<KdevShmEntry> out;
  if (n < 0 || static_cast<size_t>(n) >= KDEV_TABLES) return out;
  Held hold(l);
  for (vku32 link = l->table_heads[n]; link != 0; link = entry(l, link)->next) {
    const ShmEntry& e = *entry(l, link);
    KdevShmEntry k;
    k.operador = e.operador;
    k.data.assign(e.data, e.data + sizeof e.data);
    for (vku32 r = 0; r < e.n_refs; ++r)
      k.refs.emplace_back(e.refs[r].offset,
                          std::vector<vku8>(l->refs + e.refs[r].at, l->refs + e.refs[r].at + e.refs[r].len));
    out.push_back(std::move(k));
  }
  return out;
}

namespace {

KdevShmProfile profile_of(const ShmProfile& p) {
  KdevShmProfile k;
  k.ip = p.ip;
  k.prof_num = p.prof_num;
  k.user_num = p.user_num;
  k.type = p.type;
  k.group.assign(p.group, strnlen(p.group, sizeof p.group));
  for (vku16 i = 0; i < p.n_ports; ++i) k.ports.emplace_back(p.ports[i].protocol, p.ports[i].port);
  k.refreshes = p.refreshes;
  return k;
}

}  // namespace

std::vector<KdevShmProfile> kdev_shm_profiles(KdevShm* shm) {
  Layout* l = shm->l;
  std::vector<KdevShmProfile> out;
  {
    Held hold(l);
    for (const ShmProfile& p : l->profiles)
      if (p.state == kSlotUsed) out.push_back(profile_of(p));
  }
  // Slots are in hash order; sorting by address and user gives callers a stable order. The lock
  // has already been released.
  std::sort(out.begin(), out.end(), [](const KdevShmProfile& a, const KdevShmProfile& b) {
    return std::pair(a.ip, a.user_num) < std::pair(b.ip, b.user_num);
  });
  return out;
}

// `*out` is written only when the profile exists.
bool kdev_shm_profile(KdevShm* shm, vku32 ip, vku32 user_num, KdevShmProfile* out) {
  Held hold(shm->l);
  const ShmProfile* p = find_profile(shm->l, ip, user_num);
  if (p != nullptr) *out = profile_of(*p);
  return p != nullptr;
}

bool kdev_shm_parameter(KdevShm* shm, int n, std::vector<vku8>* value) {
  Held hold(shm->l);
  for (const ShmParam& s : shm->l->params)
    if (s.used && static_cast<int>(s.number) == n) {
      value->assign(s.value, s.value + sizeof s.value);
      return true;
    }
  return false;
}

int kdev_shm_hz(KdevShm* shm) {
  Held hold(shm->l);
  return shm->l->hz != 0 ? shm->l->hz : 1000;
}

std::vector<CoopClustOpCtl> kdev_shm_cluster_ops(KdevShm* shm) {
  Held hold(shm->l);
  return {shm->l->cluster_ops, shm->l->cluster_ops + shm->l->n_cluster_ops};
}

int kdev_shm_owner_deaths(KdevShm* shm) {
  // Taking the lock may itself discover a dead holder, and that death is then included in the
  // count.
  Held hold(shm->l);
  return shm->l->owner_deaths;
}

namespace {

int full() {
  errno = ENOSPC;
  return -1;
}

}  // namespace

// Unlike the request, this takes any value; 0 brings back the default of 1000.
int kdev_shm_set_hz(KdevShm* shm, int hz) {
  Held hold(shm->l);
  shm->l->hz = hz;
  return 0;
}

int kdev_shm_set_counter(KdevShm* shm, vku32 counter_nr, const fwcounter_data& d) {
  Layout* l = shm->l;
  Held hold(l);
  for (vku32 i = 0; i < l->n_counters; ++i)
    if (l->counters[i].nr == counter_nr) {
      l->counters[i].d = d;
      return 0;
    }
  if (l->n_counters >= KDEV_MAX_COUNTERS) return full();
  l->counters[l->n_counters++] = ShmCounter{counter_nr, d};
  return 0;
}

int kdev_shm_set_cluster_stat(KdevShm* shm, const CoopClustStat& s) {
  Held hold(shm->l);
  shm->l->stat = s;
  return 0;
}

int kdev_shm_add_tunnel(KdevShm* shm, vku32 ip_src, vku32 ip_dst) {
  Layout* l = shm->l;
  Held hold(l);
  // Looked up before the limit is tested, so adding a known pair succeeds even when the array is
  // full.
  for (vku32 i = 0; i < l->n_tunnels; ++i)
    if (l->tunnels[i].src == ip_src && l->tunnels[i].dst == ip_dst) return 0;
  if (l->n_tunnels >= KDEV_MAX_TUNNELS) return full();
  l->tunnels[l->n_tunnels++] = ShmTunnel{ip_src, ip_dst};
  return 0;
}

int kdev_shm_set_blocked_list(KdevShm* shm, const std::vector<vku8>& records) {
  Layout* l = shm->l;
  Held hold(l);
  // Bytes still waiting to join count too, so that later growth in pscan_list cannot run past the
  // array.
  if (records.size() + l->n_blocked_more > sizeof l->blocked) return full();
  if (!records.empty()) std::memcpy(l->blocked, records.data(), records.size());
  l->n_blocked = static_cast<vku32>(records.size());
  return 0;
}

int kdev_shm_grow_blocked_list(KdevShm* shm, const std::vector<vku8>& more, size_t per_answer) {
  Layout* l = shm->l;
  Held hold(l);
  if (more.size() + l->n_blocked > sizeof l->blocked) return full();
  if (!more.empty()) std::memcpy(l->blocked_more, more.data(), more.size());
  l->n_blocked_more = static_cast<vku32>(more.size());
  // With `per_answer` 0 the extra bytes never join the list.
  l->blocked_step = static_cast<vku32>(std::min(per_answer, more.size()));
  return 0;
}

// Plans are tried in the order they were added, so the earlier of two that fit the same request
// comes first.
int kdev_shm_fail(KdevShm* shm, const KdevShmFailure& f) {
  Layout* l = shm->l;
  Held hold(l);
  if (l->n_failures >= KDEV_MAX_FAILURES) return full();
  l->failures[l->n_failures++] = ShmFailure{static_cast<vku32>(f.request), f.table, f.err, f.times, f.skip};
  return 0;
}

// Code that locks this directly must handle EOWNERDEAD as Held does, and must release it before
// calling functions here that lock.
pthread_mutex_t* kdev_shm_mutex(KdevShm* shm) { return &shm->l->lock; }
void* kdev_shm_base(KdevShm* shm) { return shm->l; }
size_t kdev_shm_bytes() { return sizeof(Layout); }
