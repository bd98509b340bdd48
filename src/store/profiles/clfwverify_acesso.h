// The access rules by user or group (acesso-510.tab, under acesso.lock) and
// by source address (acesso_ip-510.tab), both plain documents.
#pragma once

#include "records/core/entity.h"
#include "records/profiles/acesso.h"

constexpr const char* kAcessoFile = "/vekmar/config/firewall/acesso-510.tab";
constexpr const char* kAcessoLock = "acesso.lock";
constexpr const char* kAcessoIpFile = "/vekmar/config/firewall/acesso_ip-510.tab";

// Packs the rules and saves them with fw_grava_acesso_empacotado: the
// packer's error or that function's result.  An empty list saves a
// document with no rules.
int fw_grava_acesso(const acesso_def* head, int lockNum);
// Saves a packed document (0640, root:daemon) under the exclusive lock,
// records the change and tells the rules' readers.  0; 1 the lock or the
// write failed; 2 the change could not be recorded (the file is replaced,
// nobody told).
int fw_grava_acesso_empacotado(const char* doc, int len, int lockNum);
// The rules of one authenticator (every rule when `auth` is null), in file
// order, each with its own source list, into a new list released with
// libera_acesso; read under the shared lock.  0; 1000 + errno the lock or
// the rules file cannot be opened or read (a missing file too); 2000 + errno
// the lock cannot be taken; 1 no memory; 3 the document does not parse.  No
// list on failure.
int fw_recebe_acesso(acesso_def** out, const char* auth);

// Saves the address rules' document exactly as given (0640, root:daemon)
// and tells fwpersonad.  0; -1 the write failed; 2 the change could not be
// recorded.
int fw_grava_acesso_ip_empacotada(const char* doc, int len, int lockNum);
// The whole file in a new buffer (free()).  A missing or empty file gives no
// buffer, length 0 and 0; -1 other read failures; -2 no memory.
int fw_recebe_acesso_ip_empacotada(char** buf, int* len);

// An address rule with its source entities resolved (fwpersonad keeps a
// list of them).
typedef struct acesso_ip_def_exp_ {
  int n_src_ents;
  Entity* src_ents;  // copies owned by the node
  char acl[64];
  struct acesso_ip_def_exp_* prox;
} acesso_ip_def_exp;

// Resolves the source names of every enabled rule, in order, into copies of
// the entities of the sorted table.  0 (no enabled rule: no list); 1 no
// memory; 2 an enabled rule has no source or names an entity that is not in
// the table.  On failure the whole result is discarded.
int fw_expande_acesso_ip(acesso_ip_def_exp** out, const acesso_ip_def* rules, const Entity* table, int n_table);
// Replaces each group entity of each node by copies of its members found in
// the table (a member not found is skipped; a node may end with none).
// 0, or 1 no memory (the node being expanded is left as it was).
int fw_expande_conjuntos_acesso_ip_exp(acesso_ip_def_exp* list, const Entity* table, int n_table);
// Frees the nodes and their entity arrays.
void libera_acesso_ip_exp(acesso_ip_def_exp* list);
