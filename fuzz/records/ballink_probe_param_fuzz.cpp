// desempacota_ballink_probe_param on arbitrary bytes.
#include <cstdint>

#include "records/filters/ballink_doc.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_one<probe_parameters>(
      data, size, desempacota_ballink_probe_param, empacota_ballink_probe_param, [](probe_parameters*) {},
      // A failed read leaves the record as given: zero here.
      [](const probe_parameters& p) {
        return p.probing_interval == 0 && p.deactivate_after == 0 && p.activate_after == 0 && p.rebalance_time == 0;
      });
}
