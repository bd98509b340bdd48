// desempacota_user_codes on arbitrary bytes.  A failure returns no array;
// codes that read are written again, and from the second writing on the
// bytes are stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/system/user_code.h"

namespace {

std::string pack(const clfwverify_user_code* c, int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_user_codes(&text, &len, c, n) != 0 || text == nullptr) std::abort();
  std::string s(text, static_cast<size_t>(len));
  std::free(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  clfwverify_user_code* c = reinterpret_cast<clfwverify_user_code*>(1);
  int n = -1;
  int rc = desempacota_user_codes(reinterpret_cast<const char*>(data), static_cast<int>(size), &c, &n);
  if (rc != 0) {
    if (c != nullptr || n != 0) std::abort();
    return 0;
  }
  std::string prev = pack(c, n);
  std::free(c);
  for (int round = 0; round < 2; round++) {
    clfwverify_user_code* back = nullptr;
    int m = 0;
    if (desempacota_user_codes(prev.c_str(), static_cast<int>(prev.size()), &back, &m) != 0 || m != n) std::abort();
    std::string again = pack(back, m);
    std::free(back);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
