// vktcpip_desempacota_default_config on arbitrary bytes: a list or an empty
// list, whose every link agrees with its neighbours and counts, and nothing
// left behind once it is released.
#include <cstdint>
#include <cstdlib>

#include "records/netif/vktcpippack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  vk_common_3g_config_list list{};
  int rc = vktcpip_desempacota_default_config(reinterpret_cast<const char*>(data), static_cast<int>(size), &list);
  if (rc != 0 && (list.first != nullptr || list.nelem != 0)) std::abort();
  vku32 n = 0;
  const vk_common_3g_config* prev = nullptr;
  for (const vk_common_3g_config* p = list.first; p != nullptr; prev = p, p = p->next, n++) {
    if (p->prev != prev || p->provider[sizeof(p->provider) - 1] != '\0') std::abort();
    vku32 m = 0;
    const vk_apn_config* aprev = nullptr;
    for (const vk_apn_config* a = p->apn_list.first; a != nullptr; aprev = a, a = a->next, m++)
      if (a->prev != aprev || a->apn[sizeof(a->apn) - 1] != '\0' || a->username[sizeof(a->username) - 1] != '\0')
        std::abort();
    if (m != p->apn_list.nelem || aprev != p->apn_list.last) std::abort();
  }
  if (n != list.nelem || prev != list.last) std::abort();
  vk_common_3g_config_free(&list);
  return 0;
}
