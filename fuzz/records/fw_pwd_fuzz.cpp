// desempacota_fw_pwd (the `users.passwd` reader) on arbitrary bytes: a
// failure returns no array; users that read are written again and are
// stable from the second writing on.
#include <cstdint>

#include "records/system/accounts.h"
#include "support/doc_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_doc::array_round_trip<fw_pwd>(data, size, desempacota_fw_pwd, [](const fw_pwd* p, int n) {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_fw_pwd(&text, &len, p, n);
    return fuzz_doc::take(rc, text, len);
  });
  return 0;
}
