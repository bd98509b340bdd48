// The access-profile file (acl-610.tab) and the profiles' kernel load: the
// sorted profile numbers, each profile's filter rules and its
// application-filter rules.
#pragma once

#include "records/core/entity.h"
#include "records/core/rule.h"
#include "records/profiles/acl.h"

constexpr const char* kAclFile = "/vekmar/config/firewall/acl-610.tab";
constexpr const char* kAclTemp = "/vekmar/config/firewall/acl.tmp";

// Kernel tables: application-filter rules of the profiles (emptied by the
// load) and of the module itself under profile number 0.
constexpr int kAclAppFilterTable = 40;
constexpr int kAppFilterRuleTable = 39;

// Saves the profiles with the list's last serial (gzip container, 0640,
// root:daemon), exports them to the remote-access VPN server configuration,
// loads them into the kernel, records the change under `lockNum` and, with
// `avisa` set, signals their readers.  Once the file is replaced the change
// is always recorded and the readers signalled, whatever failed after the
// write, so readers never keep profiles the file no longer holds.  Without
// the kernel device the kernel loads are skipped (a machine without the
// module still keeps its profiles).
// 0; 1 packing or writing failed (nothing else done); 3 the
// application-filter load failed; 4 the profile load failed; 2 the change
// could not be recorded; otherwise the export's non-zero result.
int fw_grava_acl_ex(acl_def* head, int lockNum, vku32 last_serial, int avisa);

// Reads the profiles into a new list released with libera_acl.  A missing
// file gives no list and 0; other load errors as load_gz_file gives them;
// -11 when the document does not parse.
int fw_recebe_acl(acl_def** head, vku32* last_serial);

// Releases a list read by fw_recebe_acl and sets the head to null.
void libera_acl(acl_def** head);

// Sends the sorted profile numbers to the kernel (table 53), then every
// enabled filter rule of every profile under the profile's number, group
// destinations expanded in the caller's list first.  0; -3 no entity table;
// -2 no memory; -1 profile numbers refused; or the first failing rule's
// result (the rules sent before it stay).
int clfwverify_envia_acl_kernel(acl_def* head);

// Empties kernel table 40 and adds each profile's application-filter rules
// under its number.  0; -1 the table could not be emptied; -10 no entity
// table; or the first failing send's result.
int fw_envia_acl_app_filter(const acl_def* head);

// Replaces the group (type 2) destinations of each rule by deep copies of
// their members, one level, looked up in the sorted entity table.  0; -1 no
// memory; -5 a member is not in the table (that rule is left as it was).
int fw_expande_conjuntos_acl(Rule* rules, int count, const Entity* table, int n_table);

// 1 when any stored profile references the entity (a site's pipe, quota,
// category or pattern list, the blocked-file settings, a filter or SOCKS
// rule's pipe, counter, destinations or services), else 0 (also when the
// profiles cannot be read).
int fw_check_acl_ents(const Entity* e);
