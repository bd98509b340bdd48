// Arbitrary bytes as a geo or FQDN range file of either family, then the
// merge the rule expansion applies: every range read lies inside the input,
// and merged ranges come out sorted, disjoint and not adjacent.
#include <cstdint>
#include <cstdlib>

#include "store/rules/clfwexpand.h"
#include "store/rules/clfwgeoip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwsubnet_array4 a4{};
  if (clfw_parse_subnets4(data, size, &a4) == 0) {
    if (a4.size != size / 8 || (a4.size == 0) != (a4.data == nullptr)) std::abort();
    optimize_range_array4(&a4);
    for (int i = 1; i < a4.size; i++)
      if (a4.data[i].begin <= a4.data[i - 1].end + 1ull) std::abort();
    for (int i = 0; i < a4.size; i++)
      if (a4.data[i].begin > a4.data[i].end) std::abort();
  }
  std::free(a4.data);
  fwsubnet_array6 a6{};
  if (clfw_parse_subnets6(data, size, &a6) == 0) {
    if (a6.size != size / 32) std::abort();
    optimize_range_array6(&a6);
    for (int i = 1; i < a6.size; i++)
      if (ipv6_addr_comp(a6.data[i].begin, a6.data[i - 1].end) <= 0) std::abort();
  }
  std::free(a6.data);
  return 0;
}
