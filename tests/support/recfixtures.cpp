/*
 * Builds the record trees that release tests hand to the code under test, with record counts set
 * to match the arrays beside them. Small builders make name lists, filled buffers and linked
 * chains; make_entities joins them into one array, make_rules repeats that array, and make_acl
 * hangs rules, sites and options on one profile. The chain builders rely on rec_calloc's zeroed
 * memory for their null ends and empty heads. Ownership passes to the caller, except for the
 * priv_calls counter, which stays the caller's.
 */
#include "support/recfixtures.h"

#include <string>

// Each name is stored with its NUL, so {"cat1", "cat2"} copies 10 bytes; the empty name that ends
// a list is not among them. An empty string in `names` would therefore read as the end of the
// list.
char* make_list(std::initializer_list<const char*> names) {
  std::string bytes;
  for (const char* n : names) bytes.append(n).push_back('\0');
  char* list = ent_list_alloc(bytes.size());
  std::memcpy(list, bytes.data(), bytes.size());
  return list;
}

vku8* make_buf(size_t n) {
  auto* p = static_cast<vku8*>(rec_calloc(n, 1));
  std::memset(p, 0xA5, n);
  return p;
}

// The record starts zeroed and the copy stops one byte short of the name field, so a name that is
// too long is cut but stays terminated.
Entity make_host(const char* name, const char* ip) {
  Entity e{};
  std::strncpy(e.name, name, sizeof(e.name) - 1);
  e.type = ENT_HOST;
  std::strncpy(e.u.net.ip, ip, sizeof(e.u.net.ip) - 1);
  return e;
}

namespace {

// Appends at the tail, so both ends must be null on entry, as they are in a freshly zeroed entity.
// The first node sees a null *last and becomes *first; later ones are linked behind it. With n = 0
// both ends stay null.
template <typename Node>
void make_dlist(Node** first, Node** last, int n) {
  for (int i = 0; i < n; i++) {
    Node* node = new_rec<Node>();
    node->prev = *last;
    if (*last != nullptr)
      (*last)->next = node;
    else
      *first = node;
    *last = node;
  }
}

ent_search_pat* make_patterns(int n) {
  ent_search_pat* head = nullptr;
  for (int i = 0; i < n; i++) {
    // The 16 extra bytes make room for the text, which takes 8 with its NUL; a longer text needs a
    // larger allocation.
    auto* p = static_cast<ent_search_pat*>(rec_calloc(1, sizeof(ent_search_pat) + 16));
    std::strcpy(p->pattern, "pattern");
    p->op = ENT_PAT_CONTAIN;
    p->next = head;
    head = p;
  }
  return head;
}

// Nodes are put in front, so n = 3 gives the ids 3, 2, 1 from the head. Each node owns its own
// copy of the icon string.
sitecat_cat* make_cats(int n) {
  sitecat_cat* head = nullptr;
  for (int i = 0; i < n; i++) {
    sitecat_cat* c = new_rec<sitecat_cat>();
    c->id = i + 1;
    c->icone = rec_strdup("iVBORw0KGgo=");
    c->prox = head;
    head = c;
  }
  return head;
}

}  // namespace

// The index moves on at the last write to each entity, and the count returned is where it ends,
// 14. A further entity needs a larger `n` too, or it is written past the array.
Entity* make_entities(int* count) {
  const int n = 14;
  auto* e = static_cast<Entity*>(rec_calloc(n, sizeof(Entity)));
  int i = 0;
  std::strcpy(e[i].name, "host");
  e[i++].type = ENT_HOST;
  e[i].type = ENT_GROUP_2;
  e[i].u.set.set_size = 3;
  e[i++].u.set.set_name = static_cast<char*>(rec_calloc(3, ENT_SET_NAME_SIZE));
  e[i].type = ENT_GROUP;
  e[i].u.set.set_size = 2;
  e[i++].u.set.set_name = static_cast<char*>(rec_calloc(2, ENT_SET_NAME_SIZE));
  // Members by id on an entity whose type is a certificate authority: the
  // member array must be released, and the bytes where a certificate pointer
  // would sit must not be taken for one.
  e[i].type = ENT_CA;
  e[i].flags = ENT_FLAG_MEMBER_IDS | ENT_FLAG_INTERNAL;
  e[i].u.set.set_size = 2;
  e[i].u.set.set_name = static_cast<char*>(rec_calloc(2, ENT_SET_ID_SIZE));
  // Junk rather than zero, because a null pointer here would look like an absent certificate and
  // hide a release that goes by the type alone.
  std::memset(&e[i].u.ca.cert, 0x5A, sizeof(e[i].u.ca.cert));
  i++;
  e[i].type = ENT_CA;
  e[i].u.ca.certlen = 700;
  e[i++].u.ca.cert = make_buf(700);
  e[i].type = ENT_LDAP;
  e[i++].u.auth_ldap.ldap = new_rec<EntityLDAP>();
  e[i].type = ENT_FILE_TYPES;
  make_dlist(&e[i].u.ftype.first, &e[i].u.ftype.last, 3);
  i++;
  e[i].type = ENT_EMAIL_DOMAINS;
  make_dlist(&e[i].u.edomain.first, &e[i].u.edomain.last, 2);
  i++;
  e[i].type = ENT_ADDR_LIST;
  make_dlist(&e[i].u.alist.first, &e[i].u.alist.last, 4);
  i++;
  e[i].type = ENT_CATEGORY_LIST;
  e[i++].u.cat_list.user_cats = make_cats(3);
  e[i].type = ENT_SEARCH_PATTERNS;
  e[i++].u.search_pat_list.patterns = make_patterns(3);
  e[i].type = ENT_SSL_CERT_NAMES;
  e[i++].u.ssl_cert_name_list.patterns = make_patterns(2);
  e[i++].type = ENT_PIPE;
  e[i++].type = ENT_SERVICE;
  *count = i;
  return e;
}

// One count variable serves the three calls, so it must be stored before the next call overwrites
// it. Each rule gets three separate arrays, 42 entities in all, and no two rules share memory.
Rule* make_rules(int n) {
  auto* r = static_cast<Rule*>(rec_calloc(n, sizeof(Rule)));
  for (int i = 0; i < n; i++) {
    int c = 0;
    r[i].source_ents = make_entities(&c);
    r[i].n_source_ents = c;
    r[i].dest_ents = make_entities(&c);
    r[i].n_dest_ents = c;
    r[i].services = make_entities(&c);
    r[i].n_services = static_cast<unsigned short>(c);
  }
  return r;
}

namespace {

site_def* make_sites(int n, int* priv_calls) {
  site_def* head = nullptr;
  for (int i = 0; i < n; i++) {
    site_def* s = new_rec<site_def>();
    s->week = make_buf(21);
    s->cat_ents = make_list({"cat1", "cat2"});
    s->pat_ents = make_list({"pat"});
    s->priv = priv_calls;
    // Counts a release instead of freeing anything, since priv points at the caller's int.
    s->priv_destructor = [](void* p) { ++*static_cast<int*>(p); };
    s->prox = head;
    head = s;
  }
  return head;
}

}  // namespace

// The profile, its five site records and blocked_files share one counter, so a release that runs
// each destructor once adds 7. The int must outlive the profile and must not be null when the
// destructors run.
acl_def* make_acl(int* priv_calls) {
  acl_def* a = new_rec<acl_def>();
  a->priv = priv_calls;
  a->priv_destructor = [](void* p) { ++*static_cast<int*>(p); };
  a->n_rules = 2;
  a->rules = make_rules(2);
  a->n_rules_socks = 1;
  a->rules_socks = make_rules(1);
  a->n_rules_ssl = 2;
  a->rules_ssl = static_cast<Rule_ssl*>(rec_calloc(2, sizeof(Rule_ssl)));
  for (int i = 0; i < 2; i++) {
    a->rules_ssl[i].dest_ents = make_list({"a", "b"});
    a->rules_ssl[i].services = make_list({"http"});
    a->rules_ssl[i].bind_services = make_list({"https"});
  }
  for (int i = 0; i < 2; i++) {
    clfwbpf_rule* r = new_rec<clfwbpf_rule>();
    r->src_ents = make_list({"src"});
    r->dst_ents = make_list({"dst"});
    r->n_filters = 3;
    r->filters = static_cast<vku32*>(rec_calloc(3, sizeof(vku32)));
    r->next = a->app_rules;
    a->app_rules = r;
  }
  a->sites_http = make_sites(2, priv_calls);
  a->sites_ftp = make_sites(1, priv_calls);
  a->sites_ssl = make_sites(1, priv_calls);
  a->sites_gopher = make_sites(1, priv_calls);
  a->blocked_files = new_rec<http_av_def>();
  a->blocked_files->mime_types = make_list({"text/html"});
  a->blocked_files->extensions = make_list({"exe", "com"});
  a->blocked_files->excluded_sites_ents = make_list({"site"});
  a->blocked_files->priv = priv_calls;
  a->blocked_files->priv_destructor = [](void* p) { ++*static_cast<int*>(p); };
  a->tunnel.n_routes = 2;
  a->tunnel.routes = static_cast<auth_route*>(rec_calloc(2, sizeof(auth_route)));
  a->tunnel.addr_pool_ents = make_list({"pool"});
  a->security.n_rules = 2;
  a->security.rules = static_cast<security_rule*>(rec_calloc(2, sizeof(security_rule)));
  // The item arrays are reachable only through the rules array, so a release has to free them
  // before it.
  for (int i = 0; i < 2; i++) {
    a->security.rules[i].n_itens = 2;
    a->security.rules[i].itens = static_cast<security_rule_item*>(rec_calloc(2, sizeof(security_rule_item)));
  }
  a->msn.n_rules = 3;
  a->msn.rules = static_cast<vki32*>(rec_calloc(3, sizeof(vki32)));
  return a;
}

contexto_smtp* make_smtp() {
  contexto_smtp* c = new_rec<contexto_smtp>();
  for (int i = 0; i < 3; i++) {
    regra_smtp* r = new_rec<regra_smtp>();
    r->prox = c->regras;
    c->regras = r;
    regra_attach* at = new_rec<regra_attach>();
    at->prox = c->attachs;
    c->attachs = at;
    regra_rev_dns* d = new_rec<regra_rev_dns>();
    d->prox = c->rev_dns;
    c->rev_dns = d;
  }
  c->relay_domains = make_list({"example.com", "example.org"});
  // Measured from the finished list, so the size follows when the names change.
  c->relay_size = static_cast<vku16>(ent_list_size(c->relay_domains));
  c->junkg = new_rec<junkg_t>();
  // This entity is embedded in the context: its member array is a separate allocation, but the
  // entity itself is not.
  c->virus.type = ENT_GROUP;
  c->virus.u.set.set_size = 1;
  c->virus.u.set.set_name = static_cast<char*>(rec_calloc(1, ENT_SET_NAME_SIZE));
  return c;
}

// `size` lets the caller allocate a larger record that begins with contexto_pop3; it must be at
// least sizeof(contexto_pop3), as the fields are written through that type.
contexto_pop3* make_pop3(size_t size, int n) {
  contexto_pop3* head = nullptr;
  for (int i = 0; i < n; i++) {
    auto* c = static_cast<contexto_pop3*>(rec_calloc(1, size));
    for (int j = 0; j < 2; j++) {
      regra_attach* at = new_rec<regra_attach>();
      at->prox = c->attachs;
      c->attachs = at;
    }
    c->virus.type = ENT_LDAP;
    c->virus.u.auth_ldap.ldap = new_rec<EntityLDAP>();
    c->prox = head;
    head = c;
  }
  return head;
}
