/*
 * Picks the first access rule that fits a user, its groups and a source address. clfwaccess_init
 * numbers a new context and calls clfwaccess_reload, which reads the rules and the entity table
 * and passes both to clfwaccess_load; that expands the source lists and copies the entities they
 * name. A search walks the rules and resolves source names against those copies alone, so the
 * table can be freed after loading. The setters write to a thread-local slot that
 * clfwaccess_search_profile reads, so both must run on the same thread.
 */
#include "personad/clfwaccess.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "records/libera.h"
#include "store/entity/clfwentity.h"
#include "store/profiles/clfwverify_acesso.h"

namespace {

// Starts at 1 because a ctx_id of 0 marks a slot not yet tied to a context. A number rather than
// the address identifies the context, since a new one may be allocated where an old one was freed.
std::atomic<unsigned long> g_next_id{1};

// The calling thread's settings and the context they were made for.
struct ThreadSettings {
  unsigned long ctx_id = 0;
  clfwaccess_settings s;
  // s.auth_domain points into this array when a domain is set, so a copied ThreadSettings would
  // still refer to the original's text.
  char domain[64] = "";
};
thread_local ThreadSettings t_settings;

// The calling thread's settings of `ctx`, defaults when it made none yet.
ThreadSettings& settings_of(const clfwaccess_ctx* ctx) {
  // Each thread has a single slot: using a context with another id resets it, so settings made for
  // the earlier context have to be made again.
  if (t_settings.ctx_id != ctx->id) {
    t_settings = ThreadSettings{};
    t_settings.ctx_id = ctx->id;
  }
  return t_settings;
}

// Pointer and count are cleared together, so a second call finds nothing left to free.
void free_copies(clfwaccess_ctx* ctx) {
  if (ctx->entities != nullptr) fw_destroy_ents(ctx->entities, ctx->n_entities);
  ctx->entities = nullptr;
  ctx->n_entities = 0;
}

void free_loaded(clfwaccess_ctx* ctx) {
  libera_acesso(&ctx->access);
  free_copies(ctx);
}

// Replaces the groups of the rule's source list by their members; a list
// that cannot be expanded stays as it was.
void expand_sources(acesso_def* rule, const Entity* table, int n_table) {
  char* out = nullptr;
  if (fw_expande_ents(rule->src_ents, &out, table, n_table) != 0 || out == nullptr) {
    std::free(out);
    return;
  }
  // The old list is freed only now, because the expansion reads from it and a failure must leave
  // it in place.
  std::free(rule->src_ents);
  rule->src_ents = out;
}

// Dotted text of a 16-byte field; an empty or invalid one gives all ones.
in_addr_t field_addr(const char (&text)[16]) {
  // One byte more than the field, for a text that fills all 16 without a terminator.
  char buf[17];
  const size_t n = strnlen(text, sizeof text);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return inet_addr(buf);
}

bool name_equal(const char* a, const char* b, bool ignore_case) {
  return (ignore_case ? strcasecmp(a, b) : std::strcmp(a, b)) == 0;
}

bool in_groups(const char* nome, const char* groups, bool ignore_case) {
  // Each step skips a name and its zero byte: in "ops\0dev\0\0" g moves 4 bytes to "dev", then 4
  // more to the empty name that ends the loop.
  for (const char* g = groups; *g != '\0'; g += std::strlen(g) + 1)
    if (name_equal(nome, g, ignore_case)) return true;
  return false;
}

}  // namespace

int clfwaccess_load(clfwaccess_ctx* ctx, acesso_def* rules, const Entity* table, int n_table) {
  // The old rules are freed before the new ones are taken over, so the caller must not pass the
  // list this context already holds.
  free_loaded(ctx);
  ctx->access = rules;
  if (table == nullptr || n_table <= 0) return CLFWACCESS_OK;

  // Marking by table index copies an entity once however many rules name it, and copying in table
  // order keeps the name order the binary search in clfwaccess_verifica_ip needs.
  std::vector<bool> marked(static_cast<size_t>(n_table), false);
  int n_marked = 0;
  for (acesso_def* r = rules; r != nullptr; r = r->prox) {
    if (r->src_ents == nullptr) continue;
    expand_sources(r, table, n_table);
    for (const char* n = r->src_ents; *n != '\0'; n += std::strlen(n) + 1) {
      const Entity* e = fw_procura_entity_bin(table, n_table, n);
      if (e == nullptr || (e->type != ENT_NETWORK && e->type != ENT_HOST)) continue;
      const size_t at = static_cast<size_t>(e - table);
      if (marked[at]) continue;
      marked[at] = true;
      ++n_marked;
    }
  }
  if (n_marked == 0) return CLFWACCESS_OK;

  ctx->entities = static_cast<Entity*>(std::calloc(static_cast<size_t>(n_marked), sizeof(Entity)));
  if (ctx->entities == nullptr) {
    free_loaded(ctx);
    return CLFWACCESS_NO_MEMORY;
  }
  for (int i = 0; i < n_table; ++i) {
    if (!marked[static_cast<size_t>(i)]) continue;
    if (fw_copy_entity(&table[i], &ctx->entities[ctx->n_entities]) != 0) {
      free_loaded(ctx);
      return CLFWACCESS_NO_MEMORY;
    }
    // Raised only after a complete copy: if the third copy fails, free_loaded destroys two.
    ++ctx->n_entities;
  }
  return CLFWACCESS_OK;
}

int clfwaccess_reload(clfwaccess_ctx* ctx) {
  if (ctx == nullptr) return CLFWACCESS_INVALID_PARMS;
  free_loaded(ctx);
  acesso_def* rules = nullptr;
  if (fw_recebe_acesso(&rules, nullptr) != 0) return CLFWACCESS_ACL_READ_ERROR;
  Entity* table = nullptr;
  int n_table = 0;
  if (fw_recebe_entity(&table, &n_table) != 0) {
    ctx->access = rules;
    return CLFWACCESS_OK;
  }
  const int rc = clfwaccess_load(ctx, rules, table, n_table);
  // The table can go because load made its own copies; the rules now belong to the context.
  fw_destroy_ents(table, n_table);
  return rc;
}

int clfwaccess_init(clfwaccess_ctx** ctx) {
  if (ctx == nullptr) return CLFWACCESS_INVALID_PARMS;
  // The pointer is read here, so the caller must set it to null before the first call.
  if (*ctx != nullptr) return CLFWACCESS_OK;
  auto* c = new (std::nothrow) clfwaccess_ctx{};
  if (c == nullptr) return CLFWACCESS_NO_MEMORY;
  c->id = g_next_id.fetch_add(1);
  const int rc = clfwaccess_reload(c);
  if (rc != CLFWACCESS_OK) {
    clfwaccess_destroy(&c);
    return rc;
  }
  *ctx = c;
  return CLFWACCESS_OK;
}

void clfwaccess_destroy(clfwaccess_ctx** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  free_loaded(*ctx);
  delete *ctx;
  *ctx = nullptr;
}

void clfwaccess_ignore_case(clfwaccess_ctx* ctx, int on) {
  if (ctx != nullptr) settings_of(ctx).s.ignore_case = on != 0;
}

void clfwaccess_set_matcher(clfwaccess_ctx* ctx, clfwaccess_matcher_t matcher, void* data) {
  if (ctx == nullptr || matcher == nullptr) return;
  ThreadSettings& t = settings_of(ctx);
  t.s.matcher = matcher;
  t.s.matcher_data = data;
}

void clfwaccess_set_domain(clfwaccess_ctx* ctx, const char* domain) {
  if (ctx == nullptr) return;
  ThreadSettings& t = settings_of(ctx);
  if (domain == nullptr) {
    t.s.auth_domain = nullptr;
    return;
  }
  // At most 63 bytes, leaving room for the zero byte; a longer domain is cut.
  const size_t n = strnlen(domain, sizeof t.domain - 1);
  std::memcpy(t.domain, domain, n);
  t.domain[n] = '\0';
  t.s.auth_domain = t.domain;
}

bool clfwaccess_verifica_ip(const clfwaccess_ctx* ctx, const acesso_def* rule, in_addr addr) {
  if (rule->src_ents == nullptr) return true;
  for (const char* n = rule->src_ents; *n != '\0'; n += std::strlen(n) + 1) {
    const Entity* e = fw_procura_entity_bin(ctx->entities, ctx->n_entities, n);
    // Names are tried in order, so the position of an unknown one matters: with net1, unknown,
    // net2, an address in net1 is admitted before the unknown name is reached, while one in net2
    // is refused.
    if (e == nullptr) return false;
    const in_addr_t ip = field_addr(e->u.net.ip);
    const in_addr_t mask = field_addr(e->u.net.mask);
    // Both sides are in network order, so no swapping is needed. With a mask of three 255 octets
    // and a zero, the last octet is ignored and host 77 fits a network ending in 0.
    if ((addr.s_addr & mask) == (ip & mask)) return true;
  }
  return false;
}

int clfwaccess_search_with(const clfwaccess_ctx* ctx, const clfwaccess_settings& s, const char* user,
                           const char* groups, const in_addr* addr) {
  if (ctx == nullptr || user == nullptr || groups == nullptr || addr == nullptr) return CLFWACCESS_INVALID_PARMS;
  for (const acesso_def* r = ctx->access; r != nullptr; r = r->prox) {
    if (r->enabled == 0) continue;
    if (s.auth_domain != nullptr && strncmp(r->auth, s.auth_domain, sizeof r->auth) != 0) continue;
    // Names in the record are fixed fields: compare only what they hold.
    char nome[sizeof r->nome + 1];
    const size_t n = strnlen(r->nome, sizeof r->nome);
    std::memcpy(nome, r->nome, n);
    nome[n] = '\0';
    const bool who = r->tipo == 1 ? name_equal(nome, user, s.ignore_case) : in_groups(nome, groups, s.ignore_case);
    // A rule whose name fits but whose sources refuse the address does not end the search; a later
    // rule may still match.
    if (!who || !clfwaccess_verifica_ip(ctx, r, *addr)) continue;
    // The hook gets the context's own rule, which the next load or destroy frees.
    if (s.matcher != nullptr) s.matcher(r, s.matcher_data);
    return CLFWACCESS_OK;
  }
  if (s.matcher != nullptr) s.matcher(nullptr, s.matcher_data);
  return CLFWACCESS_NOT_FOUND;
}

int clfwaccess_search_profile(const clfwaccess_ctx* ctx, const char* user, const char* groups, const in_addr* addr) {
  // Checked here already because settings_of reads ctx->id.
  if (ctx == nullptr) return CLFWACCESS_INVALID_PARMS;
  return clfwaccess_search_with(ctx, settings_of(ctx).s, user, groups, addr);
}
