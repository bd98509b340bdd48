// desempacota_snort_conf on arbitrary bytes, through the variable list.
#include <cstdint>

#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

// Passes the reader, the writer and a release of the variable list to fuzz_doc::check_one; a
// record counts as empty only with no list and zero last_update and filter counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_one<fwsigmatch_conf>(
      data, size, desempacota_snort_conf, empacota_snort_conf,
      [](fwsigmatch_conf* c) { free_snort_conf_vars(&c->vars); },
      [](const fwsigmatch_conf& c) {
        return c.vars == nullptr && c.last_update == 0 && c.n_dpi_filters == 0 && c.n_ids_filters == 0;
      });
}
