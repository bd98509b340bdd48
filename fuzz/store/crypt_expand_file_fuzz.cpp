// Arbitrary bytes as crypt_ex-450.tab: whole records only, and every pair of
// them compared both ways (key lengths from the file never read past a key).
#include <cstdint>
#include <cstdlib>

#include "store/rules/clfwcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<crypt_expand> v = clfw_parse_crypt_expand(data, size);
  if (v.size() != size / sizeof(crypt_expand)) std::abort();
  for (const crypt_expand& a : v) {
    if (fw_compare_crypt_expand(&a, &a) != 0) std::abort();
    for (const crypt_expand& b : v)
      if ((fw_compare_crypt_expand(&a, &b) == 0) != (fw_compare_crypt_expand(&b, &a) == 0)) std::abort();
  }
  return 0;
}
