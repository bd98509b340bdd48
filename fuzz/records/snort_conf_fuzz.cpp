// desempacota_snort_conf on arbitrary bytes, through the variable list.
#include <cstdint>

#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<fwsigmatch_conf>(
      data, size, [](const char* t, int l, fwsigmatch_conf* c) { return desempacota_snort_conf(t, l, c); },
      [](const fwsigmatch_conf& c) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_snort_conf(&text, &len, &c);
        return take(rc, text, len);
      },
      [](fwsigmatch_conf* c) { free_snort_conf_vars(&c->vars); },
      [](const fwsigmatch_conf& c) {
        return c.vars == nullptr && c.last_update == 0 && c.n_dpi_filters == 0 && c.n_ids_filters == 0;
      });
}
