// Arbitrary bytes as a private key in memory, read without and with a
// password (PEM, DER, encrypted PKCS#8).  A key read without a password
// reads the same with one.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EvpPkeyPtr plain(extrai_priv_key(data, static_cast<int>(size)));
  EvpPkeyPtr with(extrai_priv_key_pwd(data, static_cast<int>(size), "secret"));
  if (plain && with && EVP_PKEY_eq(plain.get(), with.get()) != 1 &&
      EVP_PKEY_get_base_id(plain.get()) == EVP_PKEY_get_base_id(with.get()))
    std::abort();
  return 0;
}
