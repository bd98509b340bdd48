// desempacota_av_msn_config on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Runs the reader and writer of fwchatproxd_av_conf against each other through fuzz_doc::check.
// The value under test is just the record pointer, so null means nothing was read, and release is
// a single rec_free of that record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<fwchatproxd_av_conf*>(
      data, size, [](const char* t, int l, fwchatproxd_av_conf** p) { return desempacota_av_msn_config(t, l, p); },
      [](const fwchatproxd_av_conf* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_av_msn_config(&text, &len, p);
        return take(rc, text, len);
      },
      [](fwchatproxd_av_conf** p) { rec_free(*p); }, [](fwchatproxd_av_conf* const& p) { return p == nullptr; });
}
