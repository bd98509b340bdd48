/*
 * Loads the daemon's configuration, replaces the parts a reload signal has flagged, and answers
 * profile lookups from them. The table loaders build their new data in locals and exchange it with
 * the shared copy in FwpConfig under that table's write lock. A lookup runs the access matcher,
 * whose callback writes a profile name, and then turns that name into a serial from the profile
 * list. fwpersonad_load_config fills everything at start, and fwpersonad_verifica_sinais repeats
 * the flagged parts later.
 */
#include "personad/fwpersonad_config.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/http/clfwhttp.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_signals.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "records/system/params.h"
#include "store/auth/clfwverify.h"
#include "store/entity/clfwentity.h"
#include "store/params/clfwparam.h"
#include "store/profiles/clfwverify_acl.h"
#include "store/rules/clfwpseudo.h"

namespace {

// `max` is the size of the source field, which may be full and unterminated, so the read stops
// there. The copy is always terminated: from a 64-byte field, char[64] keeps at most 63 bytes and
// char[65] can keep all 64.
template <size_t N>
void copy_name(char (&to)[N], const char* from, size_t max) {
  const size_t n = strnlen(from, max < N ? max : N - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// What the daemon never reads of a profile, dropped to save memory.
void trim_profile(acl_def* p) {
  // Counts and pointers are cleared along with the lists, because libera_acl later frees the same
  // profile and must not find released memory in it.
  int n = p->n_rules;
  libera_rule(&p->rules, &n);
  p->n_rules = 0;
  n = p->n_rules_socks;
  libera_rule(&p->rules_socks, &n);
  p->n_rules_socks = 0;
  libera_rule_ssl(&p->rules_ssl, &p->n_rules_ssl);
  libera_app_rules(&p->app_rules);
  std::free(p->tunnel.routes);
  p->tunnel.routes = nullptr;
  p->tunnel.n_routes = 0;
  std::free(p->tunnel.addr_pool_ents);
  p->tunnel.addr_pool_ents = nullptr;
  std::free(p->msn.rules);
  p->msn.rules = nullptr;
  p->msn.n_rules = 0;
}

void free_acls(FwpConfig* c) {
  libera_acl(&c->acls);
  fw_destroy_ents(c->ents, c->ent_size);
  c->ents = nullptr;
  c->ent_size = 0;
}

// The list is a run of terminated names closed by an empty one: a, NUL, b, NUL, NUL counts 2. A
// null list counts 0.
int count_names(const char* list) {
  int n = 0;
  if (list != nullptr)
    for (const char* s = list; *s != '\0'; s += std::strlen(s) + 1) ++n;
  return n;
}

// A 16-byte dotted field as an address; empty or invalid: 0 (unused).
vku32 field_ip(const char (&text)[16]) {
  // inet_pton needs a terminated string and a full field has no terminator, hence the seventeenth
  // byte.
  char buf[17];
  const size_t n = strnlen(text, sizeof text);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  in_addr a{};
  return inet_pton(AF_INET, buf, &a) == 1 ? a.s_addr : 0;
}

bool is_auth_agent(const Entity* e) { return e->type == ENT_AUTH || e->type == ENT_AUTH_2 || e->type == ENT_NO_DATA; }

// Builds the host table; false with the event to raise when it cannot.
bool build_hosts(std::vector<fwpersonad_auth>* hosts, const char* list, const Entity* table, int n_table,
                 FwpEvento* ev) {
  // The list has the form count_names reads. Hosts pushed before a failure stay in the vector, so
  // the caller has to discard them.
  for (const char* name = list; name != nullptr && *name != '\0'; name += std::strlen(name) + 1) {
    if (std::strncmp(name, FWP_LOCAL_USER_BASE, 64) == 0) continue;
    const Entity* e = fw_procura_entity_bin(table, n_table, name);
    if (e == nullptr) {
      ev->set(FWP_EV_ENTITIES_UNREADABLE, FWP_PRI_ERROR, name, "");
      return false;
    }
    fwpersonad_auth h{};
    copy_name(h.name, e->name, sizeof e->name);
    // Only an authentication agent has these fields; the union holds
    // something else for any other type.
    if (is_auth_agent(e)) {
      for (int k = 0; k < 3; ++k) h.ip[k] = field_ip(e->u.auth.ip_auth[k]);
      copy_name(h.password, e->u.auth.password, sizeof e->u.auth.password);
    }
    try {
      hosts->push_back(h);
    } catch (const std::bad_alloc&) {
      ev->set(FWP_EV_NO_MEMORY, FWP_PRI_ERROR, prof_msg[PROF_THREAD_MAIN], "");
      return false;
    }
  }
  return true;
}

void set_hosts(FwpConfig* c, std::vector<fwpersonad_auth>&& hosts) {
  RwWriteLock w(&c->auths.rwlock_auths);
  c->auths.hosts = std::move(hosts);
}

// Used when the settings or the entity table cannot be read. Failed-login blocking and the default
// profile held in `req` keep their last values.
void reset_auth_global(FwpConfig* c) {
  c->acesso_ip_enabled = 0;
  set_hosts(c, {});
  c->n_cas = 0;
  c->acl_default.set("");
}

struct ProfileHook {
  FwpConfig* c;
  fwpersonad_sessao* s;
};

// A null `rule` means that none matched. That case takes rwlock_req_type while the caller still
// holds rwlock_access, so code that needs both must keep this order.
void user_hook(const acesso_def* rule, void* data) {
  auto* h = static_cast<ProfileHook*>(data);
  if (rule != nullptr) {
    copy_name(h->s->perfil, rule->acl, sizeof rule->acl);
    return;
  }
  RwReadLock r(&h->c->locks->rwlock_req_type);
  copy_name(h->s->perfil, fwpersonad_req_get_acl_default_by_type(h->c->req, h->s->req_type), 64);
}

struct CardHook {
  FwpConfig* c;
  char* perfil;
};

// `perfil` must have room for 64 bytes, since the whole buffer is copied. Unlike user_hook, this
// falls back on the global default, not on that of a request type.
void card_hook(const acesso_def* rule, void* data) {
  auto* h = static_cast<CardHook*>(data);
  char name[64];
  if (rule != nullptr)
    copy_name(name, rule->acl, sizeof rule->acl);
  else
    h->c->acl_default.get(name);
  std::memcpy(h->perfil, name, sizeof name);
}

void expira_tudo() {
  FwpEvento ev;
  expira_tudo_verifyd(&ev);
  fwpersonad_raise(ev);
}

// Runs `reload` when the flag is set, and clears it.
template <typename F>
void when(std::atomic<int>& flag, F reload) {
  if (flag.load() == 0) return;
  reload();
  flag = 0;
}

}  // namespace

void FwpAclDefault::set(const char* name) {
  std::lock_guard<std::mutex> g(m_);
  copy_name(name_, name != nullptr ? name : "", 63);
}

void FwpAclDefault::get(char (&out)[64]) const {
  std::lock_guard<std::mutex> g(m_);
  std::memcpy(out, name_, sizeof out);
}

// Takes no locks, so the threads that use this configuration must have ended.
FwpConfig::~FwpConfig() {
  free_acls(this);
  std::free(groups);
  clfwaccess_destroy(&access_ctx);
  libera_acesso_ip_exp(acesso_ip_exp);
}

// Each reload reads and parses its files before it takes its table's write
// lock, and frees the table it replaced after letting it go: the write side
// is held only for the exchange, so no login waits for a parse.
void prof_reler_acl(FwpConfig* c) {
  FwpEvento ev;
  acl_def* acls = nullptr;
  Entity* ents = nullptr;
  int n_ents = 0;
  vku32 last = 0;
  // Profiles and entities are replaced as a pair: when either cannot be read, both are installed
  // empty and the event reports which one failed.
  if (fw_recebe_acl(&acls, &last) != 0) {
    acls = nullptr;
    ev.set(FWP_EV_ACL_UNREADABLE, FWP_PRI_ERROR, "", "");
  } else if (fw_recebe_entity(&ents, &n_ents) != 0) {
    libera_acl(&acls);
    ents = nullptr;
    n_ents = 0;
    ev.set(FWP_EV_ENTITIES_UNREADABLE, FWP_PRI_ERROR, "", "");
  } else {
    for (acl_def* p = acls; p != nullptr; p = p->prox) trim_profile(p);
  }
  {
    RwWriteLock w(&c->locks->rwlock_acls);
    std::swap(c->acls, acls);
    std::swap(c->ents, ents);
    std::swap(c->ent_size, n_ents);
  }
  libera_acl(&acls);
  fw_destroy_ents(ents, n_ents);
  fwpersonad_raise(ev);
}

void prof_reler_auth_global(FwpConfig* c) {
  auth_global* ag = nullptr;
  if (fw_recebe_auth_global(&ag) != 0) {
    reset_auth_global(c);
    return;
  }
  // This is a private copy of the entity table, so rwlock_acls is not needed while the hosts are
  // built.
  Entity* table = nullptr;
  int n_table = 0;
  if (fw_recebe_entity(&table, &n_table) != 0) {
    libera_auth_global(&ag);
    reset_auth_global(c);
    fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_ENTITIES_UNREADABLE, "", "");
    return;
  }
  // The flag is inverted: when set, it turns failed-login blocking off.
  c->fwpersonad_usa_ids = (ag->flags & AUTH_GLOBAL_FLAG_2) == 0 ? 1 : 0;
  c->acesso_ip_enabled = ag->acesso_ip;
  char def[64];
  copy_name(def, ag->acl_default, sizeof ag->acl_default);
  // The default is kept twice: acl_default serves the smart-card lookups, and the copy in `req`
  // serves user lookups by request type. Both must change together.
  c->acl_default.set(def);
  {
    RwWriteLock w(&c->locks->rwlock_req_type);
    fwpersonad_req_set_acl_default(&c->req, def);
  }
  c->n_cas = ag->ca_enabled != 0 ? count_names(ag->ca_list) : 0;

  FwpEvento ev;
  std::vector<fwpersonad_auth> hosts;
  // All or nothing: one unknown name or a failed allocation leaves no hosts at all, not a partial
  // list.
  if (ag->auth_enabled != 0 && !build_hosts(&hosts, ag->auth_list, table, n_table, &ev)) hosts.clear();
  set_hosts(c, std::move(hosts));
  fwpersonad_raise(ev);
  libera_auth_global(&ag);
  fw_destroy_ents(table, n_table);
}

void prof_reler_pseudo_groups(FwpConfig* c) {
  fw_x509_group_ca* groups = nullptr;
  int n = 0;
  const bool failed = fw_carrega_pseudo_groups(&groups, &n) != 0;
  if (failed) {
    std::free(groups);
    groups = nullptr;
    n = 0;
  }
  {
    RwWriteLock w(&c->locks->rwlock_groups);
    std::swap(c->groups, groups);
    std::swap(c->groups_size, n);
  }
  std::free(groups);
  if (failed) fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_PSEUDO_GROUPS_UNREADABLE, "", "");
}

void prof_reler_acesso(FwpConfig* c) {
  clfwaccess_ctx* ctx = nullptr;
  clfwaccess_init(&ctx);  // none when the rules cannot be read
  {
    RwWriteLock w(&c->locks->rwlock_access);
    std::swap(c->access_ctx, ctx);
  }
  clfwaccess_destroy(&ctx);
}

namespace {

// The enabled address rules of the file, expanded with the loaded entity
// table; none when anything fails.
acesso_ip_def_exp* load_acesso_ip(FwpConfig* c) {
  char* buf = nullptr;
  int len = 0;
  if (fw_recebe_acesso_ip_empacotada(&buf, &len) != 0 || buf == nullptr || len <= 0) {
    std::free(buf);
    return nullptr;
  }
  acesso_ip_def* rules = nullptr;
  acesso_ip_def_exp* exp = nullptr;
  if (desempacota_acesso_ip(buf, len, &rules) == 0) {
    // Held through both expansions because they read the shared entity table, which a reload would
    // otherwise free under them. Until prof_reler_acl has loaded a table, the result is null.
    RwReadLock r(&c->locks->rwlock_acls);
    if (c->ents != nullptr && fw_expande_acesso_ip(&exp, rules, c->ents, c->ent_size) == 0 &&
        fw_expande_conjuntos_acesso_ip_exp(exp, c->ents, c->ent_size) != 0) {
      libera_acesso_ip_exp(exp);
      exp = nullptr;
    }
  }
  libera_acesso_ip(&rules);
  std::free(buf);
  return exp;
}

}  // namespace

void prof_reler_acesso_ip(FwpConfig* c) {
  acesso_ip_def_exp* exp = load_acesso_ip(c);
  {
    RwWriteLock w(&c->locks->rwlock_acesso_ip);
    std::swap(c->acesso_ip_exp, exp);
  }
  libera_acesso_ip_exp(exp);
}

void prof_reler_site_login(FwpConfig* c) {
  // The file is read before the lock is taken: request workers wait on it.
  http_reg* reg = nullptr;
  vku32 tout = FWP_DEFAULT_SITE_LOGIN_TOUT;
  if (fw_recebe_par_http(&reg) == 0 && reg != nullptr) tout = reg->s_login.timeout;
  libera_http_reg(&reg);
  RwWriteLock w(&c->locks->rwlock_req_type);
  fwpersonad_req_set_site_login_tout(&c->req, tout);
}

// 900 gives 180, 300 and 301 both give 60, and 65535 gives 13107. A larger timeout loses its high
// bits first, so 65536 counts as 0 and gives 60.
vku16 fwpersonad_ping_interval(vku32 perfis_tout) {
  const vku16 low = static_cast<vku16>(perfis_tout & 0xFFFF);
  return low <= 300 ? 60 : static_cast<vku16>(low / 5);
}

void prof_reler_parametros(FwpConfig* c) {
  parametro_reg* p = nullptr;
  vku32 tout = FWP_DEFAULT_PERFIS_TOUT;
  vku16 ping = FWP_DEFAULT_PING_TOUT;
  if (fw_recebe_par(&p) == 0 && p != nullptr) {
    // The longer limit counts: 600 for TCP and 1200 for UDP give a timeout of 1200 and an interval
    // of 240.
    tout = p->max_timestamp_tcp > p->max_timestamp_udp ? p->max_timestamp_tcp : p->max_timestamp_udp;
    ping = fwpersonad_ping_interval(tout);
  }
  std::free(p);
  c->ping_tout = ping;
  RwWriteLock w(&c->locks->rwlock_req_type);
  fwpersonad_req_set_perfis_tout(&c->req, tout);
}

int prof_reler_req_type(FwpConfig* c) {
  // Only the wlp and xsg fields are taken from `fresh`, so what other loaders put in `req`
  // survives. The old lists end up in `fresh`, which is destroyed after the later-declared lock is
  // released.
  fwpersonad_req_conf fresh;
  const int rc = fwpersonad_req_init_config(&fresh);
  RwWriteLock w(&c->locks->rwlock_req_type);
  fwpersonad_req_conf& r = c->req;
  r.wlp_tout = fresh.wlp_tout;
  r.xsg_tout = fresh.xsg_tout;
  std::memcpy(r.acl_wlp_default, fresh.acl_wlp_default, sizeof r.acl_wlp_default);
  std::memcpy(r.acl_xsg_default, fresh.acl_xsg_default, sizeof r.acl_xsg_default);
  r.wlp_auths.swap(fresh.wlp_auths);
  r.xsg_auths.swap(fresh.xsg_auths);
  return rc;
}

// Profiles and entities come before the address rules, because load_acesso_ip expands the rules
// with c->ents and would install none without it. `user_codes` may be null.
void fwpersonad_load_config(FwpConfig* c, void (*user_codes)()) {
  prof_reler_req_type(c);
  prof_reler_acl(c);
  prof_reler_auth_global(c);
  prof_reler_pseudo_groups(c);
  prof_reler_acesso(c);
  prof_reler_acesso_ip(c);
  if (user_codes != nullptr) user_codes();
  prof_reler_site_login(c);
  prof_reler_parametros(c);
}

void fwpersonad_verifica_sinais(FwpConfig* c, const FwpSessTable& table, int with_global) {
  // A reload signal that comes meanwhile lands in another thread's mask or
  // waits: it only sets a flag for the next pass.
  sigset_t reload, old;
  fwpersonad_reload_set(&reload);
  pthread_sigmask(SIG_BLOCK, &reload, &old);
  pthread_mutex_lock(&c->locks->mutex_sinais);
  FwpSignalFlags& f = fwpersonad_flags();
  when(f.sinal_acl, [&] {
    prof_reler_acl(c);
    expira_tudo();
  });
  if (with_global != 0)
    when(f.sinal_auth_global, [&] {
      prof_reler_auth_global(c);
      prof_reler_req_type(c);
    });
  when(f.sinal_pseudo_groups, [&] {
    prof_reler_pseudo_groups(c);
    expira_tudo();
  });
  when(f.sinal_acesso, [&] {
    prof_reler_acesso(c);
    prof_reler_acesso_ip(c);
    expira_tudo();
  });
  when(f.sinal_site_login, [&] { prof_reler_site_login(c); });
  when(f.sinal_parametros, [&] { prof_reler_parametros(c); });
  // Last, so that sessions are matched against whatever this pass has just reloaded.
  when(f.sinal_reassociate, [&] { prof_reassociate_acl(c, table); });
  f.sinais = 0;
  pthread_mutex_unlock(&c->locks->mutex_sinais);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void prof_reassociate_acl(FwpConfig* c, const FwpSessTable& table) {
  if (table.entries == nullptr) return;
  // The session table is locked first, and the lookups below take the access, request-type, group
  // and profile locks inside it. Taking the table while holding one of those could deadlock.
  RwWriteLock w(&c->locks->rwlock);
  for (vku32 i = table.n_sess; i-- > 0;) {
    fwpersonad_indice& e = table.entries[i];
    for (vku16 k = 0; k < e.n_users; ++k) {
      fwpersonad_sessao* s = &e.sessao[k];
      if (s->smart_card != 0)
        fwpersonad_pesquisa_perfil_smart_card(c, &s->u.user, s->domain, s->perfil, &s->prof_serial);
      else
        fwpersonad_pesquisa_perfil_usuario(c, s, e.ip_src);
    }
  }
}

void fwpersonad_pesquisa_perfil_usuario(FwpConfig* c, fwpersonad_sessao* s, vku32 ip) {
  {
    RwReadLock r(&c->locks->rwlock_access);
    // Without a matcher the search is skipped, but the serial below is still refreshed for the
    // profile the session already has.
    if (c->access_ctx != nullptr) {
      char domain[sizeof s->domain + 1];
      copy_name(domain, s->domain, sizeof s->domain);
      ProfileHook hook{c, s};
      clfwaccess_settings set;
      set.ignore_case = s->case_sensitive == 0;
      set.auth_domain = domain;
      set.matcher = user_hook;
      set.matcher_data = &hook;
      // The group list is a fixed field: a search never walks past it.
      char groups[sizeof s->u.groups + 2];
      // Of the two extra zero bytes, one ends a name that fills the field and the other is the
      // empty name that closes the list.
      std::memcpy(groups, s->u.groups, sizeof s->u.groups);
      groups[sizeof s->u.groups] = groups[sizeof s->u.groups + 1] = '\0';
      char nome[sizeof s->nome + 1];
      copy_name(nome, s->nome, sizeof s->nome);
      const in_addr addr{ip};
      clfwaccess_search_with(c->access_ctx, set, nome, groups, &addr);
    }
  }
  char perfil[sizeof s->perfil + 1];
  copy_name(perfil, s->perfil, sizeof s->perfil);
  s->prof_serial = fwpersonad_get_prof_serial(c, perfil);
}

void fwpersonad_get_pseudo_grupos(FwpConfig* c, const fw_x509_group* subject, char* buf, size_t size) {
  if (buf == nullptr || size < 2) return;
  std::memset(buf, 0, size);
  RwReadLock r(&c->locks->rwlock_groups);
  fw_get_pseudo_grupos(c->groups, c->groups_size, subject, buf, size);
}

void fwpersonad_pesquisa_perfil_smart_card(FwpConfig* c, const fw_x509_group* subject, const char* ca,
                                           char (&perfil)[64], vku32* serial) {
  char groups[2048];
  fwpersonad_get_pseudo_grupos(c, subject, groups, sizeof groups);
  {
    RwReadLock r(&c->locks->rwlock_access);
    if (c->access_ctx != nullptr) {
      char domain[64];
      copy_name(domain, ca != nullptr ? ca : "", 63);
      CardHook hook{c, perfil};
      clfwaccess_settings set;
      set.auth_domain = domain;
      set.matcher = card_hook;
      set.matcher_data = &hook;
      // This lookup receives no client address, so loopback is passed, and the user name is left
      // empty: the search gets the pseudo-groups, with the CA name as the domain.
      const in_addr lo{htonl(INADDR_LOOPBACK)};
      clfwaccess_search_with(c->access_ctx, set, "", groups, &lo);
    }
  }
  char name[65];
  copy_name(name, perfil, sizeof perfil);
  if (serial != nullptr) *serial = fwpersonad_get_prof_serial(c, name);
}

vku32 fwpersonad_get_prof_serial(FwpConfig* c, const char* name) {
  vku32 serial = 0;
  return fwpersonad_find_prof_serial(c, name, &serial) ? serial : 0;
}

// `nome` may fill its field, so the comparison stops at the field's size. `serial` is left
// untouched when the result is false, which is why fwpersonad_get_prof_serial handles that case
// itself.
bool fwpersonad_find_prof_serial(FwpConfig* c, const char* name, vku32* serial) {
  if (name == nullptr) return false;
  RwReadLock r(&c->locks->rwlock_acls);
  for (const acl_def* p = c->acls; p != nullptr; p = p->prox)
    if (std::strncmp(p->nome, name, sizeof p->nome) == 0) {
      *serial = p->prof_serial;
      return true;
    }
  return false;
}
