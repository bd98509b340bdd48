// Arbitrary bytes as cert_bn.fw: the record comes only from a whole head,
// and every number handed back has 1 to 128 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "store/kxcert/fwkxcert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;  // fmemopen refuses a zero-length buffer
  cert_negociacao neg;
  vki32 when;
  key_pairs keys;
  int rc = fw_recebe_cert_local_from(f, &neg, &when, &keys);
  fclose(f);
  if (rc == 0 && size < FW_CERT_BN_HEAD) std::abort();
  if ((rc == 2) != (size == 0)) std::abort();
  BIGNUM* slots[] = {keys.rsa_publica, keys.rsa_privada, keys.modulo_rsa, keys.dh_publica, keys.dh_privada, keys.p};
  for (BIGNUM* n : slots) {
    if (n == nullptr) {
      if (rc == 0) std::abort();
      continue;
    }
    if (BN_num_bytes(n) > static_cast<int>(FW_KX_BN_LEN)) std::abort();
  }
  fw_key_pairs_free(&keys);
  return 0;
}
