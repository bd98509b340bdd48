// desempacota_balpolicies on arbitrary bytes, through every policy's members.
#include <cstdint>

#include "records/filters/ballink_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = Array<group_policies>;
  return fuzz_doc::check<A>(
      data, size, [](const char* t, int l, A* a) { return desempacota_balpolicies(t, l, &a->recs, &a->n); },
      [](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_balpolicies(&text, &len, a.recs, a.n);
        return take(rc, text, len);
      },
      [](A* a) { libera_balpolicies(&a->recs, &a->n); }, [](const A& a) { return a.recs == nullptr && a.n == 0; });
}
