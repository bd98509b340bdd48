// Deep copies and release of entities and tables, and the internal
// search-pattern entities that the writer puts in and takes out again.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "records/core/entity_doc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/entity/clfwentity.h"

namespace {

// Copies entities so that each copy owns its memory, and releases what they own. A copy is made
// bytes first, then its pointers are cleared, then the owned parts are duplicated according to
// type; cloning a table repeats this per entity. The type switches in copy_parts, fw_ent_detach
// and fw_ent_owns_data name the same types and have to change together: a type missing from one
// would leave two entities sharing memory or lose data in the copy. The last two functions add
// search-pattern entities to a table and strip the internal ones by compacting it.
constexpr char kExceptionsName[] = "Excecoes Vekmar";

// Copies a doubly linked list of `Node`s (each copied whole, then relinked).
template <typename Node>
bool clone_dlist(const Node* src, Node** first, Node** last) {
  *first = *last = nullptr;
  for (const Node* n = src; n != nullptr; n = n->next) {
    auto* c = static_cast<Node*>(rec_alloc(sizeof(Node)));
    // The nodes made so far stay linked from `*first`, where the caller's release finds them.
    if (c == nullptr) return false;
    // This also brings over the source's links, which is why both are overwritten next; otherwise
    // the copy would point into the source list.
    std::memcpy(c, n, sizeof(Node));
    c->next = nullptr;
    c->prev = *last;
    if (*last != nullptr)
      (*last)->next = c;
    else
      *first = c;
    *last = c;
  }
  return true;
}

// Copies a pattern list, each node with room for its own text.  Nodes are
// linked as they are made, so a failure leaves them for the release.
bool clone_pattern_list(const ent_search_pat* src, ent_search_pat** out) {
  *out = nullptr;
  ent_search_pat** tail = out;
  for (const ent_search_pat* p = src; p != nullptr; p = p->next) {
    const size_t len = std::strlen(p->pattern);
    // The zeroed block supplies both the terminator of the text and the null `next` that ends the
    // list.
    auto* c = static_cast<ent_search_pat*>(rec_calloc(1, sizeof(ent_search_pat) + len + 1));
    if (c == nullptr) return false;
    c->op = p->op;
    std::memcpy(c->pattern, p->pattern, len);
    *tail = c;
    tail = &c->next;
  }
  return true;
}

void free_pattern_list(ent_search_pat* p) {
  while (p != nullptr) {
    // Read before the node is freed, since the link lives inside it.
    ent_search_pat* next = p->next;
    rec_free(p);
    p = next;
  }
}

// The category copy comes out in reverse order; turning it round keeps a
// copy equal to its source.
sitecat_cat* reversed(sitecat_cat* head) {
  // Each node is moved to the front of `out`, so a, b, c becomes c, b, a without allocating.
  sitecat_cat* out = nullptr;
  while (head != nullptr) {
    sitecat_cat* next = head->prox;
    head->prox = out;
    out = head;
    head = next;
  }
  return out;
}

// Has to agree with the stride fw_ent_member_name uses, or a copied member array would be cut
// short or read past its end.
size_t member_size(const Entity* e) { return entity_has_member_ids(e) ? ENT_SET_ID_SIZE : ENT_SET_NAME_SIZE; }

void* dup_bytes(const void* src, size_t n) {
  void* p = rec_alloc(n);
  if (p != nullptr) std::memcpy(p, src, n);
  return p;
}

// Fills `to`'s owned parts from `from`'s; `to` starts detached.
bool copy_parts(const Entity* from, Entity* to) {
  // Tested before the type switch, because sets keep a member array whatever else their type says.
  if (entity_is_set(from)) {
    // An empty set is copied successfully with no array; without this test a null result could not
    // be told from a lack of memory.
    if (from->u.set.set_size == 0 || from->u.set.set_name == nullptr) return true;
    to->u.set.set_name = static_cast<char*>(dup_bytes(from->u.set.set_name, from->u.set.set_size * member_size(from)));
    return to->u.set.set_name != nullptr;
  }
  switch (from->type) {
    case ENT_LDAP:
      if (from->u.auth_ldap.ldap == nullptr) return true;
      to->u.auth_ldap.ldap = static_cast<EntityLDAP*>(dup_bytes(from->u.auth_ldap.ldap, sizeof(EntityLDAP)));
      return to->u.auth_ldap.ldap != nullptr;
    case ENT_FILE_TYPES:
      return clone_dlist(from->u.ftype.first, &to->u.ftype.first, &to->u.ftype.last);
    case ENT_EMAIL_DOMAINS:
      return clone_dlist(from->u.edomain.first, &to->u.edomain.first, &to->u.edomain.last);
    case ENT_ADDR_LIST:
      return clone_dlist(from->u.alist.first, &to->u.alist.first, &to->u.alist.last);
    case ENT_SEARCH_PATTERNS:
    case ENT_SSL_CERT_NAMES:
      return clone_pattern_list(from->u.search_pat_list.patterns, &to->u.search_pat_list.patterns);
    case ENT_CA:
      if (from->u.ca.cert == nullptr || from->u.ca.certlen <= 0) {
        // Without certificate bytes the length is forced to 0, so a copy does not claim bytes it
        // lacks.
        to->u.ca.certlen = 0;
        return true;
      }
      to->u.ca.cert = static_cast<vku8*>(dup_bytes(from->u.ca.cert, static_cast<size_t>(from->u.ca.certlen)));
      if (to->u.ca.cert == nullptr) return false;
      // Set only once the bytes are in place; until then the length is the 0 left by
      // fw_ent_detach.
      to->u.ca.certlen = from->u.ca.certlen;
      return true;
    case ENT_CATEGORY_LIST: {
      sitecat_cat* copy = nullptr;
      if (clone_categories_list(from->u.cat_list.user_cats, &copy) != 0) return false;
      to->u.cat_list.user_cats = reversed(copy);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

void fw_ent_detach(Entity* e) {
  if (entity_is_set(e)) {
    e->u.set.set_name = nullptr;
    return;
  }
  switch (e->type) {
    case ENT_LDAP:
      e->u.auth_ldap.ldap = nullptr;
      break;
    case ENT_FILE_TYPES:
      e->u.ftype.first = e->u.ftype.last = nullptr;
      break;
    case ENT_EMAIL_DOMAINS:
      e->u.edomain.first = e->u.edomain.last = nullptr;
      break;
    case ENT_ADDR_LIST:
      e->u.alist.first = e->u.alist.last = nullptr;
      break;
    case ENT_SEARCH_PATTERNS:
    case ENT_SSL_CERT_NAMES:
      e->u.search_pat_list.patterns = nullptr;
      break;
    case ENT_CA:
      e->u.ca.cert = nullptr;
      // The length goes with the pointer, so nobody reads bytes through the null one.
      e->u.ca.certlen = 0;
      break;
    case ENT_CATEGORY_LIST:
      e->u.cat_list.user_cats = nullptr;
      break;
    default:
      break;
  }
}

// Answers by type alone: an empty group or an entity with an empty pattern list still gives true.
bool fw_ent_owns_data(const Entity* e) {
  if (entity_is_set(e)) return true;
  switch (e->type) {
    case ENT_LDAP:
    case ENT_FILE_TYPES:
    case ENT_EMAIL_DOMAINS:
    case ENT_ADDR_LIST:
    case ENT_SEARCH_PATTERNS:
    case ENT_SSL_CERT_NAMES:
    case ENT_CA:
    case ENT_CATEGORY_LIST:
      return true;
    default:
      return false;
  }
}

int fw_copy_entity(const Entity* from, Entity* to) {
  if (from == nullptr || to == nullptr) return 1;
  // Copying onto itself has to stop here, as the detach below would drop the only pointers to the
  // entity's parts.
  if (from == to) return 0;
  // Overwrites `to` without releasing anything, so it must not own parts on entry.
  std::memcpy(to, from, sizeof(Entity));
  // After the byte copy both entities point to the same parts. Detaching first means that a
  // failure in copy_parts releases only what was newly made, not the source's memory.
  fw_ent_detach(to);
  if (copy_parts(from, to)) return 0;
  libera_entity_parts(to);
  return 1;
}

Entity* fw_clone_entity_table(const Entity* table, int count) {
  if (table == nullptr || count <= 0) return nullptr;
  auto* out = static_cast<Entity*>(rec_calloc(static_cast<size_t>(count), sizeof(Entity)));
  if (out == nullptr) return nullptr;
  for (int i = 0; i < count; i++) {
    if (fw_copy_entity(&table[i], &out[i]) != 0) {
      // The entity that failed owns nothing, so only those before it are released: a failure at
      // index 3 releases entries 0 to 2 and the array.
      int done = i;
      libera_entidade(&out, &done);
      return nullptr;
    }
  }
  return out;
}

void fw_destroy_ents(Entity* table, int count) {
  if (table == nullptr) return;
  // The parts go first, since the pointers to them are in the array freed afterwards.
  for (int i = 0; i < count; i++) {
    rec_release_fields(&kEntityTable, &table[i]);
  }
  rec_free(table);
  malloc_trim(0);
}

int fw_internal_vekmar_entities_add(Entity** table, vku16* count, const Entity* e) {
  // At 0xFFFF one more entity would wrap the 16-bit count to 0, so the table is refused as full.
  if (table == nullptr || count == nullptr || e == nullptr || *count == 0xFFFF) return 1;
  Entity add{};
  std::memcpy(add.name, e->name, sizeof add.name);
  add.name[ENT_NAME_SIZE - 1] = '\0';
  add.flags = e->flags;
  add.type = e->type;
  add.icon = e->icon;
  add.u.search_pat_list.flags = e->u.search_pat_list.flags;
  // The patterns are cloned before the table is touched, so either failure leaves the table and
  // count unchanged.
  if (!clone_pattern_list(e->u.search_pat_list.patterns, &add.u.search_pat_list.patterns)) {
    free_pattern_list(add.u.search_pat_list.patterns);
    return 1;
  }
  // Growing may move the array, so pointers into the old table are invalid after a successful
  // call.
  auto* grown = static_cast<Entity*>(std::realloc(*table, (static_cast<size_t>(*count) + 1) * sizeof(Entity)));
  if (grown == nullptr) {
    free_pattern_list(add.u.search_pat_list.patterns);
    return 1;
  }
  // The copy by value hands the pattern list over to the table; `add` must not release it after
  // this.
  grown[*count] = add;
  *table = grown;
  ++*count;
  return 0;
}

void fw_internal_vekmar_entities_clean(Entity* table, int* count) {
  if (table == nullptr || count == nullptr) return;
  int kept = 0;
  for (int i = 0; i < *count; i++) {
    Entity* e = &table[i];
    // Flags 0x11 count as internal whatever the name. The name alone decides only when flags are
    // 0, so an entity with that name and flags 1 is kept.
    const bool internal = (e->flags & ENT_FLAG_INTERNAL) != 0 ||
                          (e->flags == 0 && std::strncmp(e->name, kExceptionsName, ENT_NAME_SIZE) == 0);
    if (!internal) {
      // Moves the entity with its pointers, so its parts now belong to the lower slot. With
      // entries 1 and 3 of five internal, entries 0, 2 and 4 end up in 0, 1 and 2.
      if (kept != i) table[kept] = *e;
      kept++;
      continue;
    }
    if (!entity_is_set(e) && (e->type == ENT_SEARCH_PATTERNS || e->type == ENT_SSL_CERT_NAMES))
      free_pattern_list(e->u.search_pat_list.patterns);
  }
  // The slots past the kept ones still hold pointers that were moved or freed; zeroing them
  // prevents a second release through them.
  if (kept < *count) std::memset(&table[kept], 0, static_cast<size_t>(*count - kept) * sizeof(Entity));
  *count = kept;
}
