// desempacota_bpf_download_conf on arbitrary bytes.
#include <cstdint>

#include "records/filters/sigmatch_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// Checks one record held by value: the reader fills it in place and the release has nothing to
// free. The emptiness lambda accepts every record, so it sets no condition on the contents.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<clfwbpf_download_conf>(
      data, size, [](const char* t, int l, clfwbpf_download_conf* r) { return desempacota_bpf_download_conf(t, l, r); },
      [](const clfwbpf_download_conf& r) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_bpf_download_conf(&text, &len, &r);
        return take(rc, text, len);
      },
      [](clfwbpf_download_conf*) {}, [](const clfwbpf_download_conf&) { return true; });
}
