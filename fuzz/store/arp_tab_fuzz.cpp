// Arbitrary bytes as a proxy-ARP table (the first byte picks arp.tab or
// arp6.tab): a table is taken exactly when it holds whole records, every
// device name comes back terminated, and the records written back read again
// as the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/cluster/fwneigh.h"

namespace {

template <typename Rec>
void check(const uint8_t* data, size_t size, bool (*parse)(const void*, size_t, std::vector<Rec>*)) {
  std::vector<Rec> v;
  const bool ok = parse(data, size, &v);
  if (ok != (size % sizeof(Rec) == 0)) std::abort();
  if (!ok) return;
  if (v.size() != size / sizeof(Rec)) std::abort();
  for (const Rec& r : v)
    if (strnlen(r.dev, sizeof r.dev) == sizeof r.dev) std::abort();
  std::vector<Rec> back;
  if (!parse(v.data(), v.size() * sizeof(Rec), &back) || back.size() != v.size()) std::abort();
  if (!v.empty() && std::memcmp(back.data(), v.data(), v.size() * sizeof(Rec)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    check<fwneigh6_addr>(data + 1, size - 1, &fwneigh6_parse_table);
  else
    check<fwneigh_addr>(data + 1, size - 1, &fwneigh_parse_table);
  return 0;
}
