// desempacota_snort_user_conf on arbitrary bytes: the variable list, the
// switch and the schedule.
#include <cstdint>

#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_one<fwsigmatch_user_conf>(
      data, size, desempacota_snort_user_conf, empacota_snort_user_conf,
      [](fwsigmatch_user_conf* c) { free_snort_conf_vars(&c->vars); },
      // A failed read leaves the record as given: zero here.
      [](const fwsigmatch_user_conf& c) {
        bool days = true;
        for (vki8 d : c.days) days = days && d == 0;
        return c.vars == nullptr && c.auto_update_enabled == 0 && c.period == 0 && c.update_hour == 0 &&
               c.update_minute == 0 && days;
      });
}
