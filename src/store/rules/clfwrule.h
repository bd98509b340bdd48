// The filter-rule file with its digest file, and the pipe-rule file.
//
// regras-600.conf is the gzip container of the rules document; beside it
// regras-600.cksum holds the MD5 digest of that document's text, so a reader
// can tell whether the rules were written by this system and arrived intact.
// rules.pipes is a plain gzip stream of the pipe rules' document.  Writers
// save (with modo 0), then empty and reload the kernel's rule tables.
#pragma once

#include "records/core/rule.h"
#include "runtime/types/vktypes.h"

constexpr const char* kRuleFile = "/vekmar/config/firewall/regras-600.conf";
constexpr const char* kRuleTemp = "/vekmar/config/firewall/regras-600.conf.tmp";
constexpr const char* kRuleCksumFile = "/vekmar/config/firewall/regras-600.cksum";
constexpr const char* kRuleCksumTemp = "/vekmar/config/firewall/regras-600.cksum.temp";
constexpr const char* kPipeRuleFile = "/vekmar/config/firewall/rules.pipes";
constexpr const char* kPipeRuleTemp = "/vekmar/config/firewall/rules.pipes.temp";

// With modo 0 (its low 16 bits) saves both files, records the change and
// signals fweventd; then reloads tables 1-4 and 63-66 (the caller's groups
// are expanded in place).  0 (also when the kernel does not answer the first
// flush: nothing is loaded); 1 kernel or expansion failure; 2 packing or
// saving failed; 3 the change could not be recorded.
int fw_grava_rule(Rule* rules, int count, int modo, int lockNum, vku32 last_serial);
// Reads the rule file into a new array (released with libera_rule).  0 with
// the rules, checksum_ok 1 when the digest file matches the document and 0
// otherwise (a missing rule file: no rules and 1); the container reader's
// code when the file exists but cannot be read; 1 when it does not unpack.
int fw_recebe_rule(Rule** rules, int* count, vku32* last_serial, int* checksum_ok);

// With modo 0 saves rules.pipes and records the change; then reloads tables
// 45-48 and 71-74.  0 (also when the kernel does not answer); 1 kernel or
// expansion failure; -1 the temporary file cannot be created; -2 packing or
// writing failed (the old file kept); -3 the change could not be recorded.
int fw_grava_pipes_rules(Rule* rules, int count, int modo, int lockNum);
// Reads rules.pipes.  0 with the rules (none for a missing or empty file);
// -2 it exists but cannot be opened; -3 memory; -4 a read error or damaged
// data; otherwise the document reader's code.
int fw_recebe_pipes_rules(Rule** rules, int* count);
// The same over a gzip stream's bytes already in memory.
int fw_parse_pipes_rules(const void* data, size_t len, Rule** rules, int* count);

// 1 when a stored filter rule uses the entity (by name) as its pipe, its
// counter, a source or destination (or a member of a group there), or a
// service; else 0.
int fw_check_rule_ents(const Entity* e);
int check_rule_source_ents(const Rule* r, const char* name);
int check_rule_dest_ents(const Rule* r, const char* name);
int check_rule_service_ents(const Rule* r, const char* name);

// MD5 of `len` bytes into `out`.
void hash_buffer(const void* data, size_t len, vku8 out[16]);
