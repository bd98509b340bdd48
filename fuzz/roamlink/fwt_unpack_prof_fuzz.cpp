// Arbitrary bytes as a profiles document.  What unpacks must pack to a
// document that unpacks and packs to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "roamlink/fwtprof.h"

namespace {

std::string pack(const FWT_Prof* profs, int n) {
  char* buf = nullptr;
  int len = 0;
  if (fwt_pack_prof_ex(profs, n, &buf, &len) != 0) std::abort();
  std::string out(buf, static_cast<size_t>(len));
  std::free(buf);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  FWT_Prof* profs = nullptr;
  int n = 0;
  if (fwt_unpack_prof_ex(text.data(), static_cast<int>(size), &profs, &n) != 0) {
    if (profs != nullptr || n != 0) std::abort();
    return 0;
  }
  const std::string first = pack(profs, n);
  const int count = n;
  fwt_destroy_profs_ex(&profs, n, 1);
  if (fwt_unpack_prof_ex(first.data(), static_cast<int>(first.size()), &profs, &n) != 0 || n != count) std::abort();
  if (pack(profs, n) != first) std::abort();
  fwt_destroy_profs_ex(&profs, n, 1);
  return 0;
}
