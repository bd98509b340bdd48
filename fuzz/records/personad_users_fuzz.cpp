// desempacota_fwpersonad_users on arbitrary bytes: a failure returns no
// array; sessions that read are written again and are stable from the
// second writing on.
#include <cstdint>

#include "records/system/personad_recs.h"
#include "support/doc_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_doc::array_round_trip<fwpersonad_users>(data, size, desempacota_fwpersonad_users,
                                               [](const fwpersonad_users* u, int n) {
                                                 char* text = nullptr;
                                                 int len = 0;
                                                 int rc = empacota_fwpersonad_users(&text, &len, u, n);
                                                 return fuzz_doc::take(rc, text, len);
                                               });
  return 0;
}
