// desempacota_failover_rules on arbitrary bytes, through the three id lists of a rule.
#include <cstdint>

#include "records/filters/advroute_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = Array<failover_rule>;
  return fuzz_doc::check<A>(
      data, size, [](const char* t, int l, A* a) { return desempacota_failover_rules(t, l, &a->recs, &a->n); },
      [](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_failover_rules(&text, &len, a.recs, a.n);
        return take(rc, text, len);
      },
      [](A* a) { libera_failover_rule(a->recs, a->n, 1); }, [](const A& a) { return a.recs == nullptr && a.n == 0; });
}
