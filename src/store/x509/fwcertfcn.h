// The firewall's own X.509 certificates for IPsec: RSA keys and certificate
// requests (PKCS #10) for a subject the administrator types, installation of
// the certificate a CA issued for a request (matched by subject and public
// key), listings of requests and certificates as the fixed records the
// administration client receives, and PKCS#12 export and import.
//
// Files (under vk_root_path()):
//   kX509RequestDir/<id>.csr   a request, PEM
//   kX509RequestDir/<id>.key   its own key (not for local-key requests), 0600
//   kX509PrivateDir/firewall.key  the local key, 0600
//   kX509CertDir/<id>.cer      an installed certificate
// Identifiers are "%08x.%02d" (subject-name hash, first free number 0-99) and
// "%08x.%02dl" for requests made with the local key.  An identifier is
// claimed by creating its file exclusively, so two requests of one subject at
// once never share it.  Key files are written through a temporary file and a
// rename, so they are never readable by others, not even briefly; key bytes
// are never logged.
//
// Results are the codes given per function; nothing is logged.  Every change
// is reported to the change log under the caller's lock number.
#pragma once

#include <openssl/x509.h>

#include <cstddef>

#include "runtime/types/vktypes.h"

#pragma pack(push, 1)
struct FWCERTFCN_COMMON_NAME_ {
  char emailAddress[81];
  char countryName[3];
  char stateOrProvinceName[81];
  char localityName[81];
  char organizationName[81];
  char organizationalUnitName[81];
  char commonName[81];
};
typedef FWCERTFCN_COMMON_NAME_ FWCERTFCN_COMMON_NAME;

struct FWCERTFCN_SUBJECT_ALT_NAME {
  vku8 type;  // creation: 0 DNS, 1 e-mail; listings: 2 DNS, 1 e-mail, 0 other/none
  char value[81];
};

struct FWCERTFCN_REQ_DATA_ {
  char id[13];
  vku8 keySize;  // 1 = 1024 bits, 2 = 2048, 0 = the existing local key; listings 4 = other
  vku8 storedIn;
  FWCERTFCN_COMMON_NAME subject;
  FWCERTFCN_SUBJECT_ALT_NAME subjectAltName;
  char keyPass[30];
};
typedef FWCERTFCN_REQ_DATA_ FWCERTFCN_REQ_DATA;

struct FWCERTFCN_CERT_DATA_ {
  char id[13];
  char file[30];
  FWCERTFCN_COMMON_NAME issuer;
  FWCERTFCN_COMMON_NAME subject;
  FWCERTFCN_SUBJECT_ALT_NAME subjectAltName;
  char validityNotBefore[30];
  char validityNotAfter[30];
};
typedef FWCERTFCN_CERT_DATA_ FWCERTFCN_CERT_DATA;
#pragma pack(pop)

static_assert(sizeof(FWCERTFCN_COMMON_NAME) == 489);
static_assert(offsetof(FWCERTFCN_COMMON_NAME, countryName) == 81);
static_assert(offsetof(FWCERTFCN_COMMON_NAME, stateOrProvinceName) == 84);
static_assert(offsetof(FWCERTFCN_COMMON_NAME, localityName) == 165);
static_assert(offsetof(FWCERTFCN_COMMON_NAME, organizationName) == 246);
static_assert(offsetof(FWCERTFCN_COMMON_NAME, organizationalUnitName) == 327);
static_assert(offsetof(FWCERTFCN_COMMON_NAME, commonName) == 408);
static_assert(sizeof(FWCERTFCN_SUBJECT_ALT_NAME) == 82);
static_assert(offsetof(FWCERTFCN_SUBJECT_ALT_NAME, value) == 1);
static_assert(sizeof(FWCERTFCN_REQ_DATA) == 616);
static_assert(offsetof(FWCERTFCN_REQ_DATA, keySize) == 13);
static_assert(offsetof(FWCERTFCN_REQ_DATA, storedIn) == 14);
static_assert(offsetof(FWCERTFCN_REQ_DATA, subject) == 15);
static_assert(offsetof(FWCERTFCN_REQ_DATA, subjectAltName) == 504);
static_assert(offsetof(FWCERTFCN_REQ_DATA, keyPass) == 586);
static_assert(sizeof(FWCERTFCN_CERT_DATA) == 1163);
static_assert(offsetof(FWCERTFCN_CERT_DATA, file) == 13);
static_assert(offsetof(FWCERTFCN_CERT_DATA, issuer) == 43);
static_assert(offsetof(FWCERTFCN_CERT_DATA, subject) == 532);
static_assert(offsetof(FWCERTFCN_CERT_DATA, subjectAltName) == 1021);
static_assert(offsetof(FWCERTFCN_CERT_DATA, validityNotBefore) == 1103);
static_assert(offsetof(FWCERTFCN_CERT_DATA, validityNotAfter) == 1133);

constexpr const char* kX509LocalKeyFile = "/vekmar/config/firewall/x509/private/firewall.key";

// `opcao` bits of x509_cria_requisicao.
constexpr int FWCERT_REQ_LOCAL_KEY = 1;
constexpr int FWCERT_REQ_STORE = 2;

// Creates a request for data->subject/subjectAltName/keySize (signed with
// SHA-256).  With `data` and `out`, *out receives the PEM text (no
// terminator; free()) and *outSize its length.  0; 1 general failure; 2 no
// memory; 3 bad keySize; 5 local key wanted but absent; 6 request file not
// written; 9 all identifiers taken; 10 change not reported.
int x509_cria_requisicao(const FWCERTFCN_REQ_DATA* data, char** out, int* outSize, int opcao, const void* seed,
                         int seedSize, vku32 lockNum);

// Adds subjectAltName (type 0 DNS, 1 e-mail) and a critical CA-false
// basicConstraints.  0, or -1 (other types too).  Null SubAltName: 0, nothing.
int fwx509_add_subaltname_to_req(X509_REQ* req, int SubAltNameType, const char* SubAltName);

// Listings, sorted by id; *data is freed with free().  0; 2 no memory; 3 a
// null argument; 7 the directory cannot be opened.
int fwx509_carrega_requisicoes(FWCERTFCN_REQ_DATA** data, int* n);
int fwx509_carrega_certificados(FWCERTFCN_CERT_DATA** data, int* n);
int compara_requisicoes(const void* a, const void* b);
int compara_certificados(const void* a, const void* b);

// Installs a certificate (PEM or DER) over the request it answers; `opcao`
// 1: local-key requests only.  0; 1 certificate not written (the request
// stays); 2 public key not encoded; 3 bad certificate; 4 no request matches;
// 7 request directory not opened; 10 change not reported; 11 no
// subjectAltName.
int fwx509_instala_certificado(const unsigned char* cert, int certlen, int opcao, vku32 lockNum);

void getCommonName(FWCERTFCN_COMMON_NAME* fwName, const X509_NAME* sslName);
int fwCommonNameCmp(const FWCERTFCN_COMMON_NAME* a, const FWCERTFCN_COMMON_NAME* b);

// PKCS#12 (fwcertpkcs12.cpp).
// A DER PKCS#12 of the certificate (PEM or DER) and its private key under
// `passwd`, with OpenSSL's default algorithms.  The key: with `id`, the local
// key for a 12-character id ending in "l", else the request key of `id`;
// without, the request key whose public key is the certificate's.  *buf is
// freed with free().  0; 1 no key or PKCS#12 object; 2 no memory; 3 a null
// argument or a bad certificate; 5 no key; 7 request directory not opened.
int fwx509_exporta_certificado_para_pkcs12(const unsigned char* cert, int certlen, const char* passwd, const char* id,
                                           unsigned char** buf, int* bufsize);
// The same for the installed certificate of `id`: 4 when it is absent, 1
// when it cannot be read.
int fwx509_exporta_certificado_para_pkcs12_pelo_id(const char* id, const char* passwd, unsigned char** buf,
                                                   int* bufsize);
// Imports a DER PKCS#12 (older files with RC2/3DES bags too): the key
// becomes the local key (`opcao` 1) or a request key (0), the certificate is
// installed.  0; 1 a file not written; 3 not PKCS#12, no usable key or no
// certificate bag with a local key identifier; 8 wrong password (nothing
// written); 9 all identifiers taken; 10 change not reported.
int fwx509_importa_certificado_de_pkcs12(const unsigned char* pkcs12, int pkcsSize, const char* passwd, int opcao,
                                         vku32 lockNum);
