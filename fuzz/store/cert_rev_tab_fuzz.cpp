// Arbitrary bytes as cert_rev.tab: one record per whole record of the file,
// linked afresh whatever the stored links hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "store/kxcert/fwkxtab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;  // fmemopen refuses a zero-length buffer
  cert_rev_salva* list = nullptr;
  int rc = fw_le_cert_rev_from(f, &list);
  fclose(f);
  if (rc != 0) std::abort();
  size_t n = 0;
  for (cert_rev_salva* r = list; r != nullptr; r = r->prox) n++;
  if (n != size / sizeof(cert_rev_salva)) std::abort();
  fw_libera_cert_rev(list);
  return 0;
}
