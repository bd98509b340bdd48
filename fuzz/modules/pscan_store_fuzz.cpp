// Arbitrary bytes as parametros.pscan.  Whatever the reader accepts holds
// two closed name lists; whatever it refuses leaves exactly the defaults.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/pscan/clfwscanwatch.h"
#include "records/libera.h"

namespace {
void walk(const char* list) {
  if (list == nullptr) std::abort();
  for (const char* n = list; *n != '\0'; n += std::strlen(n) + 1) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pscan_par p;
  std::memset(&p, 0x5A, sizeof p);
  if (fw_parse_par_pscan(data, size, &p) != 0) {
    if (p.pscan_enabled != 0 || p.num_scan != 6 || p.num_hosts != 12 || p.timeout != 86400 || p.block_time != 86400 ||
        p.protected_ents != nullptr || p.excluded_ents != nullptr)
      std::abort();
    return 0;
  }
  walk(p.protected_ents);
  walk(p.excluded_ents);
  libera_pscan_par(&p);
  return 0;
}
