// vktcpip_desempacota_tcpip4 on arbitrary bytes.
#include "records/netif_fuzz.h"

// A null record skips vk_tcpip4_free; otherwise that runs first, then free.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check(data, size, vktcpip_desempacota_tcpip4, vktcpip_empacota_tcpip4, vk_tcpip4_free);
}
