// desempacota_ballink_probe_param on arbitrary bytes.
#include <cstdint>

#include "records/filters/ballink_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<probe_parameters>(
      data, size, [](const char* t, int l, probe_parameters* p) { return desempacota_ballink_probe_param(t, l, p); },
      [](const probe_parameters& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_ballink_probe_param(&text, &len, &p);
        return take(rc, text, len);
      },
      [](probe_parameters*) {},
      // A failed read leaves the record as given: zero here.
      [](const probe_parameters& p) {
        return p.probing_interval == 0 && p.deactivate_after == 0 && p.activate_after == 0 && p.rebalance_time == 0;
      });
}
