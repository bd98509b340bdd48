// desempacota_stat_list on arbitrary bytes.  A failure returns no array; an
// array that reads is written again, and from the second writing on the
// bytes are stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/system/stat.h"

namespace {

std::string pack(const Stat* s, vki32 n, vku32 last) {
  char* text = nullptr;
  int len = 0;
  if (empacota_stat_list(&text, &len, s, n, last) != 0 || text == nullptr) std::abort();
  std::string out(text, static_cast<size_t>(len));
  std::free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  Stat* s = reinterpret_cast<Stat*>(1);
  vki32 n = -1;
  vku32 last = 0;
  int rc = desempacota_stat_list(reinterpret_cast<const char*>(data), static_cast<int>(size), &s, &n, &last);
  if (rc != 0) {
    if (s != nullptr || n != 0) std::abort();
    return 0;
  }
  std::string prev = pack(s, n, last);
  std::free(s);
  for (int round = 0; round < 2; round++) {
    Stat* back = nullptr;
    vki32 m = 0;
    if (desempacota_stat_list(prev.c_str(), static_cast<int>(prev.size()), &back, &m, &last) != 0) std::abort();
    std::string again = pack(back, m, last);
    std::free(back);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
