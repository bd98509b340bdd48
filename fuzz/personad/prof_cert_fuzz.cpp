// Arbitrary key files through the key store's reader.  With the first byte
// odd the public-key record's digest is made right first, so the checks
// behind it (e, the modulus, d undoing e) are reached too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "personad/clfwpersona.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0 && file.size() >= sizeof(fwpersonad_cert)) {
    fwpersonad_cert rec;
    std::memcpy(&rec, file.data(), sizeof rec);
    fwpersonad_sign_cert(&rec);
    std::memcpy(file.data(), &rec, sizeof rec);
  }
  fwpersonad_cert cert;
  vku8 priv[FWPERSONAD_RSA_BYTES];
  if (fw_parse_prof_cert(file.data(), file.size(), &cert, priv) == 0) {
    if (file.size() < PROF_CERT_FILE_BYTES || std::memcmp(&cert, file.data(), sizeof cert) != 0 ||
        std::memcmp(priv, file.data() + sizeof cert, sizeof priv) != 0)
      std::abort();
  } else {
    for (vku8 b : priv)
      if (b != 0) std::abort();  // nothing half-read
  }
  return 0;
}
