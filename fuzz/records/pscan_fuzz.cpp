// desempacota_pscan on arbitrary bytes, both lists included.
#include <cstdint>

#include "records/filters/pscan_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// Round-trips a pscan_par held by value, with libera_pscan_par releasing what the reader attached
// to it. Empty requires both protected_ents and excluded_ents to be null, so one list left behind
// by itself is enough to fail that test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<pscan_par>(
      data, size, [](const char* t, int l, pscan_par* p) { return desempacota_pscan(t, l, p); },
      [](const pscan_par& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_pscan(&text, &len, &p);
        return take(rc, text, len);
      },
      [](pscan_par* p) { libera_pscan_par(p); },
      [](const pscan_par& p) { return p.protected_ents == nullptr && p.excluded_ents == nullptr; });
}
