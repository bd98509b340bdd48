// desempacota_msn_prof on arbitrary bytes (see support/doc_roundtrip.h).
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Checks a fwchatprox_prof held by value, so the reader fills a struct in place and
// libera_msn_prof gets its address. With no record pointer to test, empty means rules is null and
// n_rules is 0; other fields are not looked at.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<fwchatprox_prof>(
      data, size, [](const char* t, int l, fwchatprox_prof* p) { return desempacota_msn_prof(t, l, p); },
      [](const fwchatprox_prof& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_msn_prof(&text, &len, &p);
        return take(rc, text, len);
      },
      [](fwchatprox_prof* p) { libera_msn_prof(p); },
      [](const fwchatprox_prof& p) { return p.rules == nullptr && p.n_rules == 0; });
}
