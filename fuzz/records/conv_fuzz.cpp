// desempacota_conv on arbitrary bytes: a failure hands back nothing; NAT
// rules that read are written again, and what is written must always read
// back (the writer counts only what the entity reader keeps).
#include <cstdint>

#include "records/core/conv_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = fuzz_doc::Array<Conv_rule_def>;
  return fuzz_doc::check<A>(
      data, size, [](const char* t, int l, A* a) { return desempacota_conv(t, l, &a->recs, &a->n); },
      [](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_conv(&text, &len, a.recs, a.n);
        return fuzz_doc::take(rc, text, len);
      },
      [](A* a) { libera_conv(&a->recs, &a->n); }, [](const A& a) { return a.recs == nullptr && a.n == 0; });
}
