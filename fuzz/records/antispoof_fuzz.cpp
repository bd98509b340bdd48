// desempacota_antispoof on arbitrary bytes, through every rule's list.
#include <cstdint>

#include "records/filters/antispoof_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

namespace {
// Set bundles the three values that the antispoof reader and writer pass separately, so that
// fuzz_doc::check can carry them as one object between its lambdas. The last lambda accepts a Set
// as empty only when pointer, count and `ativo` are all zero.
struct Set {
  NetRule* rules = nullptr;
  int n = 0;
  vki8 ativo = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<Set>(
      data, size, [](const char* t, int l, Set* s) { return desempacota_antispoof(t, l, &s->rules, &s->n, &s->ativo); },
      [](const Set& s) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_antispoof(&text, &len, s.rules, s.n, s.ativo);
        return take(rc, text, len);
      },
      [](Set* s) { libera_netrule(&s->rules, &s->n); },
      [](const Set& s) { return s.rules == nullptr && s.n == 0 && s.ativo == 0; });
}
