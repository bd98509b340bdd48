// Release of entities, filter and NAT rules, authentication settings, access
// profiles and the lists that hang from them.
#include <cstring>

#include "records/libera.h"
#include "records/libera_util.h"

using records_detail::free_chain;
using records_detail::free_clear;

namespace {

// Search patterns and certificate names use the same node type, so both entity types release their
// chains through here.
void free_patterns(ent_search_pat* p) { free_chain(p, &ent_search_pat::next); }

// Releases the union member in use; the set test comes first, since an
// entity with member ids keeps them in `set` whatever its type.
void free_entity_union(Entity* e) {
  // The return matters: union members share storage, so going on to the switch would take the
  // set's bytes for a pointer of another member.
  if (entity_is_set(e)) {
    rec_free(e->u.set.set_name);
    return;
  }
  // Each case must match the member that the type keeps in the union. A new entity type that owns
  // memory needs its own case, since types not listed fall to the default and release nothing.
  switch (e->type) {
    case ENT_CA:
      rec_free(e->u.ca.cert);
      break;
    case ENT_LDAP:
      rec_free(e->u.auth_ldap.ldap);
      break;
    case ENT_FILE_TYPES:
      free_chain(e->u.ftype.first, &file_type::next);
      break;
    case ENT_EMAIL_DOMAINS:
      free_chain(e->u.edomain.first, &email_domain::next);
      break;
    case ENT_ADDR_LIST:
      free_chain(e->u.alist.first, &addrs_list::next);
      break;
    case ENT_CATEGORY_LIST:
      free_cat_list(e->u.cat_list.user_cats);
      break;
    case ENT_SEARCH_PATTERNS:
      free_patterns(e->u.search_pat_list.patterns);
      break;
    case ENT_SSL_CERT_NAMES:
      free_patterns(e->u.ssl_cert_name_list.patterns);
      break;
    default:
      break;
  }
}

// Releases an entity array through copies of the pointer and count, for
// records whose members are packed or narrower than int.
template <typename N>
void free_entity_array(Entity*& ents, N& count) {
  Entity* p = ents;
  int n = static_cast<int>(count);
  // libera_entidade takes an `int*`, so a narrower count, such as the unsigned short of a rule's
  // services, must be widened into a real int; casting its address would read past the field.
  libera_entidade(&p, &n);
  ents = nullptr;
  count = 0;
}

void free_rule_parts(Rule* r) {
  // The members go through locals because a non-const reference cannot bind to a packed member.
  Entity* src = r->source_ents;
  int n_src = r->n_source_ents;
  free_entity_array(src, n_src);
  Entity* dst = r->dest_ents;
  int n_dst = r->n_dest_ents;
  free_entity_array(dst, n_dst);
  Entity* serv = r->services;
  unsigned short n_serv = r->n_services;
  free_entity_array(serv, n_serv);
  // free_entity_array cleared only the locals above. Without these lines the rule would keep
  // pointers to freed arrays, and a second release would free them again.
  r->source_ents = r->dest_ents = r->services = nullptr;
  r->n_source_ents = r->n_dest_ents = 0;
  r->n_services = 0;
}

}  // namespace

void libera_entity_parts(Entity* e) {
  if (e == nullptr) return;
  // The union goes first, since its release depends on the type and pointers that the memset
  // wipes. The zero fill then makes a second call harmless.
  free_entity_union(e);
  std::memset(e, 0, sizeof(*e));
}

void libera_entidade(Entity** ents, int* count) {
  if (ents == nullptr) return;
  // Without a count the number of entities is unknown, so only the array is freed and what its
  // entities own is not. Pass the count whenever the entities own anything.
  if (*ents != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) free_entity_union(&(*ents)[i]);
  }
  free_clear(*ents);
  if (count != nullptr) *count = 0;
}

void libera_rule(Rule** rules, int* count) {
  if (rules == nullptr) return;
  // The parts of each rule must go before the array that holds them; as with entities, a missing
  // count skips them.
  if (*rules != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) free_rule_parts(&(*rules)[i]);
  }
  free_clear(*rules);
  if (count != nullptr) *count = 0;
}

void libera_conv(Conv_rule_def** rules, int* count) {
  if (rules == nullptr) return;
  if (*rules != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) {
      Conv_rule_def* r = &(*rules)[i];
      free_entity_array(r->source_ents, r->n_source_ents);
      free_entity_array(r->dest_ents, r->n_dest_ents);
      free_entity_array(r->services, r->n_services);
      // The virtual entity is embedded in the rule, so only what it owns is released; its storage
      // goes with the rule array below.
      libera_entity_parts(&r->ent_virtual);
      free_clear(r->bal_virts);
      r->n_bal_virts = 0;
    }
  }
  free_clear(*rules);
  if (count != nullptr) *count = 0;
}

// This releases the lists but not the record, for holders that keep it by value;
// libera_auth_global adds the release of the record itself.
void libera_auth_global_np(auth_global* ag) {
  if (ag == nullptr) return;
  free_clear(ag->auth_list);
  free_clear(ag->ca_list);
}

void libera_auth_global(auth_global** ag) {
  if (ag == nullptr) return;
  libera_auth_global_np(*ag);
  free_clear(*ag);
}

void libera_site_def(site_def** head) {
  if (head == nullptr) return;
  free_chain(*head, &site_def::prox, [](site_def* s) {
    rec_free(s->week);
    // `priv` is opaque here and is handed to its own destructor. When a site has `priv` but no
    // destructor, nothing is released for it, so whoever sets one must set the other.
    if (s->priv_destructor != nullptr && s->priv != nullptr) s->priv_destructor(s->priv);
    rec_free(s->cat_ents);
    rec_free(s->pat_ents);
  });
  *head = nullptr;
}

void libera_http_av_def(http_av_def** def) {
  // An absent definition has to return here, because the fields are read through `*def` before it
  // is freed.
  if (def == nullptr || *def == nullptr) return;
  http_av_def* d = *def;
  rec_free(d->mime_types);
  rec_free(d->extensions);
  rec_free(d->excluded_sites_ents);
  if (d->priv_destructor != nullptr && d->priv != nullptr) d->priv_destructor(d->priv);
  free_clear(*def);
}

void libera_rule_ssl(Rule_ssl** rules, int* count) {
  if (rules == nullptr) return;
  if (*rules != nullptr && count != nullptr) {
    for (int i = 0; i < *count; i++) {
      Rule_ssl* r = &(*rules)[i];
      // These arrays are freed as flat blocks, without the walk over entities that libera_rule
      // makes, so their elements must own nothing.
      free_clear(r->dest_ents);
      free_clear(r->services);
      free_clear(r->bind_services);
    }
  }
  free_clear(*rules);
  if (count != nullptr) *count = 0;
}

void libera_rule_security_item(security_rule_item** items) {
  if (items == nullptr) return;
  free_clear(*items);
}

void libera_rule_security(security_rule** rules, vku16* count) {
  if (rules == nullptr) return;
  if (*rules != nullptr && count != nullptr) {
    // The index is unsigned to match the vku16 count, which can reach 65535 and is never negative.
    for (unsigned i = 0; i < *count; i++) {
      libera_rule_security_item(&(*rules)[i].itens);
      (*rules)[i].n_itens = 0;
    }
  }
  free_clear(*rules);
  if (count != nullptr) *count = 0;
}

void libera_app_rules(clfwbpf_rule** head) {
  if (head == nullptr) return;
  // The callback releases only what a rule owns; the node and the step to `next` belong to
  // free_chain.
  free_chain(*head, &clfwbpf_rule::next, [](clfwbpf_rule* r) {
    rec_free(r->src_ents);
    rec_free(r->dst_ents);
    rec_free(r->filters);
  });
  *head = nullptr;
}

namespace {

// Everything one profile owns.  Its filter and SOCKS rules are released
// whole, source entities and everything below each entity included.
void free_acl_parts(acl_def* a) {
  libera_site_def(&a->sites_http);
  libera_site_def(&a->sites_ftp);
  libera_site_def(&a->sites_ssl);
  libera_site_def(&a->sites_gopher);
  libera_http_av_def(&a->blocked_files);
  // The count is copied because libera_rule wants an `int*`. It zeroes only this copy, which is
  // why the profile's own counts are cleared after both calls, and why `n` can be reused for the
  // SOCKS rules.
  int n = a->n_rules;
  libera_rule(&a->rules, &n);
  n = a->n_rules_socks;
  libera_rule(&a->rules_socks, &n);
  a->n_rules = a->n_rules_socks = 0;
  free_clear(a->tunnel.routes);
  a->tunnel.n_routes = 0;
  free_clear(a->tunnel.addr_pool_ents);
  libera_rule_security(&a->security.rules, &a->security.n_rules);
  libera_app_rules(&a->app_rules);
  libera_rule_ssl(&a->rules_ssl, &a->n_rules_ssl);
  // `msn` is held inside the profile, so its address is passed and only its contents are released.
  libera_msn_prof(&a->msn);
  if (a->priv_destructor != nullptr && a->priv != nullptr) a->priv_destructor(a->priv);
}

}  // namespace

void libera_acl2(acl_def** head) {
  if (head == nullptr) return;
  // free_acl_parts runs for each profile in the chain and leaves the profile itself to free_chain.
  free_chain(*head, &acl_def::prox, free_acl_parts);
  *head = nullptr;
}

void libera_acesso(acesso_def** head) {
  if (head == nullptr) return;
  // The source entities are one flat block per node here, unlike those of a profile's rules, so a
  // plain free is enough.
  free_chain(*head, &acesso_def::prox, [](acesso_def* a) { rec_free(a->src_ents); });
  *head = nullptr;
}

void libera_acesso_ip(acesso_ip_def** head) {
  if (head == nullptr) return;
  free_chain(*head, &acesso_ip_def::prox, [](acesso_ip_def* a) { rec_free(a->src_ents); });
  *head = nullptr;
}
