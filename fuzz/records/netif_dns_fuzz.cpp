// vktcpip_desempacota_dns on arbitrary bytes.
#include "records/netif_fuzz.h"

// Names vk_dns explicitly because T cannot be deduced from nullptr; release is then free alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_netif::check<vk_dns>(data, size, vktcpip_desempacota_dns, vktcpip_empacota_dns, nullptr);
}
