// desempacota_bpf_download_status on arbitrary bytes.
#include <cstdint>

#include "records/filters/sigmatch_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// Drives the status reader and writer through fuzz_doc::check with a record held by value, so the
// release lambda does nothing. The emptiness lambda returns true whatever the fields hold, and so
// demands nothing of them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<clfwbpf_download_status>(
      data, size,
      [](const char* t, int l, clfwbpf_download_status* r) { return desempacota_bpf_download_status(t, l, r); },
      [](const clfwbpf_download_status& r) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_bpf_download_status(&text, &len, &r);
        return take(rc, text, len);
      },
      [](clfwbpf_download_status*) {}, [](const clfwbpf_download_status&) { return true; });
}
