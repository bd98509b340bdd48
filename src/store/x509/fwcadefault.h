// The appliance's default certificate authority: a self-signed RSA CA made on
// demand, handed out as PEM texts (the key as AES-256-CBC PKCS#8 under the CA
// key password), saved to and read back from a directory the caller names.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

// The CA key password comes from this file (first line, up to 64
// characters); absent or empty, the built-in default, under which the keys
// already stored on appliances were encrypted.  The file is root:daemon 0640:
// the programs that read the CA files read the password too.
constexpr const char* kCaKeyPassFile = "/vekmar/config/firewall/x509/ca_key_password";
constexpr const char* kCaDefaultCertName = ".ca_default.cert";
constexpr const char* kCaDefaultKeyName = ".ca_default.key";

// The password setting (the file's, or the default).
std::string fw_ca_key_password();

// A new RSA key of `n_bits` bits, exponent 65537; null on failure.
EVP_PKEY* generate_rsa_key(int n_bits);

// Adds the extension `nid` made from the configuration text `value`, with
// `cert` as issuer and subject.  0, or -1.
int fw_x509_add_ext(X509* cert, int nid, const char* value);

// A new default CA: 0 with both objects handed over, or -1 with none.
int generate_ca_certificate(X509** ca_cert, EVP_PKEY** priv_key);

// A new default CA as texts (no terminators) and a copy of the password
// (terminated); the caller frees all three with free().  0; -1 no
// certificate; -2 no memory stream; -3 no memory for the certificate text;
// -4 no memory for the password; -6 no key text.  On failure every pointer
// is null and `cert_len`/`key_len` 0.
int get_ca_certificate_key_and_pass(char** cert_buff, size_t* cert_len, char** key_buff, size_t* key_len,
                                    char** pass_buff);

// Saves the certificate as ".ca_default.cert" (0644) and the key as
// ".ca_default.key" (0640), both daemon:daemon, atomically.  0, or -1 (a
// failed key save leaves the certificate file written).
int save_ca_certificate_and_key_in_dir(const char* cert_buff, size_t cert_len, const char* key_buff, size_t key_len,
                                       const char* dir);

// Reads both files back (each with a zero byte appended, counted in its
// length) and a copy of the password.  0, or -1 with every pointer null.
int get_ca_certificate_key_and_pass_from_dir(char** cert_buff, size_t* cert_len, char** key_buff, size_t* key_len,
                                             char** pass_buff, const char* dir);
