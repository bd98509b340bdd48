// desempacota_rule_security on arbitrary bytes, items included.
#include <cstdint>

#include "records/libera.h"
#include "records/profiles/profile_rules_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

namespace {
// Keeps the security_rule array and its count together for the callbacks below. The count is a
// vku16 because its address goes straight to the reader and to the release function.
struct Rules {
  security_rule* recs = nullptr;
  vku16 n = 0;
};
}  // namespace

// The writer takes recs and n by value, while release gets both addresses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<Rules>(
      data, size, [](const char* t, int l, Rules* r) { return desempacota_rule_security(t, l, &r->recs, &r->n); },
      [](const Rules& r) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_rule_security(&text, &len, r.recs, r.n);
        return take(rc, text, len);
      },
      [](Rules* r) { libera_rule_security(&r->recs, &r->n); },
      [](const Rules& r) { return r.recs == nullptr && r.n == 0; });
}
