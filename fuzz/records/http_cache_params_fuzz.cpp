// desempacota_http_cache_params on arbitrary bytes: the cache peers and
// their excluded-domain blocks.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/cache_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// Gives fuzz_doc::check the callbacks for a document held behind one pointer. The reader gets the
// pointer's address so that it can set it, the release callback passes a count of 1, and a null
// pointer means nothing was read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<http_cache_params*>(
      data, size, [](const char* t, int l, http_cache_params** p) { return desempacota_http_cache_params(t, l, p); },
      [](http_cache_params* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_http_cache_params(&text, &len, p);
        return take(rc, text, len);
      },
      [](http_cache_params** p) { libera_http_cache_params(p, 1); },
      [](http_cache_params* const& p) { return p == nullptr; });
}
