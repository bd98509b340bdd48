// vktcpip_desempacota_tcpip_spec on arbitrary bytes, packed back with the
// read-only fields so that everything read is written again.
#include "records/netif_fuzz.h"

namespace {
int pack_all(char** text, int* len, const vk_tcpip_spec* spec) {
  return vktcpip_empacota_tcpip_spec(text, len, spec, 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check(data, size, vktcpip_desempacota_tcpip_spec, pack_all, vk_tcpip_spec_free);
}
