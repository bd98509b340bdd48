// desempacota_site_login on arbitrary bytes: a failed read leaves a zero
// record, and a record read packs to a document that reads back stably.
#include <cstdint>
#include <cstring>

#include "records/proxies/http_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<http_site_login>(
      data, size, [](const char* t, int l, http_site_login* p) { return desempacota_site_login(t, l, p); },
      [](const http_site_login& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_site_login(&text, &len, &p);
        return take(rc, text, len);
      },
      [](http_site_login* p) { rec_release_fields(kSiteLoginDoc.rows, p); },
      [](const http_site_login& p) {
        static const http_site_login zero{};
        return std::memcmp(&p, &zero, sizeof(zero)) == 0;
      });
}
