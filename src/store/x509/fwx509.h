// The X.509 toolkit over OpenSSL 3: readers of certificates, private keys
// and revocation lists (PEM or DER, files or memory), the list of trusted
// certificate authorities (CAs) built from the global authentication
// settings and the entity table, verification against that list or against
// named CA files with the issuer's revocation list (CRL), the smart-card
// challenge check, the installation of a downloaded CRL, ASN.1 times, the
// subject fields of `fw_x509_group`, and the CA tests.
//
// Files (every path built with vk_root_path()):
//   kX509CaDir    CA certificates in PEM, one per file, named "%08x.%x": the
//                 OpenSSL subject-name hash of the CA and a sequence number
//                 (written by the CA installation, fwx509ca).
//   kX509CrlDir   the CRL of each CA, under its CA certificate's file name
//                 (written here, by fw_x509_valida_crl).
//   kX509CertDir, kX509RequestDir, kX509PrivateDir: installed certificates,
//                 requests with their keys, the local key (certificate
//                 requests and PKCS#12 code).
// A file name a caller passes (`ca_names`, `cert_name`, `cert_file`) names a
// file inside its directory; one that is empty or holds "/" is a file that
// does not exist.
//
// Ownership: every reader returns a new object the caller frees with
// OpenSSL's matching free (X509_free, X509_CRL_free, EVP_PKEY_free), or
// holds in a handle of fwx509_ptr.h.  Nothing is kept between calls; calls
// are as thread-safe as OpenSSL.  Failures are return values: nothing is
// logged or thrown, and the OpenSSL error queue of the calling thread is
// left empty.
//
// Verification reads the time from the system's clock (vk_time()), so tests
// move it instead of waiting.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <ctime>

#include "records/core/auth_global.h"
#include "records/core/entity.h"
#include "records/system/x509_group.h"
#include "runtime/types/vktypes.h"

constexpr const char* kX509Dir = "/vekmar/config/firewall/x509";
constexpr const char* kX509CaDir = "/vekmar/config/firewall/x509/ca";
constexpr const char* kX509CrlDir = "/vekmar/config/firewall/x509/crls";
constexpr const char* kX509CertDir = "/vekmar/config/firewall/x509/certs";
constexpr const char* kX509RequestDir = "/vekmar/config/firewall/x509/requests";
constexpr const char* kX509PrivateDir = "/vekmar/config/firewall/x509/private";

// Files larger than these are not read at all (a CRL of a large CA runs to
// some megabytes; a certificate to a few kilobytes).
constexpr size_t kX509MaxCertFile = 1u << 20;
constexpr size_t kX509MaxCrlFile = 64u << 20;

// Verification results, shared by every verification below (and passed on
// unchanged by the CA installation).  There is no 9.
enum {
  FW_X509_OK = 0,
  FW_X509_UNREADABLE = 1,      // the certificate cannot be read
  FW_X509_NO_ISSUER = 2,       // issuer unknown (OpenSSL errors 2 and 20; no CA of the list issued it)
  FW_X509_REVOKED = 3,         // OpenSSL error 23, or the serial number is in the issuer's CRL
  FW_X509_BAD_SIGNATURE = 4,   // OpenSSL error 7; a challenge signature that does not check
  FW_X509_OUT_OF_DATE = 5,     // not yet valid or expired (OpenSSL errors 9 and 10)
  FW_X509_NO_CRL_DIR = 6,      // the CRL directory cannot be opened
  FW_X509_NO_STORE = 7,        // the certificate store or verification context cannot be made
  FW_X509_NO_CA_LIST = 8,      // the entity table cannot be read, is empty, or the CA list cannot be built
  FW_X509_CRL_NOT_ADDED = 10,  // the issuer's CRL cannot be added to the store
  FW_X509_OTHER = 11,          // any other verification error of OpenSSL
  FW_X509_CA_FILE = -1,        // a named CA file cannot be loaded (fw_verifica_x509_ca)
};

// The result code for an OpenSSL verification error (X509_V_ERR_*).
int fw_x509_map_verify_error(int openssl_error);

// ---- readers

// One certificate from a file: PEM, else DER.  Null when the file cannot be
// opened, is larger than kX509MaxCertFile or holds neither.  `arquivo` is
// used as given.
X509* extrai_x509_crt_fp(const char* arquivo);
// The same from `certlen` bytes of memory (null for none or a length <= 0).
X509* extrai_x509_crt(const unsigned char* cert, int certlen);

// A private key from memory, PEM else DER (PKCS#8 or the key type's own
// form), without a password: an encrypted key reads as none (no terminal
// prompt).
EVP_PKEY* extrai_priv_key(const unsigned char* key, int keylen);
// A private key from memory: PEM (encrypted or not), else encrypted PKCS#8
// in DER, both with the password `pwd` (null: none).
EVP_PKEY* extrai_priv_key_pwd(const unsigned char* key, int keylen, const char* pwd);
// OpenSSL's password callback of the reader above: `userdata` is the
// password text.  0 (no password) when asked for a password to write with
// or with no `userdata`; otherwise copies at most `size` characters of it,
// without a terminator, and returns their number.
int extrai_priv_key_pwd_cb(char* buf, int size, int rwflag, void* userdata);

// A CRL from a file, read as PEM when a line holds "-----BEGIN X509 CRL----"
// and that line or a later one "-----END X509 CRL-----", else as DER.  Null
// when unreadable, empty or larger than kX509MaxCrlFile.  `arquivo` is used
// as given.
X509_CRL* extrai_x509_crl_fp(const char* arquivo);
// The same over bytes of memory.
X509_CRL* fw_x509_crl_from_mem(const unsigned char* data, size_t len);

// Makes every cipher and digest of OpenSSL available without reading
// OpenSSL's configuration file.  Called once, before any other use of
// OpenSSL by the program (afterwards the configuration may already be read).
// 0, or -1 when OpenSSL cannot be initialised.
int fw_x509_init();

// ---- subject fields

// Looks for the key `campo` ("CN=") in the one-line subject text `nome`
// ("/C=BR/O=Org/CN=name") and copies its value into `buffer` (at most
// `len` - 1 characters and a terminator): from after the key to the first
// "," anywhere after it, else to the first "/" after it, else to the end.
// Not found: `buffer` empty.  The text cannot tell a "/" inside a value from
// a field separator, so certificates are read by fw_x509_preenche_nome.
void fw_x509_parse_name(const char* nome, const char* campo, char* buffer, int len);
// Fills name (CN), dep (OU), company (O), city (L), state (ST), country (C)
// and email (emailAddress) of `group` from the first entry of each field
// type in the certificate's subject, written as OpenSSL's one-line form
// writes a value ("\xHH" for bytes outside printable ASCII), cut at its first
// "," and to the field's size.  A missing field is left empty; `id` is not
// changed.
void fw_x509_preenche_nome(X509* x509, fw_x509_group* group);
// The same for a certificate in memory (PEM or DER): 0, or -1 when it does
// not read (the fields then untouched).
int fw_x509_preenche_nome_by_buf(const unsigned char* buf, int len, fw_x509_group* group);

// The CA directory's file of the CA whose subject is `nomeca`: the first
// entry, in directory order, whose name starts with the name's hash, is at
// most 11 characters long and holds a certificate of that subject.  Its name
// goes into `arqNome` (12 bytes, cleared first).  0 found; 1 not found or the
// directory cannot be opened.
int fw_procura_arquivo_ca(X509_NAME* nomeca, char arqNome[12]);

// ---- lists of trusted CAs

typedef struct _fx509_ca_list {
  vku16 ca_id;    // the CA entity's identifier
  char name[37];  // the CA entity's name
  X509* x509;     // the CA's certificate, owned by the list
} fx509_ca_list;

// Builds the list of CAs the global authentication settings trust
// (`ca_list` of `auth_g`, when `ca_enabled`), in their order, from the CA
// entities (type 6) of the name-sorted table `ents`.  A name with no CA
// entity or with a certificate that does not read is skipped.  `auth_g`
// null: the settings are read from their file.  A list already in
// `*ca_list` is freed first.  No trusted CA leaves a null list and count 0.
// 0; -1 `ents` null or `ent_size` < 1, the settings unreadable, or no memory.
int fw_x509_build_ca_list_from_ents(auth_global* auth_g, fx509_ca_list** ca_list, int* n_cas, const Entity* ents,
                                    int ent_size);
// The same from the entity table file (-1 when it cannot be read).
int fw_x509_build_ca_list(auth_global* auth_g, fx509_ca_list** ca_list, int* n_cas);
// Frees every certificate and the array; the pointer null, the count 0.
void fw_x509_free_ca_list(fx509_ca_list** ca_list, int* n_cas);

// ---- verification (results: the codes above)

// Verifies `x509` (still the caller's) against the CAs of the list and its
// issuer's CRL: the first file of the CRL directory whose name starts with
// the issuer-name hash and whose CRL has that issuer.
int fw_verifica_x509_ex(X509* x509, const fx509_ca_list* ca_list, int n_cas);
// Against the CAs the settings trust, found in `ents` (8 when `ents` is null,
// `ent_size` < 1 or the list cannot be built).
int fw_verifica_x509_from_ents(X509* x509, const Entity* ents, int ent_size);
// The same with the entity table file (8 when it cannot be read).
int fw_verifica_x509(X509* x509);
// A certificate in bytes (PEM or DER; 1 when it does not read) against the
// CA files named in `ca_names` (file names in the CA directory, each ended by
// a zero byte, the list by an empty name; -1 when one does not load).
int fw_verifica_x509_ca(const unsigned char* cert, int cert_len, const char* ca_names);

// The smart-card check: the certificate (PEM or DER) verifies against the
// list, and `sig` is its RSA key's PKCS #1 signature over the SHA-1 digest of
// `challenge`: either a bare 20-byte digest in big-endian order, or, from a
// card that returns it in little-endian order, the bare digest or the SHA-1
// DigestInfo.  On return `group` holds the certificate's subject fields (all
// empty when it does not read) and, on success, the vouching CA's `ca_id`;
// `nome_ca` (at least 37 bytes) that CA's entity name, empty otherwise.
// 0; 1 the certificate does not read; a verification code; 4 the signature
// does not check (also a key that is not RSA); 2 no CA of the list has the
// certificate's issuer as subject.
int fw_x509_verifica_desafio(const unsigned char* cert, int certlen, const unsigned char* challenge, int challen,
                             const unsigned char* sig, int siglen, const fx509_ca_list* ca_list, int n_cas,
                             fw_x509_group* group, char* nome_ca);

// ---- CRLs

// Installs the CRL in the file `temp_file` (a path used as given) as the CRL
// of the CA whose certificate is the CA directory's file `cert_file`: its
// issuer must be that CA's subject, its signature must check with that CA's
// key, and its last update must not be older than that of the CRL already
// installed.  The checked bytes replace the installed CRL atomically (a
// temporary file in the CRL directory renamed over it), then `temp_file` is
// removed.  0 installed; 1 refused or not written (the installed CRL and
// `temp_file` then untouched).
int fw_x509_valida_crl(const char* temp_file, const char* cert_file);
// The next-update time (seconds since 1970, UTC) of the CRL directory's file
// `cert_name`; 0 when it does not read as a CRL or has none.
time_t fw_x509_get_crl_time(const char* cert_name);
// The public key of the CA directory's certificate `cert_file`, or null.  The
// caller frees it with EVP_PKEY_free.
EVP_PKEY* fw_x509_retorna_chave_ca(const char* cert_file);

// ---- times

// An ASN.1 UTCTime (two-digit years 69 to 99 are 1969 to 1999, 00 to 68 are
// 2000 to 2068) or GeneralizedTime, with seconds, as seconds since 1970 UTC;
// a zone "+hhmm" or "-hhmm" is taken off or added.  0 when it is neither, is
// malformed, or has no seconds.
time_t fw_extrai_ans1time(const ASN1_TIME* tempo);
// OpenSSL's one-line printed form of the time ("Jan  1 12:00:00 2020 GMT")
// in a new text the caller frees with free(); null for null, a failure or no
// memory.
char* timestring(const ASN1_TIME* time);

// ---- CA tests

// 1 when an extension of the certificate is a basicConstraints extension
// that decodes and says CA; else 0.
int fw_checa_basic_constraints(X509* x509);
// May the certificate act as a CA?  From the extensions OpenSSL decodes (done
// here first): 0 a keyUsage without keyCertSign; else with basicConstraints 1
// for CA and 0 for not; else 3 for a self-signed version 1 certificate, 2
// otherwise.  Any non-zero answer means it may.
int ca_check(X509* x);
