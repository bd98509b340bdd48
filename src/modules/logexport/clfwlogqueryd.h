// What fwlogqueryd, the log query and export daemon, needs of the
// configuration: the rules by which it exports logs and events on a
// schedule, and a cached lookup from the serial numbers in log records to
// what the administrator sees (a filter rule's position, or an access
// profile's name and a rule's position inside it).
#pragma once

#include "records/core/rule.h"
#include "records/profiles/acl.h"
#include "records/system/log_rules.h"

constexpr const char* kLogExpRulesFile = "/vekmar/config/firewall/log_eve_exp_rules.tab";
constexpr const char* kLogExpRulesTemp = "/vekmar/config/firewall/log_eve_exp_rules.tmp";

// The stored export rules as a new list (libera_log_eve_exp_rule).  No
// store: no list and 0; load_gz_file's other codes; 1 the document does not
// unpack.  No list on failure.
int log_eve_exp_load_rules(log_eve_exp_rule** rules);

// Saves the list (mode 0600; an empty list removes the store), records the
// change under `lockNum` and sends SIGHUP to fwlogqueryd.  0; the packer's
// code or save_gz_file's code (nothing recorded, the old store kept); 2 the
// change log refused.
int log_eve_exp_save_rules(const log_eve_exp_rule* rules, int lockNum);

// Rereads the filter rules and the access profiles into the caller's
// cache (`rules`, `count`, `profiles`), releasing what it held and
// forgetting the lookups made over it.  0; -1 the rules cannot be read
// (the cache kept); -2 the profiles cannot be read (the cache kept).
int log_le_serial_conf(Rule** rules, int* count, acl_def** profiles);

// Looks up a log record's serials in the cache: with `prof_serial` not 0,
// the profile's name (`ACL_NAME_SIZE` bytes) and the 1-based position of
// the first of its rules with `rule_serial`; with 0, the position among
// the filter rules.  Unknown: an empty name and 0.
void log_get_rules(vku32 prof_serial, vku32 rule_serial, char* prof_name, int* rule_num, const Rule* rules, int count,
                   acl_def* profiles);
