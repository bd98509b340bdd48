// desempacota_msn_user on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Round-trips an array of fwchatprox_user records whose pointer and count are read, written and
// tested together. Empty needs both parts: a null recs with n at 3 would not pass. Release is one
// rec_free of the array.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = Array<fwchatprox_user>;
  return fuzz_doc::check<A>(
      data, size, [](const char* t, int l, A* a) { return desempacota_msn_user(t, l, &a->recs, &a->n); },
      [](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_msn_user(&text, &len, a.recs, a.n);
        return take(rc, text, len);
      },
      [](A* a) { rec_free(a->recs); }, [](const A& a) { return a.recs == nullptr && a.n == 0; });
}
