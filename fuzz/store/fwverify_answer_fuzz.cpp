// Arbitrary bytes as fwverifyd's answer: the record reader, then the check of
// the answer file's name, which must name a plain file of the answer
// directory and hand back a terminated name that fits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/auth/fwverify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  proxy_auth_com ans;
  if (fwverify_parse_answer(data, size, &ans) != 0) {
    for (size_t i = 0; i < sizeof ans; ++i)
      if (reinterpret_cast<const uint8_t*>(&ans)[i] != 0) std::abort();  // nothing half-read
    return 0;
  }
  char base[sizeof ans.u.resp_get.resp_file];
  if (fwverify_answer_name(&ans.u.resp_get, base, sizeof base) != 0) return 0;
  size_t n = strnlen(base, sizeof base);
  if (n == 0 || n == sizeof base || std::strchr(base, '/') != nullptr) std::abort();
  if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) std::abort();
  return 0;
}
