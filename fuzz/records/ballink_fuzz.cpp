// desempacota_ballink on arbitrary bytes: links dropped, the rest kept.
#include <cstdint>

#include "records/filters/ballink_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_array<BalLink>(data, size, desempacota_ballink, empacota_ballink,
                                        [](fuzz_doc::Array<BalLink>* a) { freeBallink(a->recs, a->n); });
}
