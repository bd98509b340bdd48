// Owning handles for OpenSSL objects: every object the X.509 code creates is
// held in one of these from the moment it exists, so no early return leaks
// it.  `.release()` hands an object to a caller that frees it itself.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

template <auto Free>
struct FwSslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, FwSslDeleter<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, FwSslDeleter<X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FwSslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FwSslDeleter<X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, FwSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FwSslDeleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, FwSslDeleter<BIO_free_all>>;

// Big numbers and their scratch context (the key-exchange certificate's
// arithmetic).  A number that held a secret is freed with BN_clear_free.
#include <openssl/bn.h>
using BnPtr = std::unique_ptr<BIGNUM, FwSslDeleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, FwSslDeleter<BN_CTX_free>>;
