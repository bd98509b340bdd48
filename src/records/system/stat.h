// Statistics definitions: the counter entities that the statistics daemon
// samples, at what interval and in which hours, and their document
// `/data/estatisticas`.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum { STAT_MAX_COUNTERS = 20, STAT_NAME_SIZE = 40, STAT_COUNTER_SIZE = 37, STAT_HOURS = 24 };

// The definitions file stores these records as they lie in memory.
typedef struct Stat_ {
  char name[STAT_NAME_SIZE];
  vku32 num;              // unique number of the definition
  vki32 interval;         // sampling interval
  vku16 n_counters;       // counters used, 0 to 20
  vku8 dias[STAT_HOURS];  // per hour of the day, one bit per day of the week
  char counters[STAT_MAX_COUNTERS][STAT_COUNTER_SIZE];
  vku8 flags;
} Stat;
static_assert(sizeof(Stat) == 816);
static_assert(offsetof(Stat, num) == 40 && offsetof(Stat, interval) == 44 && offsetof(Stat, n_counters) == 48);
static_assert(offsetof(Stat, dias) == 50 && offsetof(Stat, counters) == 74 && offsetof(Stat, flags) == 814);

// Packs `count` definitions (a count of 0 still gives a document) with the
// last definition number.  -3 for NULL outputs or a count above 0 without
// definitions.  The text is released with free.
int empacota_stat_list(char** text, int* len, const Stat* stats, vki32 count, vku32 last_num);

// Unpacks into a new array released with free.  Empty input, or a count of
// 0, gives NULL and 0 with *last_num untouched.  A definition of more than
// 20 counters fails with -2; any failure gives NULL and 0.
int desempacota_stat_list(const char* text, int len, Stat** stats, vki32* count, vku32* last_num);
