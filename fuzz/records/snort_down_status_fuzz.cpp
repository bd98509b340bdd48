// desempacota_snort_download_status on arbitrary bytes.
#include <cstdint>

#include "records/filters/sigmatch_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// Reads bytes into a download_update_status and packs it back to text through fuzz_doc::check. The
// release does nothing and the emptiness test accepts any record, so whatever a failed read leaves
// there passes that test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<download_update_status>(
      data, size,
      [](const char* t, int l, download_update_status* r) { return desempacota_snort_download_status(t, l, r); },
      [](const download_update_status& r) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_snort_download_status(&text, &len, &r);
        return take(rc, text, len);
      },
      [](download_update_status*) {}, [](const download_update_status&) { return true; });
}
