// A small public-key infrastructure made with the openssl command, once per
// build tree (test programs run in parallel: the first makes it, the others
// wait for it), in build/testdata/x509pki:
//
//   ca1          root CA "/C=BR/O=Vekmar Test/CN=Test Root CA 1" (EC key), with
//                an `openssl ca` database; its leaves (RSA 1024 keys):
//     good       valid 2020-2080, subject with O "Acme, Inc" and every field
//     expired    valid 2020-2021
//     future     valid 2090-2091
//     rev1..rev3 revoked, in that order (first, middle and last CRL entries)
//     slashy     CN "bob/OU=Admins"
//   crl1.pem     ca1's CRL (rev1..rev3), next update in 2120
//   crl1_old.pem ca1's CRL with last update 2020-01-01
//   ca2          another root "/C=BR/O=Other/CN=Test Root CA 2"; its leaf
//     other      with the same serial number as ca1's `good`, revoked in
//   crl2.pem     ca2's CRL
//   imposter     a self-signed CA with ca1's subject and another key, which
//                signed `forged` (issuer ca1's subject) and `crl_forged.pem`
//   ss_v1        a self-signed version 1 certificate (no extensions)
//   ku_nosign    self-signed, keyUsage digitalSignature only, no basicConstraints
//   ku_sign      self-signed, keyUsage keyCertSign only
//   challenge    the challenge bytes, and good's signatures over them:
//     sig_bare.bin     PKCS #1 over the bare SHA-1 digest (big-endian)
//     sig_info.bin     PKCS #1 over the SHA-1 DigestInfo (big-endian)
//     sig_prefixed.bin PKCS #1 over 12 bytes of 'A' and the digest
// Files: <name>.pem (certificates and CRLs), <name>.key, <name>.der.
#pragma once

#include <string>

// The directory, made on first use.
const std::string& pki_dir();
// The path of a file of it.
std::string pki(const std::string& file);
// The bytes of a file of it.
std::string pki_bytes(const std::string& file);
