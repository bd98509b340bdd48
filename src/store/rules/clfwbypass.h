// Bypass rules of the captive-portal and single-sign-on clients: one rule
// per server address, added and removed by address.
#pragma once

#include "runtime/types/vktypes.h"

constexpr int kBypassTable = 57;

// Includes a rule for `ip` (as the kernel compares it), `port` and
// `protocol` in table 57: the request's result.
int clfwbypass_add_rule(vku32 ip, vku16 port, vku16 protocol);
// Removes every bypass rule of `ip`: the request's result.
int clfwbypass_rm_rule(vku32 ip);
