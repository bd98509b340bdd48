// vk_wifi_stats_unpack on arbitrary bytes: a read hands back nothing or
// stations that pack to stable bytes.
#include "netif/vk_wifi.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check_array<vk_wifi_stats>(data, size, vk_wifi_stats_unpack, vk_wifi_stats_pack,
                                              [](fuzz_doc::Array<vk_wifi_stats>* a) { vk_wifi_stats_del(&a->recs); });
}
