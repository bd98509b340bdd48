// Reading the entity table: the load (entity file, internal entities, cluster
// hosts), the process-wide cache, and lookups.
#include "store/entity/clfwentity.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "records/core/entity_doc.h"
#include "records/core/entity_merge.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkfileid.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/cluster/clfwpulse_info.h"

namespace {

// Builds one name-sorted entity table from the stored document, the internal entities and the
// cluster members' addresses, and serves it to callers as private copies. A load unpacks the
// documents, puts them in order, then adds the hosts, since that step searches and inserts by
// name. The loaded table stays in a mutex-guarded cache until the identity of either source file
// changes. Lookups work on whatever table the caller passes, and the two that fetch a single
// entity by name take their own copy from the cache and release it before returning. The 64 MiB
// bound also keeps the internal document's size within the int that the merge takes.
constexpr size_t kMaxInternalBytes = 64u << 20;

// Must order exactly as fw_procura_entity_bin compares, or the search would turn the wrong way at
// a midpoint.
bool name_less(const Entity& a, const Entity& b) { return std::strncmp(a.name, b.name, ENT_NAME_SIZE) < 0; }

// Tables are saved sorted, but a file put back from elsewhere need not be:
// the search by halving must not miss entities of an unsorted one.
void ensure_sorted(Entity* table, int count) {
  // The check is one linear pass, so a table already in order is not sorted again. The stable sort
  // keeps entities of equal name in their file order.
  if (table != nullptr && !std::is_sorted(table, table + count, name_less))
    std::stable_sort(table, table + count, name_less);
}

// ---- the cache

struct Cache {
  std::mutex lock;  // guards everything below
  // Kept apart from the pointer because an empty table is a valid cached result with a null array
  // and count 0.
  bool valid = false;
  Entity* table = nullptr;
  int count = 0;
  // Identities of the two source files, taken just before the cached table was read.
  VkFileId ents, internal;
};

Cache& cache() {
  static Cache c;
  return c;
}

// ---- loading

int unpack(const char* text, int len, Entity** table, int* count) {
  // The count goes through a local, so the caller's value changes only on success. Callers turn
  // the -1 into -3 or -5, depending on which document was being unpacked.
  vki32 n = 0;
  if (desempacota_entidade(text, len, table, &n) != 0) return -1;
  *count = n;
  return 0;
}

// The entity document merged with the internal one, unpacked.
int load_documents(const char* ents, int ents_len, Entity** table, int* count) {
  std::string internal;
  const int rc = vk_read_bounded(vk_root_path(kInternalEntityFile), kMaxInternalBytes, &internal);
  // A missing internal file is normal, and so is an empty one below: the entity document is then
  // unpacked alone. Other read failures end the load with -2.
  if (rc == -1 && errno == ENOENT) return unpack(ents, ents_len, table, count) == 0 ? 0 : -3;
  if (rc != 0) return -2;
  if (internal.empty()) return unpack(ents, ents_len, table, count) == 0 ? 0 : -3;
  char* merged = nullptr;
  int merged_len = 0;
  if (merge_entities(&merged, &merged_len, ents, ents_len, internal.data(), static_cast<int>(internal.size())) != 0)
    return -4;
  std::unique_ptr<char, decltype(&std::free)> hold(merged, std::free);
  return unpack(merged, merged_len, table, count) == 0 ? 0 : -5;
}

// ---- cluster hosts

bool is_v4_mapped(const vku8* a) {
  static const vku8 kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

// Compares binary addresses, not texts, so two spellings of one IPv6 address count as the same
// host.
bool has_host(const Entity* table, int count, const vku8* addr, bool v4) {
  for (int i = 0; i < count; i++) {
    const Entity& e = table[i];
    if (entity_is_set(&e)) continue;
    if (v4 && e.type == ENT_HOST) {
      in_addr a{};
      // One byte longer than the field and zeroed, so the text is terminated even when it fills
      // the field.
      char ip[sizeof e.u.net.ip + 1] = {};
      std::memcpy(ip, e.u.net.ip, sizeof e.u.net.ip);
      if (inet_pton(AF_INET, ip, &a) == 1 && std::memcmp(&a, addr + 12, 4) == 0) return true;
    } else if (!v4 && e.type == ENT_IPV6_HOST) {
      in6_addr a{};
      char ip[sizeof e.u.net_ipv6.ipv6 + 1] = {};
      std::memcpy(ip, e.u.net_ipv6.ipv6, sizeof e.u.net_ipv6.ipv6);
      if (inet_pton(AF_INET6, ip, &a) == 1 && std::memcmp(&a, addr, 16) == 0) return true;
    }
  }
  return false;
}

// "FW_CL_<address>-<n>" in the 36 characters a name holds.  A long IPv6
// text is cut so that the number always fits: were the number cut instead,
// every n would give the same name and the search for a free one would run
// through every integer.
void cluster_host_name(char* out, const char* addr, int n) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%d", n);
  // For "-0" the address gets 37 - 1 - 6 - 2 = 28 characters, and for "-10" it gets 27. An IPv4
  // text, at most 15 characters, is not cut for any n.
  const size_t room = ENT_NAME_SIZE - 1 - 6 - std::strlen(suffix);
  std::snprintf(out, ENT_NAME_SIZE, "FW_CL_%.*s%s", static_cast<int>(room), addr, suffix);
}

// Inserts `e` at its place by name; the table has room for it.
void insert_sorted(Entity* table, int* count, const Entity& e) {
  Entity* at = std::upper_bound(table, table + *count, e, name_less);
  std::memmove(at + 1, at, static_cast<size_t>(table + *count - at) * sizeof(Entity));
  *at = e;
  ++*count;
}

// Does nothing when a host entity already has the address. Hosts added earlier in the same run are
// found too, so an address listed twice gets one entity.
int add_cluster_host(Entity** table, int* count, int* room, const vku8* addr) {
  const bool v4 = is_v4_mapped(addr);
  if (has_host(*table, *count, addr, v4)) return 0;
  Entity e{};
  char text[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, addr + 12, text, sizeof text);
    e.type = ENT_HOST;
    std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "%s", text);
    std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "255.255.255.255");
  } else {
    inet_ntop(AF_INET6, addr, text, sizeof text);
    e.type = ENT_IPV6_HOST;
    std::snprintf(e.u.net_ipv6.ipv6, sizeof e.u.net_ipv6.ipv6, "%s", text);
    e.u.net_ipv6.prefix = 128;
  }
  e.flags = 1;
  // Cut IPv6 texts can agree in their first 28 characters, so "-0" may be taken by another address
  // and the number goes up until a name is free. The search relies on the table being sorted.
  for (int n = 0;; n++) {
    if (n == INT_MAX) return -1;
    cluster_host_name(e.name, text, n);
    if (fw_procura_entity_bin(*table, *count, e.name) == nullptr) break;
  }
  // A full table grows to at least 16 entries, then doubles: 10 become 16, 20 become 40. The
  // caller's pointer changes only once realloc succeeds, so a failure leaves the old array valid.
  if (*count == *room) {
    const int grown_room = *room < 16 ? 16 : *room * 2;
    auto* grown = static_cast<Entity*>(std::realloc(*table, static_cast<size_t>(grown_room) * sizeof(Entity)));
    if (grown == nullptr) return -1;
    *table = grown;
    *room = grown_room;
  }
  insert_sorted(*table, count, e);
  return 0;
}

}  // namespace

int adjust_fw_entities_with(Entity** table, int* count, const fwpulse_info* info, int n_info) {
  // No spare capacity is assumed in the table received, so the first host added always
  // reallocates.
  int room = *count;
  for (int i = 0; i < n_info; i++) {
    for (const fwpulse_ip_list* node = info[i].ip_list; node != nullptr; node = node->prox) {
      for (int k = 0; k < node->n_ips; k++)
        if (add_cluster_host(table, count, &room, node->ips[k]) != 0) return -1;
    }
  }
  return 0;
}

int adjust_fw_entities(Entity** table, int* count) {
  fwpulse_info* info = nullptr;
  int n = 0;
  if (clfwpulse_get_info(&info, &n) != 0) return -1;
  const int rc = adjust_fw_entities_with(table, count, info, n);
  // The members can go now, because the new entities hold the addresses as their own text.
  clfwpulse_free_info(info, n);
  std::free(info);
  return rc;
}

int fw_recebe_entity_ex(Entity** table, int* count) {
  *table = nullptr;
  *count = 0;
  char* text = nullptr;
  int len = 0;
  int rc = load_gz_file(vk_root_path(kEntityFile).c_str(), &text, &len);
  // A missing file, like an empty document below, ends the load with an empty table, before
  // internal entities or cluster hosts are considered.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return -1;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (len == 0) return 0;
  if ((rc = load_documents(text, len, table, count)) != 0) return rc;
  // Has to come before the cluster hosts: both the search for a free name and the sorted insertion
  // need an ordered table.
  ensure_sorted(*table, *count);
  if (adjust_fw_entities(table, count) != 0) {
    // Releases the whole table, so a caller that gets -6 is not left with one holding only some of
    // the hosts.
    libera_entidade(table, count);
    return -6;
  }
  return 0;
}

int fw_recebe_entity(Entity** table, int* count) {
  if (table == nullptr || count == nullptr) return 1;
  *table = nullptr;
  *count = 0;
  Cache& c = cache();
  // Held through the reload and the copy, so no other thread can release the cached table while it
  // is being cloned, and threads arriving together cause one load.
  std::lock_guard<std::mutex> hold(c.lock);
  // Taken before the files are read. If one is replaced during the load, the older identity is
  // stored and the next call sees a difference and loads again; taken afterwards, the change could
  // go unnoticed.
  const VkFileId ents = vk_file_id(kEntityFile);
  const VkFileId internal = vk_file_id(kInternalEntityFile);
  if (!c.valid || !(ents == c.ents) || !(internal == c.internal)) {
    libera_entidade(&c.table, &c.count);
    // Cleared before the load, so after a failure the next call tries again even if the files have
    // not changed.
    c.valid = false;
    if (fw_recebe_entity_ex(&c.table, &c.count) != 0) return 1;
    c.valid = true;
    c.ents = ents;
    c.internal = internal;
  }
  if (c.count == 0) return 0;
  Entity* copy = fw_clone_entity_table(c.table, c.count);
  if (copy == nullptr) return 1;
  *table = copy;
  *count = c.count;
  return 0;
}

// ---- lookups

int comparaEnts(const void* a, const void* b) {
  return std::strncmp(static_cast<const Entity*>(a)->name, static_cast<const Entity*>(b)->name, ENT_NAME_SIZE);
}

void fw_ordena_entity(Entity* /*table*/, int /*count*/) {}

// Returns a pointer into the caller's table, good only until that table is released or
// reallocated. A count of 0 starts with hi at -1 and finds nothing.
Entity* fw_procura_entity_bin(const Entity* table, int count, const char* name) {
  if (table == nullptr || name == nullptr) return nullptr;
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int cmp = std::strncmp(name, table[mid].name, ENT_NAME_SIZE);
    if (cmp == 0) return const_cast<Entity*>(&table[mid]);
    if (cmp < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// Members are either records that carry a name at a fixed offset or bare names, and the stride
// differs accordingly. The index is not checked: it must be below set_size.
const char* fw_ent_member_name(const Entity* e, int i) {
  if (entity_has_member_ids(e))
    return e->u.set.set_name + static_cast<size_t>(i) * ENT_SET_ID_SIZE + offsetof(ent_set_id, name);
  return e->u.set.set_name + static_cast<size_t>(i) * ENT_SET_NAME_SIZE;
}

int check_if_ent_belong_in_set(const Entity* e, const char* name) {
  if (e == nullptr || name == nullptr || e->type != ENT_GROUP || e->u.set.set_name == nullptr) return 0;
  for (int i = 0; i < e->u.set.set_size; i++)
    if (std::strncmp(fw_ent_member_name(e, i), name, ENT_SET_NAME_SIZE) == 0) return 1;
  return 0;
}

int fw_find_ent_in_set(const Entity* table, int count, const char* name) {
  if (table == nullptr) return 0;
  for (int i = 0; i < count; i++)
    if (check_if_ent_belong_in_set(&table[i], name)) return 1;
  return 0;
}

// Walks the table in order, so unlike fw_procura_entity_bin it needs no sorting.
int fw_find_ent(const Entity* table, int count, const char* name) {
  if (table == nullptr || name == nullptr) return 0;
  for (int i = 0; i < count; i++)
    if (std::strncmp(table[i].name, name, ENT_NAME_SIZE) == 0) return 1;
  return fw_find_ent_in_set(table, count, name);
}

int fw_getremoteent(Entity* out, const parametro_reg* p) {
  if (out == nullptr) return 1;
  // Cleared before the other checks, so a failure leaves a zeroed entity.
  std::memset(out, 0, sizeof *out);
  if (p == nullptr || p->log_remoto_ent[0] == '\0') return 1;
  Entity* table = nullptr;
  int count = 0;
  if (fw_recebe_entity(&table, &count) != 0) return 1;
  char name[ENT_NAME_SIZE] = {};
  std::memcpy(name, p->log_remoto_ent, ENT_NAME_SIZE - 1);
  const Entity* e = fw_procura_entity_bin(table, count, name);
  // A by-value copy outlives the table it came from: only an entity that
  // owns nothing can be handed out so.
  int rc = 1;
  if (e != nullptr && !fw_ent_owns_data(e)) {
    *out = *e;
    rc = 0;
  }
  libera_entidade(&table, &count);
  return rc;
}

Entity* fwGetSingleEnt(const char* name) {
  if (name == nullptr) return nullptr;
  Entity* table = nullptr;
  int count = 0;
  if (fw_recebe_entity(&table, &count) != 0) return nullptr;
  Entity* out = nullptr;
  if (const Entity* e = fw_procura_entity_bin(table, count, name); e != nullptr) {
    out = static_cast<Entity*>(rec_calloc(1, sizeof(Entity)));
    // A failed copy has already released its own parts, so only the structure remains to be freed.
    if (out != nullptr && fw_copy_entity(e, out) != 0) {
      rec_free(out);
      out = nullptr;
    }
  }
  libera_entidade(&table, &count);
  return out;
}
