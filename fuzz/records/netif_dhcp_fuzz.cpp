// vktcpip_desempacota_dhcp on arbitrary bytes, string vectors included.
#include "records/netif_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check(data, size, vktcpip_desempacota_dhcp, vktcpip_empacota_dhcp, vk_dhcp_free);
}
