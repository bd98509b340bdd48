// desempacota_balpolicies on arbitrary bytes, through every policy's members.
#include <cstdint>

#include "records/filters/ballink_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

// Passes reader and writer to fuzz_doc::check_array directly; the release needs a lambda because
// libera_balpolicies takes the addresses of pointer and count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_array<group_policies>(
      data, size, desempacota_balpolicies, empacota_balpolicies,
      [](fuzz_doc::Array<group_policies>* a) { libera_balpolicies(&a->recs, &a->n); });
}
