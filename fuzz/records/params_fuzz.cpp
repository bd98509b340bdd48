// desempacota_parametros on arbitrary bytes, with and without an expected
// action count.  A failure returns no record; a record that reads is
// written again, and from the second writing on the bytes are stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/system/params.h"
#include "support/doc_round_trip.h"

namespace {

std::string pack(const parametro_reg* p, int last) {
  char* text = nullptr;
  int len = 0;
  int rc = empacota_parametros(&text, &len, p, 0, last);
  return fuzz_doc::take(rc, text, len);
}

parametro_reg* unpack(const char* data, size_t size, int expected, int* last) {
  parametro_reg* p = nullptr;
  int acoes = expected;
  int rc = desempacota_parametros(data, static_cast<int>(size), &p, &acoes, last);
  if (rc != 0 && p != nullptr) std::abort();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  for (int expected : {0, 391}) {
    int last = 0;
    parametro_reg* p = unpack(text, size, expected, &last);
    if (p == nullptr) continue;
    std::string prev = pack(p, last);
    std::free(p);
    for (int round = 0; round < 2; round++) {
      p = unpack(prev.c_str(), prev.size(), 0, &last);
      if (p == nullptr) std::abort();
      std::string again = pack(p, last);
      std::free(p);
      if (round == 1 && again != prev) std::abort();
      prev = again;
    }
  }
  return 0;
}
