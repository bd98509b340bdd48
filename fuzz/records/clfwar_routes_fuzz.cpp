// desempacota_clfwar_routes on arbitrary bytes, through the three entity
// lists of a route.
#include <cstdint>

#include "records/filters/advroute_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

namespace {
// Head wraps the single route pointer that reader, writer and release pass along through
// fuzz_doc::check. No count goes with it, so a null `head` is what the last lambda takes as proof
// that nothing was read.
struct Head {
  clfwar_route* head = nullptr;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<Head>(
      data, size, [](const char* t, int l, Head* h) { return desempacota_clfwar_routes(t, l, &h->head); },
      [](const Head& h) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_clfwar_routes(&text, &len, h.head);
        return take(rc, text, len);
      },
      [](Head* h) { libera_clfwar_routes(&h->head); }, [](const Head& h) { return h.head == nullptr; });
}
