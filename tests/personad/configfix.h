// Configuration files of fwpersonad written under a test root the way their
// writers store them: the parameters, the access profiles, the global
// authentication settings, and authenticator-agent entities.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "personad/clfwaccess.h"
#include "records/core/auth_global_doc.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "records/profiles/acl_doc.h"
#include "records/system/params.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "store/params/clfwparam.h"
#include "store/profiles/clfwverify_acesso.h"
#include "store/profiles/clfwverify_acl.h"
#include "store/rules/rulefixtures.h"

namespace configfix {

// Resolves the path under the test root and saves through a sibling ".tmp" name with mode 0640. A
// failed ASSERT only returns from this helper, so the caller runs on; a test that must stop has to
// check for the fatal failure itself. Unlike store_plain, it creates no directories of its own.
inline void store_gz(const char* sys_path, const char* text, int len) {
  const std::string path = vk_root_path(sys_path);
  ASSERT_EQ(save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, text, len), 0);
}

// Starts from the defaults, so the two max_timestamp values are the only parameters a test
// changes.
inline void save_params(vku32 tcp, vku32 udp) {
  parametro_reg p;
  fw_par_defaults(&p);
  p.max_timestamp_tcp = tcp;
  p.max_timestamp_udp = udp;
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_parametros(&text, &len, &p, 391, 0), 0);
  store_gz(FW_PARAM_FILE, text, len);
  // This buffer is released with free, while the profile, authentication and rule writers below
  // release theirs with RecDoc::_xmlFree; keep each release with its packer.
  std::free(text);
}

// The two rule members are only counts: save_profiles makes up the rules themselves. The defaults
// let a test give just a name and a serial.
struct Prof {
  const char* nome;
  vku32 serial;
  int n_rules = 0;
  vku32 sec_flags = 0;  // client-security checks (SECURITY_PROF_*)
  int n_sec_rules = 0;  // each accepts every client, at every hour
};

// Builds the profiles as a linked list in the order given, packs it and stores it compressed. An
// empty vector passes a null head to the packer.
inline void save_profiles(const std::vector<Prof>& profs) {
  acl_def* head = nullptr;
  // Holds the address of the link to fill next, first head and then the last node's prox, so order
  // is kept without a special case for the first node.
  acl_def** tail = &head;
  for (const Prof& p : profs) {
    auto* a = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    std::snprintf(a->nome, sizeof a->nome, "%s", p.nome);
    a->prof_serial = p.serial;
    if (p.n_rules > 0) {
      // The count is narrowed to vku16 while the array is sized from the int, so keep n_rules
      // within that type's range.
      a->n_rules = static_cast<vku16>(p.n_rules);
      a->rules = static_cast<Rule*>(rec_calloc(static_cast<size_t>(p.n_rules), sizeof(Rule)));
      // Serials restart at 1 in each profile: n_rules = 3 gives 1, 2, 3.
      for (int i = 0; i < p.n_rules; ++i) a->rules[i].serial_num = static_cast<vku32>(i + 1);
    }
    a->security.flags = p.sec_flags;
    if (p.n_sec_rules > 0) {
      a->security.n_rules = static_cast<vku16>(p.n_sec_rules);
      a->security.rules =
          static_cast<security_rule*>(rec_calloc(static_cast<size_t>(p.n_sec_rules), sizeof(security_rule)));
      for (int i = 0; i < p.n_sec_rules; ++i) {
        a->security.rules[i].enabled = 1;
        a->security.rules[i].accept = 1;
        // The allocation is zeroed, so the week table has to be filled for the rule to cover every
        // hour.
        std::memset(a->security.rules[i].week, 1, sizeof a->security.rules[i].week);
      }
    }
    *tail = a;
    tail = &a->prox;
  }
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acl(&text, &len, head, 100), 0);
  store_gz(kAclFile, text, len);
  RecDoc::_xmlFree(text);
  libera_acl(&head);
}

// Several names in auths or cas need a std::string with embedded NULs, since a plain literal
// converts only up to its first one.
inline void save_auth_global(const std::string& auths, const char* acl_default, vku8 flags,
                             const std::string& cas = "") {
  auth_global ag{};
  ag.flags = flags;
  ag.acesso_ip = 1;
  std::snprintf(ag.acl_default, sizeof ag.acl_default, "%s", acl_default);
  // The added NUL ends the last name and the string's own terminator forms the empty name after
  // it: "x" is laid out as x, NUL, NUL. Both strings must outlive the packing, because ag only
  // points into them.
  std::string a = auths + '\0', c = cas + '\0';
  ag.auth_enabled = 1;
  ag.auth_list = a.data();
  ag.ca_enabled = cas.empty() ? 0 : 1;
  ag.ca_list = cas.empty() ? nullptr : c.data();
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_auth_global(&text, &len, &ag), 0);
  store_gz(kAuthGlobalFile, text, len);
  RecDoc::_xmlFree(text);
}

// Returns the entity without writing a file; only the first address slot is filled.
inline Entity agent(const char* name, const char* ip, const char* password) {
  Entity e = rulefix::typed(name, ENT_AUTH);
  std::snprintf(e.u.auth.ip_auth[0], sizeof e.u.auth.ip_auth[0], "%s", ip);
  std::snprintf(e.u.auth.password, sizeof e.u.auth.password, "%s", password);
  return e;
}

// A plain file at `sys_path` under the root, with its directories.
inline void store_plain(const char* sys_path, const std::string& text) {
  const std::string path = vk_root_path(sys_path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// (user or group, tipo, authenticator, profile) rules.
inline void save_rules(const std::vector<std::tuple<const char*, int, const char*, const char*>>& rules) {
  acesso_def* head = nullptr;
  acesso_def** tail = &head;
  for (const auto& [nome, tipo, auth, acl] : rules) {
    auto* a = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
    a->tipo = static_cast<vki8>(tipo);
    a->enabled = 1;
    std::snprintf(a->nome, sizeof a->nome, "%s", nome);
    std::snprintf(a->auth, sizeof a->auth, "%s", auth);
    std::snprintf(a->acl, sizeof a->acl, "%s", acl);
    *tail = a;
    tail = &a->prox;
  }
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acesso(&text, &len, head), 0);
  store_plain(kAcessoFile, std::string(text, static_cast<size_t>(len)));
  RecDoc::_xmlFree(text);
  auto* owner = new clfwaccess_ctx{};
  // Must follow the packing, which still reads the list; head is not to be used afterwards.
  clfwaccess_load(owner, head, nullptr, 0);  // takes the list over, to release it
  clfwaccess_destroy(&owner);
}

// Address rules: (source entity, profile) each, enabled, in order.
inline void save_address_rules(const std::vector<std::pair<const char*, const char*>>& rules) {
  acesso_ip_def* head = nullptr;
  acesso_ip_def** tail = &head;
  for (const auto& [src, acl] : rules) {
    auto* r = static_cast<acesso_ip_def*>(rec_calloc(1, sizeof(acesso_ip_def)));
    // For "net1" this reserves 6 zeroed bytes: the copy below fills 4, and the other two end the
    // name and the list.
    r->src_ents = static_cast<char*>(rec_calloc(std::strlen(src) + 2, 1));  // one name, then the empty one
    std::memcpy(r->src_ents, src, std::strlen(src));
    r->enabled = 1;
    std::snprintf(r->acl, sizeof r->acl, "%s", acl);
    *tail = r;
    tail = &r->prox;
  }
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acesso_ip(&text, &len, head), 0);
  libera_acesso_ip(&head);
  store_plain(kAcessoIpFile, std::string(text, static_cast<size_t>(len)));
  RecDoc::_xmlFree(text);
}

}  // namespace configfix
