// Networks protected against SYN floods: the entities document (packed with
// acm 0) in syn-400.tab, loaded into kernel table 8 as address and mask.
#pragma once

#include "records/core/entity.h"

constexpr const char* kSynFloodFile = "/vekmar/config/firewall/syn-400.tab";
constexpr const char* kSynFloodTemp = "/vekmar/config/firewall/syn.tmp";

// With modo 0 saves the list (mode 0600) and records the change; then
// empties table 8 and sends each host and network of the list, groups (type
// 2) by their members found in the entity table.  0; 1 kernel or entity-table
// failure; 2 file failure (the old file kept); 3 change-log failure; 4
// packing failure.
int fw_grava_syn_flood(const Entity* ents, int count, int modo, int lockNum);
// The list in a new array (released with libera_entidade): 0 (an empty file
// gives none); 1 the file missing or unreadable; the document reader's code.
int fw_carrega_syn_flood(Entity** ents, int* count);
// 1 when the entity is in the list or a member of a group (type 2) in it.
int fw_check_syn_flood_ents(const Entity* e);
