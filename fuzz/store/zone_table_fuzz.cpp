// Arbitrary zone tables through the zone-list reader: every record it
// accepts has a two-letter code, terminated fields and an "Area/..." name,
// and a refused table gives back no records at all.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/system/clfwzone.h"
#include "support/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch::write("zone_table", data, size);
  fw_zones* recs = reinterpret_cast<fw_zones*>(0x1);
  int count = -1;
  int r = fw_list_zones_from(fuzz_scratch::path("zone_table"), &recs, &count);
  if (r != 0) {
    if (recs != nullptr || count != 0 || r < -5 || r > -1) std::abort();
    return 0;
  }
  if (count < 0 || (count == 0) != (recs == nullptr)) std::abort();
  for (int i = 0; i < count; i++) {
    const fw_zones& z = recs[i];
    if (z.code[2] != '\0' || std::strlen(z.code) != 2) std::abort();
    if (z.coord[sizeof z.coord - 1] != '\0' || z.name[sizeof z.name - 1] != '\0') std::abort();
    if (std::strchr(z.name, '/') == nullptr) std::abort();
  }
  std::free(recs);
  return 0;
}
