// The link-failover rules: a plain XML document that the link monitor
// fwuplinkd reads after each change.
#pragma once

#include "records/filters/advroute.h"

constexpr const char* kFailoverRulesFile = "/vekmar/config/firewall/failover_rules.xml";

enum {
  CLFWFAILOVER_OK = 0,
  CLFWFAILOVER_PACK = 1,
  CLFWFAILOVER_UNPACK = 2,
  CLFWFAILOVER_CREATE = 3,
  CLFWFAILOVER_WRITE = 4,
  CLFWFAILOVER_READ = 5,
  CLFWFAILOVER_MEMORY = 6,
  CLFWFAILOVER_CHANGELOG = 7,
};

// Saves `count` rules (a new file replaces the old one whole, so a write
// that fails is CLFWFAILOVER_CREATE; CLFWFAILOVER_WRITE is not given), records the
// change under `lockNum` and tells fwuplinkd.  0 or a CLFWFAILOVER_ code;
// after a refused change log the rules stay saved and nobody is told.
int clfwfailover_rules_save_conf(const failover_rule* rules, int count, int lockNum);
// A new array (released with libera_failover_rule(rules, count, 1)) and its
// count; none and 0 for a missing or empty file, and on any failure.
int clfwfailover_rules_load_conf(failover_rule** rules, int* count);
// SIGUSR2 to fwuplinkd through its pid file.
void notify_conf_change();
