// The TCP/IP configuration library's stored interface list on arbitrary
// bytes: either refused with no list, or every record read has each text
// ended inside its field and an IPv6 count within its slots.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libvktcpip/vktcpipstore.h"

namespace {

template <size_t N>
void check_text(const char (&t)[N]) {
  if (std::memchr(t, '\0', N) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vk_tcpip_spec spec{reinterpret_cast<vk_interface*>(1), 7};
  if (vktcpip_parse_specific(data, size, &spec) != 0) {
    if (spec.interf != nullptr || spec.n_interf != 0) std::abort();
    return 0;
  }
  if (spec.n_interf * sizeof(vk_interface) != size) std::abort();
  for (vku32 i = 0; i < spec.n_interf; ++i) {
    const vk_interface& r = spec.interf[i];
    check_text(r.name);
    check_text(r.name_bridge);
    check_text(r.name_vlan);
    check_text(r.name_bond);
    check_text(r.bond_opts);
    check_text(r.ipv4);
    check_text(r.ipv4_mask);
    check_text(r.point);
    check_text(r.broadcast);
    for (int k = 0; k < VK_IF_ALIASES; ++k) {
      check_text(r.aliases[k]);
      check_text(r.aliases_mask[k]);
    }
    for (const auto& a : r.ipv6) check_text(a);
    if (r.ipv6_n > VK_IF_IPV6) std::abort();
  }
  vk_tcpip_spec_free(&spec);
  return 0;
}
