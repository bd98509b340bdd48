// File helpers shared by the certificate-request and PKCS#12 units (not for
// other callers).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace fwcert {

// The path under the root of `name` in the system directory `dir`.
std::string dir_path(const char* dir, const std::string& name);

// The names in `dir` ending in `suffix`, in directory order; false when the
// directory cannot be opened.
bool list_names(const char* dir, const char* suffix, std::vector<std::string>* names);

constexpr int kIdsTaken = 9;

// The first free identifier "<hash>.NN<suffix>" (NN 00-99) whose file
// "<id><ext>" in `dir` does not exist.  With `create` the file is created
// exclusively (empty, 0600) so that a concurrent caller cannot take the same
// number.  0 with `id` set; kIdsTaken; -1 when the file cannot be created.
int claim_id(const char* dir, const std::string& hash, const char* suffix, const char* ext, bool create,
             std::string* id);

// Writes the private key (PKCS #1 PEM, or unencrypted PKCS #8 PEM with
// `pkcs8`) and, for RSA, the RSA public key (PKCS #1 PEM) to `path` through a
// temporary file of mode 0600 and a rename; owner and group by name when
// given.  0, or -1.
int save_key_file(const std::string& path, EVP_PKEY* key, bool pkcs8, const char* owner, const char* group);

// The private key of a key file (an unencrypted PEM); null when absent or
// unreadable.
EVP_PKEY* read_key_file(const std::string& path);

X509_REQ* read_req_file(const std::string& path);
X509* read_cert_pem_file(const std::string& path);
bool req_pem(X509_REQ* req, std::string* pem);
bool cert_pem(X509* cert, std::string* pem);
// The public key's DER (SubjectPublicKeyInfo).
bool pubkey_der(const EVP_PKEY* key, std::string* der);

}  // namespace fwcert
