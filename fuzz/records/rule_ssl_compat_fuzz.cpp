// desempacota_rule_ssl_compat on arbitrary bytes: an old-form document
// either fails with nothing handed over or gives SSL rules whose own
// document is stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/libera.h"
#include "records/profiles/profile_rules_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  Rule_ssl* rules = reinterpret_cast<Rule_ssl*>(1);
  vki32 n = -1;
  if (desempacota_rule_ssl_compat(reinterpret_cast<const char*>(data), static_cast<int>(size), &rules, &n) != 0) {
    if (rules != nullptr || n != 0) std::abort();
    return 0;
  }
  if ((rules == nullptr) != (n == 0)) std::abort();
  char* text = nullptr;
  int len = 0;
  int rc = empacota_rule_ssl(&text, &len, rules, n);
  std::string doc = take(rc, text, len);
  libera_rule_ssl(&rules, &n);
  if (doc.empty()) return 0;
  // From here on the SSL document's own invariant.
  return fuzz_doc::check<Array<Rule_ssl>>(
      reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
      [](const char* t, int l, Array<Rule_ssl>* a) { return desempacota_rule_ssl(t, l, &a->recs, &a->n); },
      [](const Array<Rule_ssl>& a) {
        char* out = nullptr;
        int out_len = 0;
        int rc = empacota_rule_ssl(&out, &out_len, a.recs, a.n);
        return take(rc, out, out_len);
      },
      [](Array<Rule_ssl>* a) { libera_rule_ssl(&a->recs, &a->n); },
      [](const Array<Rule_ssl>& a) { return a.recs == nullptr && a.n == 0; });
}
