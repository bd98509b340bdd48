// Release functions on fully populated records.  The tests run under
// LeakSanitizer: anything a release forgets fails the test program, and
// anything it frees twice or wrongly fails it under AddressSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "support/recfixtures.h"

namespace {

// Passing the addresses of both the pointer and the count lets the release null one and zero the
// other, so a later loop over n or a second release finds nothing to touch.
TEST(LiberaEntidade, ReleasesEveryKindOfOwnedDataAndClearsTheCaller) {
  int n = 0;
  Entity* e = make_entities(&n);
  // make_entities sets n itself. With a nearly empty fixture the release would pass without
  // proving much, so the test stops here at 10 entities or fewer.
  ASSERT_GT(n, 10);
  libera_entidade(&e, &n);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(LiberaEntidade, EntityPartsLeaveAZeroEntity) {
  int n = 0;
  Entity* e = make_entities(&n);
  // This releases only what each entity points to. The entities share one array, which stays
  // allocated and goes back through rec_free at the end.
  for (int i = 0; i < n; i++) libera_entity_parts(&e[i]);
  Entity zero{};
  // Whole structures are compared, so a pointer, type or count left behind in an entity shows up,
  // whichever field it sits in.
  for (int i = 0; i < n; i++) EXPECT_EQ(std::memcmp(&e[i], &zero, sizeof(zero)), 0);
  rec_free(e);
}

TEST(LiberaRule, ReleasesAllThreeEntityArraysOfEveryRule) {
  Rule* r = make_rules(3);
  int n = 3;
  libera_rule(&r, &n);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(n, 0);

  // A zeroed rule has null arrays and zero counts. The release has to step over them and still
  // free the one-element rule array.
  Rule* empty = static_cast<Rule*>(rec_calloc(1, sizeof(Rule)));
  n = 1;
  libera_rule(&empty, &n);
  EXPECT_EQ(empty, nullptr);
}

TEST(LiberaConv, ReleasesEntitiesTargetsAndWhatHangsFromTheVirtualEntity) {
  auto* c = static_cast<Conv_rule_def*>(rec_calloc(2, sizeof(Conv_rule_def)));
  for (int i = 0; i < 2; i++) {
    int k = 0;
    // k is reused by every make_entities call in the loop, so its value must be stored in the
    // matching count before the next call overwrites it.
    c[i].source_ents = make_entities(&k);
    c[i].n_source_ents = static_cast<unsigned short>(k);
    c[i].dest_ents = make_entities(&k);
    c[i].n_dest_ents = static_cast<unsigned short>(k);
    c[i].services = make_entities(&k);
    c[i].n_services = static_cast<unsigned short>(k);
    c[i].n_bal_virts = 2;
    c[i].bal_virts = static_cast<Conv_bal_virt*>(rec_calloc(2, sizeof(Conv_bal_virt)));
    // ent_virtual is embedded in the rule, not held in one of the entity arrays, so freeing those
    // arrays does not reach its LDAP record. The type is set together with the pointer to mark
    // auth_ldap as the member in use.
    c[i].ent_virtual.type = ENT_LDAP;
    c[i].ent_virtual.u.auth_ldap.ldap = new_rec<EntityLDAP>();
  }
  int n = 2;
  libera_conv(&c, &n);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(LiberaAuthGlobal, WholeRecordOrListsOnly) {
  auth_global* ag = new_rec<auth_global>();
  ag->auth_list = make_list({"a", "b"});
  ag->ca_list = make_list({"ca"});
  // This form takes the record pointer by value: it frees and nulls the lists but leaves the
  // record allocated for the caller.
  libera_auth_global_np(ag);
  EXPECT_EQ(ag->auth_list, nullptr);
  EXPECT_EQ(ag->ca_list, nullptr);
  // A new list on the same record shows that it can still be used after its lists were dropped.
  // The full release then meets one set list and one null list, and frees the record too.
  ag->auth_list = make_list({"c"});
  libera_auth_global(&ag);
  EXPECT_EQ(ag, nullptr);
}

TEST(LiberaAcl2, ReleasesProfilesWhollyIncludingRuleEntitiesAndPrivateParts) {
  int priv_calls = 0;
  // Both profiles get the address of the same counter, so one number adds up the private parts
  // released along the whole chain.
  acl_def* head = make_acl(&priv_calls);
  head->prox = make_acl(&priv_calls);
  libera_acl2(&head);
  EXPECT_EQ(head, nullptr);
  // Per profile: the profile's own private part, five sites, the blocked-file
  // definition.
  EXPECT_EQ(priv_calls, 2 * (1 + 5 + 1));
}

// Each section of one profile is released on its own first, and libera_acl2 then takes what is
// left. That order works only because every partial release clears the pointer it freed; a stale
// one would be freed again at the end.
TEST(LiberaProfileParts, SitesSslAndSecurityRules) {
  int priv_calls = 0;
  acl_def* a = make_acl(&priv_calls);
  libera_site_def(&a->sites_http);
  EXPECT_EQ(a->sites_http, nullptr);
  libera_rule_ssl(&a->rules_ssl, &a->n_rules_ssl);
  EXPECT_EQ(a->rules_ssl, nullptr);
  EXPECT_EQ(a->n_rules_ssl, 0);
  libera_rule_security(&a->security.rules, &a->security.n_rules);
  EXPECT_EQ(a->security.rules, nullptr);
  EXPECT_EQ(a->security.n_rules, 0);
  // msn is embedded in the profile, so its release may clear the rules inside it but must not free
  // the structure itself.
  libera_msn_prof(&a->msn);
  EXPECT_EQ(a->msn.rules, nullptr);
  EXPECT_EQ(a->msn.n_rules, 0);
  libera_app_rules(&a->app_rules);
  EXPECT_EQ(a->app_rules, nullptr);
  // The profile now has several null sections and zero counts, which the full release must accept
  // while freeing the rest.
  libera_acl2(&a);
}

TEST(LiberaMail, SmtpPop3AndImapContexts) {
  contexto_smtp* s = make_smtp();
  s->prox = make_smtp();
  // The mail releases take the head by value and cannot null the caller's pointer, so there is
  // nothing to check afterwards. The linked second context would show as a leak if the walk
  // stopped at the first.
  libera_smtp(s);
  libera_pop3(make_pop3(sizeof(contexto_pop3), 3));
  // make_pop3 is given the size of the IMAP record, so the block is large enough for the type
  // libera_imap sees. The cast holds only while the fields make_pop3 fills have the same layout in
  // both records.
  libera_imap(reinterpret_cast<contexto_imap*>(make_pop3(sizeof(contexto_imap), 3)));
}

TEST(LiberaProxies, TelnetFtpSslAndApplet) {
  contexto_telnet* t = nullptr;
  for (int i = 0; i < 2; i++) {
    contexto_telnet* c = new_rec<contexto_telnet>();
    for (int j = 0; j < 2; j++) {
      acesso_telnet* a = new_rec<acesso_telnet>();
      // Nodes are pushed at the front, giving two contexts with two accesses each, so the release
      // has to walk a list inside a list.
      a->prox = c->acesso;
      c->acesso = a;
    }
    c->prox = t;
    t = c;
  }
  libera_telnet(&t);
  EXPECT_EQ(t, nullptr);

  contexto_ftp* f = nullptr;
  for (int i = 0; i < 2; i++) {
    contexto_ftp* c = new_rec<contexto_ftp>();
    for (int j = 0; j < 2; j++) {
      clfwftp_rule* r = new_rec<clfwftp_rule>();
      r->command = rec_strdup("RETR");
      r->prox = c->rules;
      c->rules = r;
    }
    c->prox = f;
    f = c;
  }
  // This empties the rules of the first context but must keep its prox link: the second context,
  // with its own rules, is reachable only through it. libera_ftp then frees both, the first one
  // already without rules.
  libera_ftp_internal(f);
  EXPECT_EQ(f->rules, nullptr);
  libera_ftp(&f);
  EXPECT_EQ(f, nullptr);

  contexto_ssl* s = new_rec<contexto_ssl>();
  s->cert_buf = make_buf(10);
  s->key_buf = make_buf(10);
  s->key_pass = rec_strdup("secret");
  // The second context has no certificate, key or password, so the walk also meets null buffers.
  s->prox = new_rec<contexto_ssl>();
  libera_ssl(s);

  auto fill_applet = [](ssl_applet_conf* a) {
    a->cert_buf = make_buf(4);
    a->key_buf = make_buf(4);
    a->key_pass = rec_strdup("p");
    a->login_instructions = rec_strdup("l");
    a->usage_instructions = rec_strdup("u");
    a->applet_instructions = rec_strdup("a");
    a->cli_auth_logo_data = make_buf(8);
  };
  // kept lives on the stack, so flag 0 must free and null its buffers without freeing the
  // structure. Freeing it would be an invalid free.
  ssl_applet_conf kept{};
  fill_applet(&kept);
  libera_ssl_applet(&kept, 0);
  EXPECT_EQ(kept.cert_buf, nullptr);
  EXPECT_EQ(kept.cli_auth_logo_data, nullptr);
  // With flag 1 the record itself is released as well. The test does not free owned afterwards, so
  // a record left behind would be a leak.
  ssl_applet_conf* owned = new_rec<ssl_applet_conf>();
  fill_applet(owned);
  libera_ssl_applet(owned, 1);
}

TEST(LiberaHttpCacheParams, KeepsAReusableRecordOrReleasesIt) {
  http_cache_params* p = new_rec<http_cache_params>();
  auto fill = [](http_cache_params* q) {
    for (int i = 0; i < 3; i++) {
      http_cache_node* n = new_rec<http_cache_node>();
      n->n_domains = 2;
      // The excluded domains are one flat block of n_domains fixed-size slots, here two, not an
      // array of separate strings, so a single free per node is enough.
      n->excluded_domains = static_cast<char*>(rec_calloc(2, HTTP_CACHE_DOMAIN_SIZE));
      n->prev = q->nodes.last;
      if (q->nodes.last != nullptr)
        q->nodes.last->next = n;
      else
        q->nodes.first = n;
      q->nodes.last = n;
      q->nodes.nelem++;
    }
  };
  fill(p);
  // Flag 0 frees the nodes and keeps the record, so p must stay set while both list ends and the
  // count return to zero.
  libera_http_cache_params(&p, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->nodes.first, nullptr);
  EXPECT_EQ(p->nodes.last, nullptr);
  EXPECT_EQ(p->nodes.nelem, 0u);
  // Filling the same record again depends on last having been nulled. Otherwise the first new node
  // would be linked behind a freed one.
  fill(p);
  libera_http_cache_params(&p, 1);
  EXPECT_EQ(p, nullptr);
}

TEST(LiberaMsn, RulesAccessesAndMessages) {
  fwchatprox_rule* rules = nullptr;
  for (int i = 0; i < 3; i++) {
    // Every rule owns four lists, and the chain is passed by value, so only the leak checker can
    // tell whether each list of each rule was released.
    fwchatprox_rule* r = new_rec<fwchatprox_rule>();
    r->src_ents = make_list({"s"});
    r->dst_ents = make_list({"d"});
    r->file_ents = make_list({"f"});
    r->services = make_list({"v"});
    r->next = rules;
    rules = r;
  }
  libera_msn_rules(rules);
  fwchatprox_access* acc = nullptr;
  for (int i = 0; i < 3; i++) {
    fwchatprox_access* a = new_rec<fwchatprox_access>();
    a->passports = make_list({"user@example.com"});
    a->next = acc;
    acc = a;
  }
  libera_msn_accesses(acc);
  // The message table carries no count: its length is MSN_MSG_ARRAY_LEN by agreement, and each
  // entry is its own allocation, to be freed before the table.
  auto** msgs = static_cast<char**>(rec_calloc(MSN_MSG_ARRAY_LEN, sizeof(char*)));
  for (int i = 0; i < MSN_MSG_ARRAY_LEN; i++) msgs[i] = static_cast<char*>(rec_calloc(MSN_MSG_TEXT_SIZE, 1));
  libera_msn_msgs(msgs);
}

TEST(LiberaPacketRules, NetRulesConnectionControlAndFailover) {
  auto* nr = static_cast<NetRule*>(rec_calloc(3, sizeof(NetRule)));
  for (int i = 0; i < 3; i++) nr[i].netEnts = make_list({"net"});
  int n = 3;
  libera_netrule(&nr, &n);
  EXPECT_EQ(nr, nullptr);
  EXPECT_EQ(n, 0);

  CtrlConnRule* cc = nullptr;
  for (int i = 0; i < 3; i++) {
    CtrlConnRule* r = new_rec<CtrlConnRule>();
    r->src = make_list({"s"});
    // The middle rule has no destination list, so the release must take a null list between two
    // full rules and go on along next.
    r->dst = i == 1 ? nullptr : make_list({"d"});
    r->serv = make_list({"v"});
    r->next = cc;
    cc = r;
  }
  libera_ctrlconn(&cc);
  EXPECT_EQ(cc, nullptr);

  auto* fo = static_cast<failover_rule*>(rec_calloc(2, sizeof(failover_rule)));
  for (int i = 0; i < 2; i++) {
    fo[i].vpn_id = static_cast<vki32*>(rec_calloc(2, sizeof(vki32)));
    fo[i].nat_id = static_cast<vki32*>(rec_calloc(2, sizeof(vki32)));
    fo[i].r_filter_id = static_cast<vki32*>(rec_calloc(2, sizeof(vki32)));
  }
  // Flag 0 frees the three id arrays of each rule and nulls them, but keeps the rule array, which
  // the loop below still reads.
  libera_failover_rule(fo, 2, 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(fo[i].vpn_id, nullptr);
    EXPECT_EQ(fo[i].nat_id, nullptr);
    EXPECT_EQ(fo[i].r_filter_id, nullptr);
  }
  // Only one array is set again and the other pointers are still null from the previous call. Flag
  // 1 frees this array and then the rule array as well.
  fo[0].vpn_id = static_cast<vki32*>(rec_calloc(1, sizeof(vki32)));
  libera_failover_rule(fo, 2, 1);
}

TEST(LiberaAdmin, UsersAndRadiusGroup) {
  User_def* users = nullptr;
  for (int i = 0; i < 3; i++) {
    User_def* u = new_rec<User_def>();
    u->next = users;
    users = u;
  }
  libera_user(users);

  // The group is on the stack, so only its user array may be freed. User 0 has null groups and
  // user 1 has a string, which covers both cases.
  fw_radius_group g{};
  g.nUsers = 2;
  g.users = static_cast<fw_radius_user*>(rec_calloc(2, sizeof(fw_radius_user)));
  g.users[1].groups = rec_strdup("staff,admins");
  libera_radius_group(&g);
  EXPECT_EQ(g.users, nullptr);
}

TEST(LiberaOtherRecords, WebProxyNtlmHttpsRpcIdsBalancingSignaturesScanRoutes) {
  const size_t logo = 32;
  // The 32 logo bytes follow the structure in the same allocation. They go with the record and
  // must not be freed separately.
  auto* h = static_cast<http_reg*>(rec_calloc(1, sizeof(http_reg) + logo));
  int k = 0;
  h->ssl_ents = make_entities(&k);
  h->ssl_size = static_cast<vki16>(k);
  h->av_online.mime_types = make_list({"a/b"});
  h->av_download.extensions = make_list({"exe"});
  h->block_files.excluded_sites_ents = make_list({"x"});
  h->user_agent_list = make_list({"ua"});
  h->url_rewrite_old = make_list({"o"});
  h->url_rewrite_new = make_list({"n"});
  h->hdr_stripping_old = make_list({"o"});
  h->hdr_stripping_new = make_list({"n"});
  http_header_map* m = new_rec<http_header_map>();
  // The map announces two headers but only slot 0 is filled, so the release also meets a null
  // string inside the count.
  m->n_headers = 2;
  m->headers = static_cast<char**>(rec_calloc(2, sizeof(char*)));
  m->headers[0] = rec_strdup("X-Test");
  // With a single node, first and last are the same pointer. The release must walk from first and
  // not free last as well.
  h->header_maps.first = h->header_maps.last = m;
  h->s_login.cert_buf = make_buf(3);
  h->s_login.key_buf = make_buf(3);
  h->s_login.key_pass = rec_strdup("k");
  h->s_login.login_instructions = rec_strdup("i");
  h->s_login.logo_data = make_buf(3);
  h->cli_auth_logo_size = logo;
  libera_http_reg(&h);
  EXPECT_EQ(h, nullptr);

  ntlm_conf* nc = new_rec<ntlm_conf>();
  nc->ad_ip = rec_strdup("10.0.0.1");
  nc->ad_password = rec_strdup("pw");
  nc->ad_workgroup = rec_strdup("WG");
  libera_ntlm_conf(&nc);
  ntlm_status* ns = new_rec<ntlm_status>();
  ns->buffer = rec_strdup("failed");
  libera_ntlm_status(&ns);

  https_conf* hc = new_rec<https_conf>();
  hc->cert_buf = make_buf(5);
  hc->key_pass = rec_strdup("p");
  hc->error_key_buf = make_buf(5);
  hc->ssl_ca_certs_size = 2;
  // The second certificate keeps a null buffer, so the loop over ssl_ca_certs_size meets a filled
  // entry and an empty one.
  hc->ssl_ca_certs = static_cast<https_ca_cert*>(rec_calloc(2, sizeof(https_ca_cert)));
  hc->ssl_ca_certs[0].cert_buf = make_buf(9);
  hc->excluded_ssl_pat_ents = make_entities(&k);
  hc->excluded_ssl_pat_size = static_cast<vki16>(k);
  libera_https_conf(&hc);

  fwrpcmap_ctx* pm = new_rec<fwrpcmap_ctx>();
  pm->rules = new_rec<fwrpcmap_rule>();
  pm->rules->next = new_rec<fwrpcmap_rule>();
  libera_pmap(&pm);
  clfwdce_ctx* dce = new_rec<clfwdce_ctx>();
  dce->rules = new_rec<clfwdce_rule>();
  libera_dce_rpc_ctx(&dce);

  clfwbpf_ids_rule* ir = new_rec<clfwbpf_ids_rule>();
  ir->src_ents = make_list({"s"});
  ir->filters = static_cast<vku32*>(rec_calloc(2, sizeof(vku32)));
  ir->full_grps = static_cast<vku32*>(rec_calloc(2, sizeof(vku32)));
  libera_ids_rules(&ir);
  auto* flt = static_cast<clfwbpf_ids_filter*>(rec_calloc(2, sizeof(clfwbpf_ids_filter)));
  // Only the second filter has operations; the first one tests the null case within the same
  // array.
  flt[1].ops = static_cast<clfwbpf_ids_filter_op*>(rec_calloc(3, sizeof(clfwbpf_ids_filter_op)));
  int nf = 2;
  libera_ids_filters(&flt, &nf);

  freeBallink(static_cast<BalLink*>(rec_calloc(2, sizeof(BalLink))), 0);
  auto* gp = static_cast<group_policies*>(rec_calloc(2, sizeof(group_policies)));
  // The first policy has an empty link list and the second a chain of two, so each list must be
  // freed before the array that holds its head.
  gp[1].links.first = new_rec<links_weights>();
  gp[1].links.first->next = new_rec<links_weights>();
  int np = 2;
  libera_balpolicies(&gp, &np);

  fwsigmatch_var* vars = new_rec<fwsigmatch_var>();
  vars->name = rec_strdup("HOME_NET");
  vars->value = rec_strdup("any");
  // The second variable has neither name nor value, so the walk must accept null strings and still
  // free the node.
  vars->next = new_rec<fwsigmatch_var>();
  free_snort_conf_vars(&vars);
  EXPECT_EQ(vars, nullptr);

  pscan_par ps{};
  ps.protected_ents = make_list({"lan"});
  ps.excluded_ents = make_list({"dmz"});
  libera_pscan_par(&ps);

  clfwar_route* rt = new_rec<clfwar_route>();
  rt->src_ents = make_list({"s"});
  rt->dst_ents = make_list({"d"});
  rt->srv_ents = make_list({"v"});
  rt->next = new_rec<clfwar_route>();
  libera_clfwar_routes(&rt);
  EXPECT_EQ(rt, nullptr);
}

TEST(LiberaNull, EveryFunctionAcceptsNothing) {
  // A null array with a leftover count of 5 must not be indexed, and the count is still brought to
  // 0.
  Entity* e = nullptr;
  int n = 5;
  libera_entidade(&e, &n);
  EXPECT_EQ(n, 0);
  libera_entidade(nullptr, nullptr);
  libera_entity_parts(nullptr);
  libera_rule(nullptr, nullptr);
  libera_conv(nullptr, nullptr);
  libera_auth_global(nullptr);
  libera_auth_global_np(nullptr);
  acl_def* acl = nullptr;
  // Two kinds of nothing are tried: the address of a null head here, and a null address in the
  // next call.
  libera_acl2(&acl);
  libera_acl2(nullptr);
  libera_site_def(nullptr);
  libera_http_av_def(nullptr);
  libera_rule_ssl(nullptr, nullptr);
  libera_rule_security(nullptr, nullptr);
  libera_rule_security_item(nullptr);
  libera_app_rules(nullptr);
  libera_acesso(nullptr);
  libera_acesso_ip(nullptr);
  libera_smtp(nullptr);
  libera_pop3(nullptr);
  libera_imap(nullptr);
  libera_telnet(nullptr);
  libera_ftp(nullptr);
  libera_ftp_internal(nullptr);
  libera_ssl(nullptr);
  libera_ssl_applet(nullptr, 1);
  libera_http_cache_params(nullptr, 1);
  libera_msn_prof(nullptr);
  libera_msn_rule(nullptr);
  libera_msn_rules(nullptr);
  libera_msn_access(nullptr);
  libera_msn_accesses(nullptr);
  libera_msn_msgs(nullptr);
  libera_netrule(nullptr, nullptr);
  libera_ctrlconn(nullptr);
  // The count says 3 although there is no array, so the pointer has to be tested before the loop
  // uses the count.
  libera_failover_rule(nullptr, 3, 1);
  libera_user(nullptr);
  libera_radius_group(nullptr);
  libera_http_reg(nullptr);
  libera_ntlm_conf(nullptr);
  libera_ntlm_status(nullptr);
  libera_https_conf(nullptr);
  libera_pmap(nullptr);
  libera_dce_rpc_ctx(nullptr);
  libera_ids_rules(nullptr);
  libera_ids_filters(nullptr, nullptr);
  freeBallink(nullptr, 0);
  libera_balpolicies(nullptr, nullptr);
  free_snort_conf_vars(nullptr);
  libera_pscan_par(nullptr);
  libera_clfwar_routes(nullptr);
  free_cat_list(nullptr);
}

// Runs `fn` on a thread with a small stack: a release that recursed once per
// node would overflow it long before the end of a long list.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB is 262,144 bytes. For 100,000 nodes, recursion with frames of even 16 bytes would need
  // 1,600,000.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and receives the
  // std::function through its argument.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets the address of the caller's fn, not a copy. That holds because the join below
  // keeps this call, and so fn, alive until the thread ends.
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Builds a list of n nodes by pushing each at the front, in a loop. link names the member that
// chains the nodes, which lets one template serve types that use prox and types that use next.
// fill is a plain function pointer, so a lambda passed for it cannot capture.
template <typename T>
T* long_list(int n, T* T::*link, void (*fill)(T*) = nullptr) {
  T* head = nullptr;
  for (int i = 0; i < n; i++) {
    T* node = new_rec<T>();
    if (fill != nullptr) fill(node);
    node->*link = head;
    head = node;
  }
  return head;
}

constexpr int kLong = 100000;

TEST(LiberaLongLists, HundredThousandNodesWithoutDeepRecursion) {
  acesso_def* ac =
      long_list<acesso_def>(kLong, &acesso_def::prox, [](acesso_def* a) { a->src_ents = make_list({"x"}); });
  acesso_ip_def* ip =
      long_list<acesso_ip_def>(kLong, &acesso_ip_def::prox, [](acesso_ip_def* a) { a->src_ents = make_list({"y"}); });
  contexto_ftp* ftp = long_list<contexto_ftp>(kLong, &contexto_ftp::prox);
  acl_def* acl = long_list<acl_def>(kLong, &acl_def::prox);
  CtrlConnRule* cc = long_list<CtrlConnRule>(kLong, &CtrlConnRule::next);
  site_def* sites = long_list<site_def>(kLong, &site_def::prox);
  sitecat_cat* cats = long_list<sitecat_cat>(kLong, &sitecat_cat::prox);
  // The lists are built on the normal stack and only the releases run on the small one. Capturing
  // by reference lets the releases null the heads that are checked afterwards.
  on_small_stack([&] {
    libera_acesso(&ac);
    libera_acesso_ip(&ip);
    libera_ftp(&ftp);
    libera_acl2(&acl);
    libera_ctrlconn(&cc);
    libera_site_def(&sites);
    // free_cat_list takes the head by value, so cats is not nulled and has no check below.
    free_cat_list(cats);
  });
  EXPECT_EQ(ac, nullptr);
  EXPECT_EQ(ip, nullptr);
  EXPECT_EQ(ftp, nullptr);
  EXPECT_EQ(acl, nullptr);
  EXPECT_EQ(cc, nullptr);
  EXPECT_EQ(sites, nullptr);
}

}  // namespace
