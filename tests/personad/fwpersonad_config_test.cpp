// fwpersonad's configuration load and reloads, in process, over files
// written under a test root the way their writers store them: the
// parameters' timeouts and keep-alive interval, the authenticator hosts of
// the global settings, the profiles with their trimmed rules, the address
// rules, and a reload pass that gives open sessions their new profiles and
// tells fwverifyd's stand-in to forget its cached answers.
#include "personad/fwpersonad_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "configfix.h"
#include "modules/http/clfwhttp.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_signals.h"
#include "records/core/auth_global_doc.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "records/profiles/acl_doc.h"
#include "records/system/params.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "store/params/clfwparam.h"
#include "store/profiles/clfwverify_acl.h"
#include "store/rules/clfwpseudo.h"
#include "store/rules/rulefixtures.h"
#include "verifyd/verifydstandin.h"

namespace {

using configfix::agent;
using configfix::Prof;
using configfix::save_auth_global;
using configfix::save_params;
using configfix::save_profiles;
using configfix::store_gz;

using configfix::save_rules;

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
    ASSERT_EQ(fwpersonad_init_locks(&locks), 0);
    conf = std::make_unique<FwpConfig>();
    conf->locks = &locks;
  }
  void TearDown() override {
    conf.reset();
    fwpersonad_destroy_locks(&locks);
  }

  TestRoot root;
  FwpLocks locks;
  std::unique_ptr<FwpConfig> conf;
};

TEST_F(Config, ParametersGiveTheProfileTimeoutAndKeepAliveInterval) {
  struct Case {
    vku32 tcp, udp;
    vku32 tout;
    vku16 ping;
  } cases[] = {
      {3600, 180, 3600, 720},  // the interval of the next reply
      {180, 3600, 3600, 720},  // the larger of the two
      {300, 300, 300, 60},     // at most 300: one minute
      {301, 10, 301, 60},      // 301 / 5
      {70000, 1, 70000, 892},  // only the low 16 bits count: 4464 / 5
  };
  for (const Case& k : cases) {
    save_params(k.tcp, k.udp);
    prof_reler_parametros(conf.get());
    EXPECT_EQ(conf->req.perfis_tout, k.tout) << k.tcp << "/" << k.udp;
    EXPECT_EQ(conf->ping_tout.load(), k.ping) << k.tcp << "/" << k.udp;
  }
  root.write(FW_PARAM_FILE, "not a container of a document");
  prof_reler_parametros(conf.get());
  EXPECT_EQ(conf->req.perfis_tout, 900u);
  EXPECT_EQ(conf->ping_tout.load(), 180);
  root.write(kHttpParFile, "not a settings document");
  prof_reler_site_login(conf.get());
  EXPECT_EQ(conf->req.site_login_tout, 14400u);
}

// Site-login sessions last what the web proxy's settings say, as saved by
// their writer; settings that cannot be read give four hours.
TEST_F(Config, SiteLoginSessionsTakeTheWebProxyTimeout) {
  auto* reg = static_cast<http_reg*>(std::calloc(1, sizeof(http_reg)));
  reg->s_login.timeout = 600;
  ASSERT_EQ(fw_grava_par_http_ex(reg, 0, 0), 0);
  libera_http_reg(&reg);
  fwpersonad_sessao s{};
  s.req_type = APROF_REQ_SITE_LOGIN;
  struct Case {
    const char* settings;  // nullptr: as saved above
    vku32 tout;
  } cases[] = {{nullptr, 600}, {"<data><HTTP>", 14400}, {"", 14400}};
  for (const Case& k : cases) {
    if (k.settings != nullptr) root.write(kHttpParFile, k.settings);
    prof_reler_site_login(conf.get());
    EXPECT_EQ(fwpersonad_get_sessao_timeout(conf->req, &s), k.tout) << (k.settings ? k.settings : "saved");
  }
}

TEST_F(Config, GlobalSettingsBuildTheAuthenticatorHosts) {
  rulefix::save_table({agent("relay1", "10.0.0.1", "s1"), agent("relay2", "10.0.0.2", "s2")});
  save_auth_global(std::string(FWP_LOCAL_USER_BASE) + '\0' + "relay1" + '\0' + "relay2", "everyone", 0,
                   std::string("ca1") + '\0' + "ca2");
  prof_reler_auth_global(conf.get());
  ASSERT_EQ(conf->auths.hosts.size(), 2u);  // the local user base names no host
  EXPECT_STREQ(conf->auths.hosts[0].name, "relay1");
  EXPECT_EQ(conf->auths.hosts[0].ip[0], inet_addr("10.0.0.1"));
  EXPECT_EQ(conf->auths.hosts[0].ip[1], 0u);
  EXPECT_STREQ(conf->auths.hosts[1].password, "s2");
  EXPECT_EQ(conf->n_cas.load(), 2);
  EXPECT_EQ(conf->acesso_ip_enabled.load(), 1);
  EXPECT_EQ(conf->fwpersonad_usa_ids.load(), 1);
  EXPECT_STREQ(conf->req.acl_default, "everyone");
  char def[64];
  conf->acl_default.get(def);
  EXPECT_STREQ(def, "everyone");

  // A name whose entity is gone empties the table; the switch follows bit 2.
  save_auth_global(std::string("relay1") + '\0' + "gone", "everyone", AUTH_GLOBAL_FLAG_2);
  prof_reler_auth_global(conf.get());
  EXPECT_TRUE(conf->auths.hosts.empty());
  EXPECT_EQ(conf->fwpersonad_usa_ids.load(), 0);
  EXPECT_EQ(conf->n_cas.load(), 0);

  // Unreadable settings: reset, but the request types keep their default.
  root.write(kAuthGlobalFile, "junk");
  prof_reler_auth_global(conf.get());
  EXPECT_EQ(conf->acesso_ip_enabled.load(), 0);
  conf->acl_default.get(def);
  EXPECT_STREQ(def, "");
  EXPECT_STREQ(conf->req.acl_default, "everyone");
}

// A pass without the global settings (the local-socket thread's) leaves
// their flag for the main loop's pass, which reloads them and the
// captive-portal and single-sign-on parts.
TEST_F(Config, GlobalSettingsWaitForThePassThatMayReloadThem) {
  rulefix::save_table({agent("relay1", "10.0.0.1", "s")});
  save_auth_global("relay1", "first", 0);
  FwpSignalFlags& f = fwpersonad_flags();
  f.sinal_auth_global = 1;
  f.sinais = 1;
  fwpersonad_verifica_sinais(conf.get(), FwpSessTable{}, 0);
  EXPECT_EQ(f.sinal_auth_global.load(), 1);
  EXPECT_STREQ(conf->req.acl_default, "");
  conf->req.wlp_tout = 1;  // the reload resets it from the (absent) settings
  fwpersonad_verifica_sinais(conf.get(), FwpSessTable{}, 1);
  EXPECT_EQ(f.sinal_auth_global.load(), 0);
  EXPECT_STREQ(conf->req.acl_default, "first");
  EXPECT_EQ(conf->auths.hosts.size(), 1u);
  EXPECT_EQ(conf->req.wlp_tout, 0);
}

// The profiles keep their names and serials and lose the rules the daemon
// never reads; profiles that cannot be read leave none.
TEST_F(Config, ProfileReloadKeepsWhatTheDaemonReads) {
  rulefix::save_table({rulefix::host("h", "10.0.0.1")});
  save_profiles({{"P1", 11, 3}, {"P2", 12}});
  prof_reler_acl(conf.get());
  ASSERT_NE(conf->acls, nullptr);
  EXPECT_EQ(conf->acls->n_rules, 0);
  EXPECT_EQ(conf->acls->rules, nullptr);
  EXPECT_EQ(fwpersonad_get_prof_serial(conf.get(), "P2"), 12u);
  EXPECT_EQ(fwpersonad_get_prof_serial(conf.get(), "P"), 0u);
  EXPECT_EQ(conf->ent_size, 1);

  root.write(kAclFile, "junk");
  prof_reler_acl(conf.get());
  EXPECT_EQ(conf->acls, nullptr);
  EXPECT_EQ(fwpersonad_get_prof_serial(conf.get(), "P2"), 0u);
}

TEST_F(Config, AddressRulesAreExpandedWithTheLoadedEntities) {
  rulefix::save_table({rulefix::host("h", "10.0.0.1"), rulefix::group("g", {"h"})});
  save_profiles({{"P1", 11}});
  // One enabled rule from group g (expanded to its host), one disabled.
  acesso_ip_def* rules = nullptr;
  for (int enabled : {0, 1}) {
    auto* r = static_cast<acesso_ip_def*>(rec_calloc(1, sizeof(acesso_ip_def)));
    r->src_ents = static_cast<char*>(rec_calloc(4, 1));
    r->src_ents[0] = 'g';
    r->enabled = static_cast<vku8>(enabled);
    std::snprintf(r->acl, sizeof r->acl, "%s", enabled ? "P1" : "OFF");
    r->prox = rules;
    rules = r;
  }
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acesso_ip(&text, &len, rules), 0);
  libera_acesso_ip(&rules);
  root.write(kAcessoIpFile, std::string(text, static_cast<size_t>(len)));
  RecDoc::_xmlFree(text);

  prof_reler_acl(conf.get());
  prof_reler_acesso_ip(conf.get());
  ASSERT_NE(conf->acesso_ip_exp, nullptr);
  ASSERT_EQ(conf->acesso_ip_exp->n_src_ents, 1);
  EXPECT_STREQ(conf->acesso_ip_exp->src_ents[0].name, "h");
  EXPECT_STREQ(conf->acesso_ip_exp->acl, "P1");
  EXPECT_EQ(conf->acesso_ip_exp->prox, nullptr);

  root.write(kAcessoIpFile, "");
  prof_reler_acesso_ip(conf.get());
  EXPECT_EQ(conf->acesso_ip_exp, nullptr);
}

// A reload pass as SIGHUP and signal 29 order it: the profiles and access
// rules are read again, fwverifyd is told to forget its cached answers for
// 127.0.0.1, and every open session gets its new profile and serial; a
// smart-card user matched by no pseudo-group gets the global default.
TEST_F(Config, ReloadPassReassociatesOpenSessions) {
  VerifydStandIn verifyd;
  ASSERT_EQ(verifyd.start(root.path()), 0);
  rulefix::save_table({agent("relay1", "10.0.0.1", "s")});
  save_profiles({{"P1", 11}, {"P2", 12}, {"DEF", 30}});
  save_rules({{"alice", 1, "corp", "P1"}, {"sales", 0, "corp", "P2"}});
  save_auth_global("relay1", "DEF", 0);
  save_params(3600, 180);
  fwpersonad_load_config(conf.get(), nullptr);

  FwpSessTable sess;
  ASSERT_EQ(fwpersonad_init_sessoes(&sess, FWPERSONAD_TABLE_SIZE), 0);
  auto add = [&](const char* ip, const char* nome, const char* groups, bool card) {
    fwpersonad_request_sessao rq{};
    rq.ip_src = inet_addr(ip);
    rq.nome = nome;
    ASSERT_EQ(fwpersonad_request_session(&sess, &rq), 0);
    fwpersonad_sessao* s = rq.sessao;
    std::snprintf(s->nome, sizeof s->nome, "%s", nome);
    std::snprintf(s->domain, sizeof s->domain, "%s", card ? "some-ca" : "corp");
    s->smart_card = card ? 1 : 0;
    s->case_sensitive = 1;
    s->req_type = APROF_REQ_NORMAL;
    if (!card) std::memcpy(s->u.groups, groups, std::strlen(groups) + 1);  // the slot is zeroed: the list ends
  };
  add("10.1.0.1", "alice", "", false);
  add("10.1.0.2", "bob", "sales\0", false);
  add("10.1.0.3", "carl", "", true);
  prof_reassociate_acl(conf.get(), sess);
  auto profile_of = [&](const char* ip) {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    EXPECT_EQ(fwpersonad_procura_sessao_ip(&sess, &s, &e, inet_addr(ip)), 0);
    return std::make_pair(std::string(s->perfil), s->prof_serial);
  };
  EXPECT_EQ(profile_of("10.1.0.1"), std::make_pair(std::string("P1"), 11u));
  EXPECT_EQ(profile_of("10.1.0.2"), std::make_pair(std::string("P2"), 12u));
  EXPECT_EQ(profile_of("10.1.0.3"), std::make_pair(std::string("DEF"), 30u));

  // New profiles and rules, then the flags of SIGHUP and signal 29.
  save_profiles({{"P1", 21}, {"NEW", 40}, {"DEF", 30}});
  save_rules({{"alice", 1, "corp", "NEW"}});
  FwpSignalFlags& f = fwpersonad_flags();
  f.sinal_acl = 1;
  f.sinal_acesso = 1;
  f.sinal_reassociate = 1;
  f.sinais = 1;
  fwpersonad_verifica_sinais(conf.get(), sess, 1);
  EXPECT_EQ(f.sinal_acl.load() | f.sinal_acesso.load() | f.sinal_reassociate.load() | f.sinais.load(), 0);
  EXPECT_EQ(profile_of("10.1.0.1"), std::make_pair(std::string("NEW"), 40u));
  // bob's rule is gone: the default of his request type, the global one.
  EXPECT_EQ(profile_of("10.1.0.2"), std::make_pair(std::string("DEF"), 30u));

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (verifyd.requests().size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<proxy_auth_com> got = verifyd.requests();
  ASSERT_EQ(got.size(), 2u);  // one per reload that asks for it
  for (const proxy_auth_com& r : got) {
    EXPECT_EQ(r.op, FWVERIFY_OP_EXPIRE);
    EXPECT_STREQ(r.u.req.ip_src, "127.0.0.1");
    EXPECT_STREQ(r.u.req.nome, "");
  }
  while (sess.n_sess > 0) fwpersonad_remove_sessao(&sess, &sess.entries[0], &sess.entries[0].sessao[0]);
  verifyd.stop();
}

// Logins look profiles up while reload passes replace the profiles and the
// access rules: each lookup sees the configuration before or after a
// reload, never a profile name without its serial.
TEST_F(Config, LookupsDuringReloadsSeeWholeTables) {
  rulefix::save_table({rulefix::host("h", "10.0.0.1")});
  save_profiles({{"P1", 11}, {"P2", 22}});
  save_rules({{"alice", 1, "corp", "P1"}});
  fwpersonad_load_config(conf.get(), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, lookups{0};
  std::thread login([&] {
    fwpersonad_sessao s{};
    std::strcpy(s.nome, "alice");
    std::strcpy(s.domain, "corp");
    s.case_sensitive = 1;
    s.req_type = APROF_REQ_NORMAL;
    while (!stop.load()) {
      fwpersonad_pesquisa_perfil_usuario(conf.get(), &s, inet_addr("10.0.0.1"));
      const std::string p = s.perfil;
      if (!((p == "P1" && s.prof_serial == 11) || (p == "P2" && s.prof_serial == 22))) ++torn;
      ++lookups;
    }
  });
  FwpSignalFlags& f = fwpersonad_flags();
  for (int i = 0; i < 20; ++i) {
    save_rules({{"alice", 1, "corp", i % 2 == 0 ? "P2" : "P1"}});
    save_profiles({{"P1", 11}, {"P2", 22}});
    f.sinal_acl = 1;
    f.sinal_acesso = 1;
    f.sinais = 1;
    fwpersonad_verifica_sinais(conf.get(), FwpSessTable{}, 1);
  }
  stop = true;
  login.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
