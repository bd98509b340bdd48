// desempacota_msn_config on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Gives fuzz_doc::check a fwchatprox_config pointer to fill, write out and release. The writer
// sees the record as const, release is one rec_free, and a null pointer is what counts as no
// record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<fwchatprox_config*>(
      data, size, [](const char* t, int l, fwchatprox_config** p) { return desempacota_msn_config(t, l, p); },
      [](const fwchatprox_config* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_msn_config(&text, &len, p);
        return take(rc, text, len);
      },
      [](fwchatprox_config** p) { rec_free(*p); }, [](fwchatprox_config* const& p) { return p == nullptr; });
}
