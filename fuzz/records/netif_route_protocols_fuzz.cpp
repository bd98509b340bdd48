// vktcpip_desempacota_route_protocols on arbitrary bytes.
#include "records/netif_fuzz.h"

// T is deduced from the three functions, so reader, writer and release must agree on one record
// type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check(data, size, vktcpip_desempacota_route_protocols, vktcpip_empacota_route_protocols,
                           vk_route_protocols_free);
}
