// desempacota_stat_list on arbitrary bytes: a failure returns no array;
// definitions that read are written again and are stable from the second
// writing on.
#include <cstdint>

#include "records/system/stat.h"
#include "support/doc_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  vku32 last = 0;
  fuzz_doc::array_round_trip<Stat>(
      data, size, [&](const char* t, int l, Stat** s, int* n) { return desempacota_stat_list(t, l, s, n, &last); },
      [&](const Stat* s, int n) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_stat_list(&text, &len, s, n, last);
        return fuzz_doc::take(rc, text, len);
      });
  return 0;
}
