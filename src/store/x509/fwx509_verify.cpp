// Lists of trusted CAs, verification with the issuer's CRL, and the
// smart-card challenge check.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/libera.h"
#include "runtime/crypto/fwsha.h"
#include "runtime/sys/vkclock.h"
#include "store/auth/clfwverify.h"
#include "store/entity/clfwentity.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509_util.h"

// Builds lists of trusted CAs, verifies certificates against them and checks smart-card
// signatures. The CAs come from the entity table, picked by the names in the authentication
// settings, or from PEM files in the CA directory. Both ways end in verify_in, which runs
// OpenSSL's chain check and then looks the serial number up in the issuer's CRL. The challenge
// check passes through that verification before it opens the signature. A built list belongs to
// the caller until fw_x509_free_ca_list.
int fw_x509_map_verify_error(int openssl_error) {
  switch (openssl_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return FW_X509_NO_ISSUER;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return FW_X509_BAD_SIGNATURE;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return FW_X509_OUT_OF_DATE;
    case X509_V_ERR_CERT_REVOKED:
      return FW_X509_REVOKED;
    // An error with no case of its own ends here, for example
    // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT for a self-signed certificate that is not in the
    // store.
    default:
      return FW_X509_OTHER;
  }
}

// ---- CA lists

void fw_x509_free_ca_list(fx509_ca_list** ca_list, int* n_cas) {
  // The count bounds the X509_free calls, so `n_cas` must still hold the number the list was built
  // with. Both outputs are reset, which makes a second call harmless.
  if (ca_list != nullptr && *ca_list != nullptr) {
    const int n = n_cas != nullptr ? *n_cas : 0;
    for (int i = 0; i < n; i++) X509_free((*ca_list)[i].x509);
    std::free(*ca_list);
    *ca_list = nullptr;
  }
  if (n_cas != nullptr) *n_cas = 0;
}

namespace {

// The names of an entity-name list (each ended by a zero byte, the list by
// an empty name).
std::vector<const char*> list_names(const char* list) {
  std::vector<const char*> names;
  // The bytes CA1, zero, CA2, zero, zero give two names: `p` steps by 4 twice and stops on the
  // empty one. The pointers lead into `list`, which must outlive them.
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) names.push_back(p);
  return names;
}

// The settings given, or read from their file and released on leaving.
class AuthSettings {
 public:
  explicit AuthSettings(auth_global* given) : ag_(given) {
    if (ag_ == nullptr && fw_recebe_auth_global(&owned_) == 0) ag_ = owned_;
  }
  // Only settings read here are in `owned_`; those given by the caller are not released.
  ~AuthSettings() { libera_auth_global(&owned_); }
  AuthSettings(const AuthSettings&) = delete;
  AuthSettings& operator=(const AuthSettings&) = delete;
  const auth_global* get() const { return ag_; }

 private:
  auth_global* ag_;
  auth_global* owned_ = nullptr;
};

}  // namespace

// Gives 0 even when no CA is found, with a null list and a zero count; -1 is for bad arguments,
// unreadable settings or no memory. The list already in `ca_list` is freed first, so both outputs
// must be initialized before the first call.
int fw_x509_build_ca_list_from_ents(auth_global* auth_g, fx509_ca_list** ca_list, int* n_cas, const Entity* ents,
                                    int ent_size) {
  if (ca_list == nullptr || n_cas == nullptr) return -1;
  fw_x509_free_ca_list(ca_list, n_cas);
  if (ents == nullptr || ent_size < 1) return -1;
  AuthSettings settings(auth_g);
  const auth_global* ag = settings.get();
  if (ag == nullptr) return -1;
  const std::vector<const char*> names = ag->ca_enabled != 0 ? list_names(ag->ca_list) : std::vector<const char*>{};
  if (names.empty()) return 0;
  // One slot per name is the upper limit. Names that are skipped leave no gap, because `n` moves
  // only when an entry is filled.
  auto* list = static_cast<fx509_ca_list*>(std::calloc(names.size(), sizeof(fx509_ca_list)));
  if (list == nullptr) return -1;
  int n = 0;
  for (const char* name : names) {
    const Entity* e = fw_procura_entity_bin(ents, ent_size, name);
    // Only a CA entity's union holds a certificate: another type's bytes there are not a pointer.
    if (e == nullptr || e->type != ENT_CA) continue;
    X509* x = extrai_x509_crt(e->u.ca.cert, e->u.ca.certlen);
    if (x == nullptr) continue;
    list[n].x509 = x;
    list[n].ca_id = e->u.ca.ca_id;
    std::snprintf(list[n].name, sizeof list[n].name, "%.36s", e->name);
    n++;
  }
  if (n == 0) {
    std::free(list);
    return 0;
  }
  *ca_list = list;
  *n_cas = n;
  return 0;
}

int fw_x509_build_ca_list(auth_global* auth_g, fx509_ca_list** ca_list, int* n_cas) {
  Entity* ents = nullptr;
  int n = 0;
  if (fw_recebe_entity(&ents, &n) != 0) {
    fw_x509_free_ca_list(ca_list, n_cas);
    return -1;
  }
  const int r = fw_x509_build_ca_list_from_ents(auth_g, ca_list, n_cas, ents, n);
  fw_destroy_ents(ents, n);
  return r;
}

// ---- verification

namespace {

bool revoked_in(X509_CRL* crl, const X509* x) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  // A CRL without revocations may have a null stack, for which the count is -1, so the loop does
  // not run.
  const int n = sk_X509_REVOKED_num(revoked);
  for (int i = 0; i < n; i++)
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0) return true;
  return false;
}

// OpenSSL's chain verification of `x` against the store (no untrusted
// intermediates, default flags, the system's clock), then the serial number
// against the issuer's CRL.
int verify_in(X509_STORE* store, X509_STORE_CTX* ctx, X509* x, X509_CRL* crl) {
  if (X509_STORE_CTX_init(ctx, store, x, nullptr) != 1) {
    ERR_clear_error();
    return FW_X509_NO_STORE;
  }
  // Validity dates are judged by vk_time() instead of OpenSSL's own reading of the time.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), vk_time());
  const int ok = X509_verify_cert(ctx);
  // The error must be read before the cleanup, which resets the context.
  const int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_cleanup(ctx);
  ERR_clear_error();
  if (ok != 1) return fw_x509_map_verify_error(err);
  // The default flags do not make OpenSSL consult the CRL, so this lookup is what applies it. It
  // covers the serial of `x` alone, and a null `crl` skips it. Chain errors come first: a
  // certificate both expired and revoked gives FW_X509_OUT_OF_DATE.
  if (crl != nullptr && revoked_in(crl, x)) return FW_X509_REVOKED;
  return FW_X509_OK;
}

}  // namespace

int fw_verifica_x509_ex(X509* x509, const fx509_ca_list* ca_list, int n_cas) {
  if (x509 == nullptr) return FW_X509_UNREADABLE;
  X509CrlPtr crl;
  if (!fwx509::find_issuer_crl(X509_get_issuer_name(x509), &crl)) return FW_X509_NO_CRL_DIR;
  X509StorePtr store(X509_STORE_new());
  // Declared after the store, so it is freed before the store it refers to.
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return FW_X509_NO_STORE;
  // The store takes its own reference to each certificate, so the list keeps its ownership. A null
  // list leaves the store without CAs.
  for (int i = 0; ca_list != nullptr && i < n_cas; i++)
    if (ca_list[i].x509 != nullptr) X509_STORE_add_cert(store.get(), ca_list[i].x509);
  ERR_clear_error();
  if (crl && X509_STORE_add_crl(store.get(), crl.get()) != 1) {
    ERR_clear_error();
    return FW_X509_CRL_NOT_ADDED;
  }
  return verify_in(store.get(), ctx.get(), x509, crl.get());
}

int fw_verifica_x509_from_ents(X509* x509, const Entity* ents, int ent_size) {
  if (ents == nullptr || ent_size <= 0) return FW_X509_NO_CA_LIST;
  fx509_ca_list* list = nullptr;
  int n = 0;
  // The null settings make the builder read them from their file. An empty list is no error here;
  // the chain check then runs without CAs.
  if (fw_x509_build_ca_list_from_ents(nullptr, &list, &n, ents, ent_size) != 0) return FW_X509_NO_CA_LIST;
  const int r = fw_verifica_x509_ex(x509, list, n);
  fw_x509_free_ca_list(&list, &n);
  return r;
}

int fw_verifica_x509(X509* x509) {
  Entity* ents = nullptr;
  int n = 0;
  if (fw_recebe_entity(&ents, &n) != 0) return FW_X509_NO_CA_LIST;
  const int r = fw_verifica_x509_from_ents(x509, ents, n);
  fw_destroy_ents(ents, n);
  return r;
}

int fw_verifica_x509_ca(const unsigned char* cert, int cert_len, const char* ca_names) {
  X509Ptr x(extrai_x509_crt(cert, cert_len));
  if (!x) return FW_X509_UNREADABLE;
  X509StorePtr store(X509_STORE_new());
  if (!store) return FW_X509_NO_STORE;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
  if (lookup == nullptr) {
    ERR_clear_error();
    return FW_X509_NO_STORE;
  }
  for (const char* name : list_names(ca_names)) {
    std::string path;
    // One name that dir_file refuses, or whose file loads no certificate, fails the whole call;
    // the remaining names are not tried.
    if (!fwx509::dir_file(kX509CaDir, name, &path) ||
        X509_LOOKUP_load_file(lookup, path.c_str(), X509_FILETYPE_PEM) <= 0) {
      ERR_clear_error();
      return FW_X509_CA_FILE;
    }
  }
  X509CrlPtr crl;
  if (!fwx509::find_issuer_crl(X509_get_issuer_name(x.get()), &crl)) return FW_X509_NO_CRL_DIR;
  if (crl && X509_STORE_add_crl(store.get(), crl.get()) != 1) {
    ERR_clear_error();
    return FW_X509_CRL_NOT_ADDED;
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx) return FW_X509_NO_STORE;
  return verify_in(store.get(), ctx.get(), x.get(), crl.get());
}

// ---- smart-card challenge

namespace {

// The DER prefix of a SHA-1 DigestInfo; the 20-byte digest follows it.
constexpr unsigned char kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                             0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr size_t kSha1InfoLen = sizeof kSha1DigestInfo + SHA1_DIGEST_LEN;

// The PKCS #1 (type 1) payload of `sig` under the RSA public key; false when
// the signature does not open.
bool rsa_open(EVP_PKEY* key, const unsigned char* sig, size_t siglen, std::vector<unsigned char>* out) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The payload is never longer than the modulus: a buffer of the key's size
  // holds whatever the card's signature opens to.
  out->assign(static_cast<size_t>(std::max(EVP_PKEY_get_size(key), 1)), 0);
  // `n` goes in as the room and comes back as the payload length: with a 2048-bit key, 256 goes in
  // and a bare SHA-1 digest brings back 20. No digest type is set on the context, so the payload's
  // format is left for signed_digest to test.
  size_t n = out->size();
  const bool ok = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx.get(), out->data(), &n, sig, siglen) == 1;
  ERR_clear_error();
  out->resize(ok ? n : 0);
  return ok;
}

// The signed digest: a big-endian signature must open to the bare digest; a
// card that gives its signature in little-endian order signs either the bare
// digest or the SHA-1 DigestInfo, nothing else (a longer payload whose last
// bytes happen to match would let a forged low-exponent signature through).
bool signed_digest(EVP_PKEY* key, const unsigned char* sig, size_t siglen, unsigned char digest[SHA1_DIGEST_LEN]) {
  std::vector<unsigned char> payload;
  if (rsa_open(key, sig, siglen, &payload)) {
    // Once the signature opens in big-endian order, a wrong length is final and the reversed order
    // is not tried.
    if (payload.size() != SHA1_DIGEST_LEN) return false;
    std::memcpy(digest, payload.data(), SHA1_DIGEST_LEN);
    return true;
  }
  std::vector<unsigned char> reversed(sig, sig + siglen);
  std::reverse(reversed.begin(), reversed.end());
  if (!rsa_open(key, reversed.data(), reversed.size(), &payload)) return false;
  if (payload.size() == SHA1_DIGEST_LEN) {
    std::memcpy(digest, payload.data(), SHA1_DIGEST_LEN);
    return true;
  }
  // The length must be exactly 35, the 15 prefix bytes and the 20 of the digest, before the prefix
  // is compared.
  if (payload.size() == kSha1InfoLen && std::memcmp(payload.data(), kSha1DigestInfo, sizeof kSha1DigestInfo) == 0) {
    std::memcpy(digest, payload.data() + sizeof kSha1DigestInfo, SHA1_DIGEST_LEN);
    return true;
  }
  return false;
}

}  // namespace

// `nome_ca` needs 37 bytes. Both outputs are cleared first; the name part of `group` is handled
// before verification, but the CA's id and name are set only on success.
int fw_x509_verifica_desafio(const unsigned char* cert, int certlen, const unsigned char* challenge, int challen,
                             const unsigned char* sig, int siglen, const fx509_ca_list* ca_list, int n_cas,
                             fw_x509_group* group, char* nome_ca) {
  if (group != nullptr) std::memset(group, 0, sizeof *group);
  if (nome_ca != nullptr) nome_ca[0] = '\0';
  X509Ptr x(extrai_x509_crt(cert, certlen));
  if (!x) return FW_X509_UNREADABLE;
  fw_x509_preenche_nome(x.get(), group);
  const int r = fw_verifica_x509_ex(x.get(), ca_list, n_cas);
  if (r != FW_X509_OK) return r;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return FW_X509_BAD_SIGNATURE;
  // A null challenge is accepted only with length 0, in which case the expected digest is that of
  // no bytes.
  if (sig == nullptr || siglen <= 0 || challen < 0 || (challenge == nullptr && challen > 0))
    return FW_X509_BAD_SIGNATURE;
  unsigned char digest[SHA1_DIGEST_LEN];
  if (!signed_digest(key, sig, static_cast<size_t>(siglen), digest)) return FW_X509_BAD_SIGNATURE;
  SHA1_CTX sha;
  unsigned char expected[SHA1_DIGEST_LEN];
  SHA1Init(&sha);
  if (challen > 0) SHA1Update(&sha, challenge, static_cast<vku32>(challen));
  SHA1Final(expected, &sha);
  if (CRYPTO_memcmp(digest, expected, SHA1_DIGEST_LEN) != 0) return FW_X509_BAD_SIGNATURE;
  const X509_NAME* issuer = X509_get_issuer_name(x.get());
  // Verification does not tell which CA matched, so the issuer is looked up by name; the first
  // list entry with that subject gives the id and name.
  for (int i = 0; ca_list != nullptr && i < n_cas; i++) {
    if (ca_list[i].x509 == nullptr || X509_NAME_cmp(X509_get_subject_name(ca_list[i].x509), issuer) != 0) continue;
    if (group != nullptr) group->id = ca_list[i].ca_id;
    if (nome_ca != nullptr) std::snprintf(nome_ca, 37, "%.36s", ca_list[i].name);
    return FW_X509_OK;
  }
  return FW_X509_NO_ISSUER;
}
