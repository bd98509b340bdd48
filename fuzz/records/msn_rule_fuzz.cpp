// desempacota_msn_rule on arbitrary bytes; the list comes back reversed, so the bytes are compared over two rounds.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Rules {
    fwchatprox_rule* list = nullptr;
    vki32 last = 0;
  };
  return fuzz_doc::check<Rules>(
      data, size, [](const char* t, int l, Rules* r) { return desempacota_msn_rule(t, l, &r->list, &r->last); },
      [](const Rules& r) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_msn_rule(&text, &len, r.list, r.last);
        return take(rc, text, len);
      },
      [](Rules* r) { libera_msn_rules(r->list); }, [](const Rules& r) { return r.list == nullptr; });
}
