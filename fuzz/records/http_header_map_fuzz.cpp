// desempacota_http_header_map on arbitrary bytes: a failed read leaves the
// list empty, and a list read packs to a document that reads back stably.
#include <cstdint>

#include "records/proxies/http_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<http_header_map_list>(
      data, size, [](const char* t, int l, http_header_map_list* p) { return desempacota_http_header_map(t, l, p); },
      [](const http_header_map_list& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_http_header_map(&text, &len, &p);
        return take(rc, text, len);
      },
      [](http_header_map_list* p) { rec_release_fields(kHeaderMapDoc.rows, p); },
      [](const http_header_map_list& p) { return p.first == nullptr && p.last == nullptr; });
}
