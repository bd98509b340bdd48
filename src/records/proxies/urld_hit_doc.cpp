// The URL analyzer's saved hits as a table.
#include "records/proxies/urld_hit_doc.h"

namespace {

// The numbers in the set become repeated `cat` elements; `n_cats` carries how many there are.
constexpr RecBitSetSpec kCats{.value_name = "id", .count_name = "n_cats"};

// `serial` has no row, so it is neither written nor read, and a hit that was unpacked has serial 0
// from the zero-filled array.
constexpr RecField kHitRows[] = {
    RF_NUM(fwsitefilterd_saved_hit, timestamp, "timestamp", 0, 0),
    RF_NUM(fwsitefilterd_saved_hit, host, "host", 0, 0),
    RF_NUM(fwsitefilterd_saved_hit, user, "user", 0, 0),
    RF_NUM(fwsitefilterd_saved_hit, profile, "profile", 0, 0),
    RF_NUM(fwsitefilterd_saved_hit, n_prof_rule, "n_prof_rule", 0, 0),
    RF_NUM(fwsitefilterd_saved_hit, accepted, "accepted", 0, 1),
    RF_NUM(fwsitefilterd_saved_hit, categorized, "categorized", 0, 0),
    RF_TEXT(fwsitefilterd_saved_hit, url, "url", 0),
    RF_BITSET(fwsitefilterd_saved_hit, cats, "cat", 0, kCats),
};
constexpr RecTable kHitTable = REC_TABLE(fwsitefilterd_saved_hit, kHitRows);

}  // namespace

const RecDocSpec kUrldHitsDoc{.collection = "urld_hits",
                              .item = "hit",
                              .count_name = "n_hits",
                              .count_first = true,
                              .rows = &kHitTable,
                              .flags = RD_EMPTY_DOC | RD_COUNT_OPTIONAL | RD_COUNT_PRESENT | RD_NUL_IS_TEXT};

int empacota_www_sess(char** text, int* len, const fwsitefilterd_saved_hit* hits, int count) {
  return rec_pack(&kUrldHitsDoc, text, len, hits, count, nullptr);
}

// The outputs are cleared before the text is checked, so a refused text still leaves NULL and 0
// for the caller to test or free.
int desempacota_www_sess(const char* text, int len, fwsitefilterd_saved_hit** hits, int* count) {
  if (hits == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *hits = nullptr;
  *count = 0;
  if (text == nullptr || len <= 0) return REC_INVALID_PARAMETER;
  // rec_unpack hands back an untyped block, so it goes through a local `void*`; passing `hits`
  // itself would need an invalid pointer conversion.
  void* out = nullptr;
  // `*hits` is set whatever `rc` says: after a failure it holds what rec_unpack left in `out`,
  // which is NULL if it stored nothing.
  int rc = rec_unpack(&kUrldHitsDoc, text, len, &out, count, nullptr);
  *hits = static_cast<fwsitefilterd_saved_hit*>(out);
  return rc;
}
