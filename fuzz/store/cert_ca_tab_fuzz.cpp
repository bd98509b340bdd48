// Arbitrary bytes as cert_ca.tab: as many records as whole ones in the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/kxcert/fwkxtab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;  // fmemopen refuses a zero-length buffer
  cert_ca* recs = nullptr;
  int count = -1;
  int rc = fw_le_cert_ca_from(f, &recs, &count);
  fclose(f);
  if (rc != 0 || static_cast<size_t>(count) != size / sizeof(cert_ca) || (recs == nullptr) != (count == 0))
    std::abort();
  if (count > 0 && std::memcmp(recs, data, static_cast<size_t>(count) * sizeof(cert_ca)) != 0) std::abort();
  std::free(recs);
  return 0;
}
