// Arbitrary bytes as a rule block.  What unpacks must pack to a block that
// unpacks and packs to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "roamlink/flt.h"

namespace {

std::vector<uint8_t> pack(const FLT_rule* rules, int n) {
  int len = 0;
  if (flt_pack_rules(rules, n, nullptr, &len) != 0) std::abort();
  vku8* buf = nullptr;
  if (flt_pack_rules(rules, n, &buf, &len) != 0) std::abort();
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::vector<uint8_t> exact(data, data + size);
  FLT_rule* rules = nullptr;
  int n = 0;
  const int rc = flt_unpack_rules(exact.data(), static_cast<int>(size), &rules, &n);
  if (rc != 0) {
    if (rc != -1 || rules != nullptr || n != 0) std::abort();
    return 0;
  }
  const std::vector<uint8_t> first = pack(rules, n);
  if (first.size() > size) std::abort();
  flt_destroy_rules(&rules, &n);
  if (flt_unpack_rules(first.data(), static_cast<int>(first.size()), &rules, &n) != 0) std::abort();
  if (pack(rules, n) != first) std::abort();
  flt_destroy_rules(&rules, &n);
  return 0;
}
