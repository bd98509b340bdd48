// desempacota_user_codes on arbitrary bytes: a failure returns no array;
// codes that read are written again and are stable from the second writing
// on.
#include <cstdint>

#include "records/system/user_code.h"
#include "support/doc_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_doc::array_round_trip<clfwverify_user_code>(data, size, desempacota_user_codes,
                                                   [](const clfwverify_user_code* c, int n) {
                                                     char* text = nullptr;
                                                     int len = 0;
                                                     int rc = empacota_user_codes(&text, &len, c, n);
                                                     return fuzz_doc::take(rc, text, len);
                                                   });
  return 0;
}
