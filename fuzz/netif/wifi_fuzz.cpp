// vk_wifi_unpack on arbitrary bytes: a read hands back nothing or records
// that pack to stable bytes; vk_wifi_del frees every record's lists.
#include "netif/vk_wifi.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_array<vk_wifi>(data, size, vk_wifi_unpack, vk_wifi_pack,
                                        [](fuzz_doc::Array<vk_wifi>* a) { vk_wifi_del(&a->recs); });
}
