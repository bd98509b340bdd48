// The statistics definitions document as a table: the definitions with
// their counter names inline, and the last definition number beside the
// count.
#include "records/system/stat.h"

#include "records/engine/recfield.h"

namespace {

struct counter_slot {
  char name[STAT_COUNTER_SIZE];
};
static_assert(sizeof(counter_slot) == STAT_COUNTER_SIZE);

constexpr RecField kCounterRows[] = {RF_TEXT(counter_slot, name, "", RF_REQ)};
constexpr RecTable kCounter = REC_TABLE(counter_slot, kCounterRows);
// A definition that claims more counters than it can hold is refused, not
// cut: its schedule and flags would otherwise be taken from a document that
// does not describe this record.
constexpr RecRepeatSpec kCounters{.elem = &kCounter,
                                  .store = RS_FIXED,
                                  .max = STAT_MAX_COUNTERS,
                                  .count_off = REC_OFF(Stat, n_counters),
                                  .count_kind = REC_KIND(Stat, n_counters),
                                  .over_max_fails = true};

// A definition without a schedule samples every hour of every day; one
// whose schedule cannot be decoded samples never.
constexpr vki64 kEveryHour = 0xFF;

constexpr RecField kStatRows[] = {
    RF_TEXT(Stat, name, "name", RF_REQ),
    RF_NUM(Stat, num, "num", RF_REQ, 0),
    RF_NUM(Stat, interval, "interval", RF_REQ, 0),
    RF_NUM(Stat, n_counters, "n_counters", RF_REQ, 0),
    RF_REPEAT(Stat, counters, "counter", RF_REQ, kCounters),
    RF_BLOCK(Stat, dias, "dias", RF_BAD_LEAVES, kEveryHour),
    RF_NUM(Stat, flags, "flags", RF_REQ, 0),
};
constexpr RecTable kStatTable = REC_TABLE(Stat, kStatRows);

struct stat_head {
  vku32 last_num;
};
constexpr RecField kHeadRows[] = {RF_NUM(stat_head, last_num, "last_num", RF_REQ, 0)};
constexpr RecTable kHead = REC_TABLE(stat_head, kHeadRows);

constexpr RecDocSpec kStatDoc{.collection = "estatisticas",
                              .item = "estatistica",
                              .count_name = "n_estatistica",
                              .rows = &kStatTable,
                              .head = &kHead,
                              .flags = RD_EMPTY_DOC | RD_INDENTED};

}  // namespace

int empacota_stat_list(char** text, int* len, const Stat* stats, vki32 count, vku32 last_num) {
  if (text == nullptr || len == nullptr || (count > 0 && stats == nullptr)) return REC_INVALID_PARAMETER;
  stat_head head{last_num};
  return rec_pack(&kStatDoc, text, len, stats, count, &head);
}

int desempacota_stat_list(const char* text, int len, Stat** stats, vki32* count, vku32* last_num) {
  if (stats == nullptr || count == nullptr || last_num == nullptr) return REC_INVALID_PARAMETER;
  stat_head head{*last_num};
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kStatDoc, text, len, &out, &n, &head);
  *stats = static_cast<Stat*>(out);
  *count = n;
  if (rc == REC_OK && n > 0) *last_num = head.last_num;
  return rc;
}
