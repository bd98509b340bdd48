// Helpers shared by the X.509 units (not for other callers).
#pragma once

#include <openssl/x509.h>

#include <string>

#include "store/x509/fwx509_ptr.h"

namespace fwx509 {

// The path, under the root, of the file `name` in the system directory
// `dir`; false for a null or empty name or one that holds "/".
bool dir_file(const char* dir, const char* name, std::string* path);

// "%08lx" of OpenSSL's subject-name hash of `name` ("" when it cannot be
// computed).
std::string name_hash_text(const X509_NAME* name);

// The issuer's CRL: the first file of the CRL directory, in directory order,
// whose name starts with the issuer-name hash and which reads as a CRL of
// that issuer.  False when the directory cannot be opened; true with a null
// `crl` when there is none.
bool find_issuer_crl(const X509_NAME* issuer, X509CrlPtr* crl);

}  // namespace fwx509
