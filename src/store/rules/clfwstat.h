// Statistics definitions: estatisticas-450.tab holds the last statistic
// number (32 bits) and then the Stat records as they lie in memory.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "records/system/stat.h"

constexpr const char* kStatFile = "/vekmar/config/firewall/estatisticas-450.tab";
constexpr const char* kStatTemp = "/vekmar/config/firewall/estatisticas.tmp";

// The records in a new array (released with free) and the last number (may
// be null): 0 (a missing file gives none and 0); 1 the file cannot be read or
// is not a number followed by whole records.
int fw_recebe_stat(Stat** stats, int* count, vku32* last_num);
// The same over a file's bytes.
int clfw_parse_stat(const void* data, size_t len, Stat** stats, int* count, vku32* last_num);
// Saves the records (0640, root:daemon): an interval of 0 or less is saved
// as 1, and a statistic counting with an entity that is no longer in the
// entity table is saved with bit 0 of its flags clear (when the table cannot
// be read the flags are kept).  The caller's records are not changed.  0; 1
// file failure (the old file kept); 2 change-log failure.  On success
// SIGUSR1 to fweventd.
int fw_grava_stat(const Stat* stats, int count, vku32 last_num, int lockNum);
// 1 when a stored statistic counts with the entity.
int fw_check_stat_ents(const Entity* e);
int fw_check_counters_ents(const Stat* s, const Entity* e);
