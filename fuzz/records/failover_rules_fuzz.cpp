// desempacota_failover_rules on arbitrary bytes, through the three id lists
// of a rule.
#include <cstdint>

#include "records/filters/advroute_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_array<failover_rule>(
      data, size, desempacota_failover_rules, empacota_failover_rules,
      [](fuzz_doc::Array<failover_rule>* a) { libera_failover_rule(a->recs, a->n, 1); });
}
