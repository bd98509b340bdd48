#include "store/rules/clfwbypass.h"

#include "store/kernel/fwbypassrules.h"
#include "store/kernel/fwclcarg.h"

int clfwbypass_add_rule(vku32 ip, vku16 port, vku16 protocol) {
  fw_bypass_rule rule{};
  rule.ip_src = ip;
  rule.port = port;
  rule.protocol = protocol;
  // The module reads the record during the request, so it may live here.
  const fw_bypass_rule* p = &rule;
  return fw_inclui_tabela(&p, sizeof p, kBypassTable);
}

int clfwbypass_rm_rule(vku32 ip) { return fw_remove_tabela_ip(kBypassTable, 0, ip); }
