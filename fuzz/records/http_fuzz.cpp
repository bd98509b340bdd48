// desempacota_http on arbitrary bytes: the settings with their sections,
// entities, name lists, logo, and the embedded login page and header maps.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/http_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<http_reg*>(
      data, size, [](const char* t, int l, http_reg** p) { return desempacota_http(t, l, p); },
      [](http_reg* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_http(&text, &len, p);
        return take(rc, text, len);
      },
      [](http_reg** p) { libera_http_reg(p); }, [](http_reg* const& p) { return p == nullptr; });
}
