// The client-security rule matcher: which of a profile's ordered rules
// applies to what a workstation client reported about itself, at the
// current local weekday and hour.
#pragma once

#include "personad/fwpersonad_udp.h"
#include "records/profiles/profile_rules.h"

// A client item the rule names but the client does not report counts as
// this state.
constexpr vku32 FWP_SEC_STATE_UNREPORTED = 20;

// The index of the first rule that applies, -1 when none applies, -2 for no
// rules, no information, or a local time that cannot be read.  `week` is the
// profile's 21-byte hour grid, or null; a rule whose own grid is on in every
// hour follows it.  Reads the clock of vkclock.h.
int cli_security_apply_rules(const security_rule* rules, int n_rules, const fwpersonad_sec_info* info,
                             const vku8* week);
