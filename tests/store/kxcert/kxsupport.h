// Shared pieces of the key-exchange certificate tests.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "store/kxcert/fwkxcert.h"
#include "store/x509/fwx509_ptr.h"

namespace kxfix {

// A certificate as its CA would issue it, for a fresh 1024-bit RSA key whose
// private exponent goes to `d` (all numbers little-endian, 128 bytes).
inline bool make_cert(cert_certificacao* cert, vku8 d[FW_KX_BN_LEN]) {
  std::memset(cert, 0, sizeof *cert);
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (key == nullptr) return false;
  struct {
    const char* name;
    vku8* out;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_E, cert->rsa_publica},
               {OSSL_PKEY_PARAM_RSA_N, cert->modulo_rsa},
               {OSSL_PKEY_PARAM_RSA_D, d}};
  for (auto& p : parts) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), p.name, &bn) != 1) return false;
    BnPtr hold(bn);
    if (BN_bn2lebinpad(bn, p.out, FW_KX_BN_LEN) < 0) return false;
  }
  cert->versao = htons(1);
  cert->entidade = htons(7);
  cert->n_redes = 1;
  std::strcpy(cert->nome, "gateway-a");
  cert->ips[0] = htonl(0x0a000000);
  cert->masks[0] = htonl(0xffffff00);
  for (size_t i = 0; i < FW_KX_BN_LEN; i++) cert->md5[i] = static_cast<vku8>(i * 7);
  return true;
}

}  // namespace kxfix
