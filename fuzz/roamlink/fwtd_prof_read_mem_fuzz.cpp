// Arbitrary bytes as a binary profile list.  A list that reads must write
// back to a list that reads to the same count and writes the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "roamlink/fwtprof.h"

namespace {

std::vector<uint8_t> write(const FWT_Prof* profs, int n) {
  vku8* buf = nullptr;
  int len = 0;
  if (fwtd_prof_write_mem(profs, n, &buf, &len) != 0) std::abort();
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::vector<uint8_t> exact(data, data + size);
  FWT_Prof* profs = nullptr;
  int n = 0;
  const int rc = fwtd_prof_read_mem(&profs, &n, exact.empty() ? nullptr : exact.data(), static_cast<int>(size));
  if (rc != 0) {
    if (profs != nullptr || n != 0) std::abort();
    return 0;
  }
  const std::vector<uint8_t> first = write(profs, n);
  const int count = n;
  fwt_destroy_profs_ex(&profs, n, 1);
  if (fwtd_prof_read_mem(&profs, &n, first.empty() ? nullptr : first.data(), static_cast<int>(first.size())) != 0 ||
      n != count)
    std::abort();
  if (write(profs, n) != first) std::abort();
  fwt_destroy_profs_ex(&profs, n, 1);
  return 0;
}
