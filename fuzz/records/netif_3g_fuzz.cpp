// vktcpip_desempacota_3g on arbitrary bytes.
#include "records/netif_fuzz.h"

// After vk_3g_free, the shared check also frees the record itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check(data, size, vktcpip_desempacota_3g, vktcpip_empacota_3g, vk_3g_free);
}
