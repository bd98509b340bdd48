// desempacota_site_def_standalone on arbitrary bytes: grids, lists, texts.
#include <cstdint>

#include "records/libera.h"
#include "records/profiles/site_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// Gives fuzz_doc::check four callbacks over one site_def pointer: read the bytes into it, pack it
// back to text, release it, and test for the empty result, which here is a null pointer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<site_def*>(
      data, size, [](const char* t, int l, site_def** p) { return desempacota_site_def_standalone(t, l, p); },
      [](site_def* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_site_def_standalone(&text, &len, p);
        return take(rc, text, len);
      },
      [](site_def** p) { libera_site_def(p); }, [](site_def* const& p) { return p == nullptr; });
}
