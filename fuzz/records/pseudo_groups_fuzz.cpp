// desempacota_pseudo_groups on arbitrary bytes: a failure returns no array;
// groups that read are written again and are stable from the second
// writing on.
#include <cstdint>

#include "records/system/x509_group.h"
#include "support/doc_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_doc::array_round_trip<fw_x509_group_ca>(data, size, desempacota_pseudo_groups,
                                               [](const fw_x509_group_ca* g, int n) {
                                                 char* text = nullptr;
                                                 int len = 0;
                                                 int rc = empacota_pseudo_groups(&text, &len, g, n);
                                                 return fuzz_doc::take(rc, text, len);
                                               });
  return 0;
}
