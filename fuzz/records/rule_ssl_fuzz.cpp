// desempacota_rule_ssl on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/profiles/profile_rules_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Round-trips an array of Rule_ssl through fuzz_doc::check, with the pointer and count moving as a
// pair. The reader and libera_rule_ssl take both addresses, the writer takes both values, and
// empty means a null pointer and a zero count together.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<Array<Rule_ssl>>(
      data, size, [](const char* t, int l, Array<Rule_ssl>* a) { return desempacota_rule_ssl(t, l, &a->recs, &a->n); },
      [](const Array<Rule_ssl>& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_rule_ssl(&text, &len, a.recs, a.n);
        return take(rc, text, len);
      },
      [](Array<Rule_ssl>* a) { libera_rule_ssl(&a->recs, &a->n); },
      [](const Array<Rule_ssl>& a) { return a.recs == nullptr && a.n == 0; });
}
