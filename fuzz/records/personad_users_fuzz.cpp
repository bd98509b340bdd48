// desempacota_fwpersonad_users on arbitrary bytes.  A failure returns no
// array; an array that reads is written again, and from the second writing
// on the bytes are stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/system/personad_recs.h"

namespace {

std::string pack(const fwpersonad_users* u, int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_fwpersonad_users(&text, &len, u, n) != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  std::free(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fwpersonad_users* u = reinterpret_cast<fwpersonad_users*>(1);
  int n = -1;
  int rc = desempacota_fwpersonad_users(reinterpret_cast<const char*>(data), static_cast<int>(size), &u, &n);
  if (rc != 0 || n == 0) {
    if (u != nullptr || n != 0) std::abort();
    return 0;
  }
  std::string prev = pack(u, n);
  std::free(u);
  for (int round = 0; round < 2; round++) {
    fwpersonad_users* back = nullptr;
    int m = 0;
    if (desempacota_fwpersonad_users(prev.c_str(), static_cast<int>(prev.size()), &back, &m) != 0 || m != n)
      std::abort();
    std::string again = pack(back, m);
    std::free(back);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
