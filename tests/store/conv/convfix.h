// Shared pieces of the NAT tests: rule arrays that own their entities as the
// rule reader makes them, the stored rules and parameters as their writers
// store them, and what the kernel stand-in holds of the NAT table.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernelstandin.h"
#include "records/core/conv_doc.h"
#include "records/engine/recdoc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/system/params.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/conv/clfwconv.h"
#include "store/params/clfwparam.h"
#include "store/rules/rulefixtures.h"

namespace convfix {

struct ConvSpec {
  int type = 1;
  std::vector<Entity> src, dst, services;
  Entity virt{};
  std::vector<int> pesos;
  std::vector<std::pair<const char*, const char*>> targets;  // (entity, link)
  int enabled = 1;
  int alg_bal = 0;
  vku32 persist_t = 0;
  const char* policy = "";
};

// A rule array as the reader hands it out (released with the engine).
struct ConvRules {
  Conv_rule_def* r = nullptr;
  int n = 0;
  explicit ConvRules(std::vector<ConvSpec> specs) {
    n = static_cast<int>(specs.size());
    r = static_cast<Conv_rule_def*>(rec_calloc(specs.size() + 1, sizeof(Conv_rule_def)));
    for (int i = 0; i < n; i++) {
      ConvSpec& s = specs[i];
      Conv_rule_def& x = r[i];
      x.tipo_conv = static_cast<unsigned char>(s.type);
      x.enabled = static_cast<unsigned char>(s.enabled);
      x.n_source_ents = static_cast<unsigned short>(s.src.size());
      x.source_ents = rulefix::own_list(s.src);
      x.n_dest_ents = static_cast<unsigned short>(s.dst.size());
      x.dest_ents = rulefix::own_list(s.dst);
      x.n_services = static_cast<unsigned short>(s.services.size());
      x.services = rulefix::own_list(s.services);
      x.ent_virtual = s.virt;
      for (size_t k = 0; k < s.pesos.size(); k++) x.pesos[k] = static_cast<unsigned char>(s.pesos[k]);
      x.alg_bal = static_cast<unsigned char>(s.alg_bal);
      x.persist_t = s.persist_t;
      std::snprintf(x.policy, sizeof x.policy, "%s", s.policy);
      x.n_bal_virts = static_cast<int>(s.targets.size());
      if (!s.targets.empty()) {
        x.bal_virts = static_cast<Conv_bal_virt*>(rec_calloc(s.targets.size(), sizeof(Conv_bal_virt)));
        for (size_t k = 0; k < s.targets.size(); k++) {
          std::snprintf(x.bal_virts[k].ent, sizeof x.bal_virts[k].ent, "%s", s.targets[k].first);
          std::snprintf(x.bal_virts[k].link, sizeof x.bal_virts[k].link, "%s", s.targets[k].second);
        }
      }
    }
  }
  ~ConvRules() { rec_release(&kConvDoc, r, n); }
  ConvRules(const ConvRules&) = delete;
  ConvRules& operator=(const ConvRules&) = delete;
};

// The rules file as the writer stores it, without the writer.
inline void store_rules(const ConvRules& rules) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_conv(&text, &len, rules.r, rules.n), 0);
  const int rc =
      vk_save_file(vk_root_path(FW_CONV_FILE).c_str(), text, static_cast<size_t>(len), 0640, nullptr, nullptr);
  RecDoc::_xmlFree(text);
  ASSERT_EQ(rc, 0);
}

// The parameters file with address translation on or off, without telling anyone.
inline void store_params(bool nat_on) {
  parametro_reg p{};
  fw_par_defaults(&p);
  p.conversor_ativo = nat_on ? 1 : 0;
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_parametros(&text, &len, &p, 0, 0), 0);
  const int rc = save_gz_file(vk_root_path(FW_PARAM_FILE).c_str(),
                              vk_root_path("/vekmar/config/firewall/parametros.temp").c_str(), 0640, text, len);
  std::free(text);
  ASSERT_EQ(rc, 0);
}

inline Entity iface_ent(const char* name, const char* device) {
  Entity e = rulefix::typed(name, ENT_INTERFACE);
  std::snprintf(e.u.interf.device, sizeof e.u.interf.device, "%s", device);
  return e;
}

// The NAT entries the kernel holds, in order.
inline std::vector<regra_conv> nat_entries(const KernelStandIn& k) {
  std::vector<regra_conv> v;
  for (const KernelEntry& e : k.table(5)) {
    regra_conv r{};
    std::memcpy(&r, e.data.data(), FW_CONV_SENT_BYTES);
    v.push_back(r);
  }
  return v;
}

inline vku32 ip(const char* text) { return inet_addr(text); }

}  // namespace convfix
