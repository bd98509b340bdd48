// desempacota_msn_access on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Supplies fuzz_doc::check with the four operations it needs for one fwchatprox_access pointer:
// read, write, release through libera_msn_accesses, and a test that treats a null pointer as
// nothing held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<fwchatprox_access*>(
      data, size, [](const char* t, int l, fwchatprox_access** p) { return desempacota_msn_access(t, l, p); },
      [](const fwchatprox_access* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_msn_access(&text, &len, p);
        // The packer's code travels with its text, so a failed packing is not mistaken for an
        // empty document.
        return take(rc, text, len);
      },
      [](fwchatprox_access** p) { libera_msn_accesses(*p); }, [](fwchatprox_access* const& p) { return p == nullptr; });
}
