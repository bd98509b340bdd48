// Filter rules as the kernel takes them.  A rule names entities (sources,
// destinations, services, a pipe, a counter); the kernel wants merged address
// ranges in host order, port ranges per protocol and numbers.  Each enabled
// rule goes to the table of its kind and protocol at position 0, the rules
// from last to first, so the table reads in the rules' order.
#pragma once

#include "records/core/rule.h"
#include "store/kernel/fwcarga.h"

enum RuleType { RT_GENERAL_RULE = 0, RT_PROFILE_RULE = 1, RT_PIPE_RULE = 2, RT_MAX = 3 };

// The kernel table of a rule type, protocol number (0 to 3) and family, or
// -1 (profile rules have no IPv6 tables).
int fw_rule_table(int type, int protocol, bool ipv6);

// Expands the groups (types 2 and 22) of every rule's sources and
// destinations in place, into deep copies of their members found in the
// entity table, then sends every enabled rule, IPv4 and IPv6.  0, or 1 when
// the entity table cannot be read, a list cannot be expanded or a rule
// fails (rules sent before it stay in the kernel).
int fw_expande_conjuntos(Rule* rules, int count, int type);

// Replaces every group (types 2 and 22) of the list by deep copies of its
// members found in the entity table (members not found are left out), the
// other entities kept in place; the old list is released and an empty result
// has no array.  0; 1 no memory; 2 the list would hold more than `max_n`
// entities.  On failure the list is as it was.
int fw_expand_group_list(const Entity* table, int count, Entity** list, int* n, int max_n);

// One rule's IPv4 form, numbered with `number`'s low 16 bits and sent with
// `prof_serial`.  0 (also when a side has nothing to match and nothing is
// sent); 1 an address side cannot be built; otherwise the first kernel
// failure.  Profile rules need no sources.
int fw_expand_rule4(const Entity* table, int count, const Rule* rule, vku32 number, int type, vku32 prof_serial);
// The IPv6 form (nothing for profile rules).
int fw_expand_rule6(const Entity* table, int count, const Rule* rule, vku32 number, int type);

// The merged host-order ranges of an entity list into a new array (data
// released with free).  0, or 1 (out empty) when an entity cannot be turned
// into ranges: a bad address text, a missing geo file, or more than 65535
// ranges after merging.
int make_range_array4(const Entity* ents, int n, fwsubnet_array4* out);
int make_range_array6(const Entity* ents, int n, fwsubnet_array6* out);

// Ranges read in network order into host order, sorted by begin and merged
// (overlapping, nested or adjacent ranges become one); a range whose begin
// lies above its end matches nothing and is dropped.  In place.
void optimize_range_array4(fwsubnet_array4* a);
void optimize_range_array6(fwsubnet_array6* a);
// Numeric order of two host-order IPv6 addresses: <0, 0, >0.
int ipv6_addr_comp(const vku32* a, const vku32* b);

// The rule's services of protocol number `protocol` as port entries, in a
// new array (released with free; none when no service has it).  0, or -1.
int make_port_array(const Rule* rule, int protocol, portas** out, vku16* n);
// hora[7 * h + d] = week[d][h].
void convert_week_array(const Rule* rule, vku8 hora[FW_HORA_BYTES]);
// The flow number of a pipe for a rule priority.
vku32 fwdn_makeflownr(vku32 pipe_nr, vku32 peso);
// Pipe fields (pipe, pipe_pai, peso) of a rule whose pipe is a pipe entity of
// the table; all 0 otherwise.
void convert_rule_pipe4(const Entity* table, int count, const Rule* rule, regra* r);
void convert_rule_pipe6(const Entity* table, int count, const Rule* rule, regra6* r);
// The counter number of the counter entity the rule names, or 0.
vku32 convert_rule_counter(const Entity* table, int count, const Rule* rule);
