// Arbitrary bytes as the binary form of one profile.  What unpacks must pack
// to a form that unpacks and packs to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "roamlink/fwtprof.h"

namespace {

std::vector<uint8_t> pack(const FWT_Prof& p) {
  vku8* buf = nullptr;
  int len = 0;
  if (fwt_pack_prof_bin(&p, &buf, &len) != 0) std::abort();
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

void release(FWT_Prof* p) {
  auto* arr = static_cast<FWT_Prof*>(std::malloc(sizeof(FWT_Prof)));
  *arr = *p;
  fwt_destroy_profs_ex(&arr, 1, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::vector<uint8_t> exact(data, data + size);
  FWT_Prof p;
  const int rc = fwt_unpack_prof_bin(exact.data(), static_cast<int>(size), &p);
  if (rc != 0) {
    if (p.routes != nullptr || p.rules != nullptr) std::abort();
    return 0;
  }
  const std::vector<uint8_t> first = pack(p);
  release(&p);
  if (fwt_unpack_prof_bin(first.data(), static_cast<int>(first.size()), &p) != 0) std::abort();
  if (pack(p) != first) std::abort();
  release(&p);
  return 0;
}
