// desempacota_snort_user_conf on arbitrary bytes: the variable list, the
// switch and the schedule.
#include <cstdint>
#include <cstring>

#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<fwsigmatch_user_conf>(
      data, size, [](const char* t, int l, fwsigmatch_user_conf* c) { return desempacota_snort_user_conf(t, l, c); },
      [](const fwsigmatch_user_conf& c) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_snort_user_conf(&text, &len, &c);
        return take(rc, text, len);
      },
      [](fwsigmatch_user_conf* c) { free_snort_conf_vars(&c->vars); },
      // A failed read leaves the record as given: zero here.
      [](const fwsigmatch_user_conf& c) {
        fwsigmatch_user_conf zero{};
        return std::memcmp(&c, &zero, sizeof c) == 0;
      });
}
