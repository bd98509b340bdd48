// vktcpip_desempacota_pppoe on arbitrary bytes.
#include "records/netif_fuzz.h"

// Here vk_pppoe_free runs before free, while the record is still readable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check(data, size, vktcpip_desempacota_pppoe, vktcpip_empacota_pppoe, vk_pppoe_free);
}
