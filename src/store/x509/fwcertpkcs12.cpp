// PKCS#12 export and import of the firewall's certificates and keys.  The
// PKCS#12 bytes and their password come from the administration client:
// every length is checked by OpenSSL's decoder, and a file is written only
// after the integrity code checks.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"
#include "store/x509/fwcertfcn.h"
#include "store/x509/fwcertfcn_util.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"
#include "store/x509/fwx509_util.h"

namespace {

using Pkcs12Ptr = std::unique_ptr<PKCS12, FwSslDeleter<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FwSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;
// Frees the stack together with its elements; freeing the stack alone would leak each PKCS7 in it.
struct FreeP7s {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct FreeBags {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using P7sPtr = std::unique_ptr<STACK_OF(PKCS7), FreeP7s>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), FreeBags>;

// Files made by older systems protect their certificate bags with RC2-40,
// which only the legacy provider offers; loading any provider explicitly
// stops the default one from loading on its own, so both are loaded.
void load_legacy_provider() {
  // Unloaded at exit, before the leak check of sanitizer builds looks.
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* deflt = nullptr;
  // The providers are loaded once per process, on the first import, even when several threads
  // import at once.
  static std::once_flag once;
  std::call_once(once, [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    deflt = OSSL_PROVIDER_load(nullptr, "default");
    // A provider that fails to load is not an error here: its pointer stays null, the exit handler
    // skips it, and only files that need its algorithms fail later.
    ERR_clear_error();
    // atexit takes a plain function pointer, so this lambda cannot capture; it reaches the two
    // providers because they are static.
    std::atexit([] {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (deflt != nullptr) OSSL_PROVIDER_unload(deflt);
    });
  });
}

// Export and import both pass the password through here, so a null one means the same in both
// directions.
const char* pass_text(const char* passwd) { return passwd != nullptr ? passwd : ""; }

int report(ConfLTag tag, vku32 lockNum) { return confl_conf_changed_ex(tag, lockNum, -1) == 0 ? 0 : 10; }

// The request key (named "<subject hash>*.key") whose public key is the
// certificate's.  0 with the key; 5 none; 7 no directory.
int find_request_key(X509* cert, EvpPkeyPtr* key) {
  const std::string hash = fwx509::name_hash_text(X509_get_subject_name(cert));
  std::vector<std::string> names;
  if (!fwcert::list_names(kX509RequestDir, ".key", &names)) return 7;
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  for (const std::string& name : names) {
    // The subject hash only narrows the search, since several requests can share a subject; the
    // public key decides. An empty hash would be a prefix of every name, so it matches none.
    if (hash.empty() || name.compare(0, hash.size(), hash) != 0) continue;
    EvpPkeyPtr k(fwcert::read_key_file(fwcert::dir_path(kX509RequestDir, name)));
    // EVP_PKEY_eq gives negative values for key types that differ or cannot be compared, so only 1
    // counts as a match.
    if (k != nullptr && pub != nullptr && EVP_PKEY_eq(k.get(), pub) == 1) {
      *key = std::move(k);
      return 0;
    }
  }
  ERR_clear_error();
  return 5;
}

int key_for_export(X509* cert, const char* id, EvpPkeyPtr* key) {
  if (id == nullptr || id[0] == '\0') return find_request_key(cert, key);
  // A slash could lead the path out of the request directory, so such an id is answered as having
  // no key.
  if (std::strchr(id, '/') != nullptr) return 5;
  const size_t n = std::strlen(id);
  // "0a1b2c3d.00l" has 12 characters with "l" at index 11 and selects the local key; "0a1b2c3d.00"
  // has 11 and selects "0a1b2c3d.00.key" in the request directory.
  const std::string path = n == 12 && id[11] == 'l' ? vk_root_path(kX509LocalKeyFile)
                                                    : fwcert::dir_path(kX509RequestDir, std::string(id) + ".key");
  key->reset(fwcert::read_key_file(path));
  return *key != nullptr ? 0 : 5;
}

// What an import takes from the PKCS#12: its first private key and the first
// certificate bag that names its key (CA certificates carry no key id).
struct Imported {
  EvpPkeyPtr key;
  X509Ptr cert;
};

// 0 to go on, 3 to end the import.
int take_bag(const PKCS12_SAFEBAG* bag, const char* pass, Imported* got) {
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
      if (got->key == nullptr) {
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        // A plain key that does not convert leaves the field null and the walk goes on, so a later
        // bag may still supply the key; an encrypted one that fails ends the import.
        if (p8 != nullptr) got->key.reset(EVP_PKCS82PKEY(p8));
      }
      return 0;
    case NID_pkcs8ShroudedKeyBag: {
      if (got->key != nullptr) return 0;
      P8Ptr p8(PKCS12_decrypt_skey(bag, pass, -1));
      if (p8 == nullptr) return 3;
      got->key.reset(EVP_PKCS82PKEY(p8.get()));
      return got->key != nullptr ? 0 : 3;
    }
    case NID_certBag:
      if (got->cert != nullptr || PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) == nullptr) return 0;
      // Certificate bags can also hold other certificate kinds, which cannot become an X509.
      if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return 3;
      got->cert.reset(PKCS12_SAFEBAG_get1_cert(bag));
      return got->cert != nullptr ? 0 : 3;
    default:
      return 0;
  }
}

int read_pkcs12(const unsigned char* data, int size, const char* pass, Imported* got) {
  load_legacy_provider();
  const unsigned char* p = data;
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
  if (p12 == nullptr) return 3;
  // The length -1 means the password ends at its terminator. The check comes before anything is
  // unpacked, and it cannot tell a wrong password from altered contents: both give 8.
  if (PKCS12_verify_mac(p12.get(), pass, -1) != 1) return 8;
  P7sPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (safes == nullptr) return 3;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        break;
      case NID_pkcs7_encrypted:
        bags.reset(PKCS12_unpack_p7encdata(p7, pass, -1));
        break;
      default:
        break;
    }
    // Content of another type, or that cannot be unpacked, is passed over. If it held the key or
    // the certificate, the test after the loop returns 3.
    if (bags == nullptr) continue;
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      if (take_bag(sk_PKCS12_SAFEBAG_value(bags.get(), j), pass, got) != 0) return 3;
    }
  }
  return got->key != nullptr && got->cert != nullptr ? 0 : 3;
}

// Writes the certificate as PEM under `id` in the certificate directory.
int save_cert(X509* cert, const std::string& id) {
  std::string pem;
  if (!fwcert::cert_pem(cert, &pem)) return 1;
  return vk_save_file(fwcert::dir_path(kX509CertDir, id + ".cer").c_str(), pem.data(), pem.size(), 0644, nullptr,
                      nullptr) == 0
             ? 0
             : 1;
}

// Replaces the one local key, then stores the certificate under an id ending in "l", the form
// key_for_export maps back to that key.
int import_local(const Imported& got, const std::string& hash, vku32 lockNum) {
  if (fwcert::save_key_file(vk_root_path(kX509LocalKeyFile), got.key.get(), true, "root", "daemon") != 0) return 1;
  if (report(CONFL_CERT_X509_NEW_L_KEY, lockNum) != 0) return 10;
  std::string id;
  const int rc = fwcert::claim_id(kX509CertDir, hash, "l", ".cer", true, &id);
  if (rc != 0) return rc == fwcert::kIdsTaken ? 9 : 1;
  if (save_cert(got.cert.get(), id) != 0) {
    // The claim left an empty file under this id; removing it frees the number and keeps the empty
    // file from standing as a certificate.
    unlink(fwcert::dir_path(kX509CertDir, id + ".cer").c_str());
    return 1;
  }
  return 0;
}

// The id is claimed through the key file in the request directory, and the certificate is saved
// under the same id, so a later export by id finds the key belonging to it.
int import_request_key(const Imported& got, const std::string& hash, vku32 lockNum) {
  std::string id;
  const int rc = fwcert::claim_id(kX509RequestDir, hash, "", ".key", true, &id);
  if (rc != 0) return rc == fwcert::kIdsTaken ? 9 : 1;
  const std::string key_path = fwcert::dir_path(kX509RequestDir, id + ".key");
  if (fwcert::save_key_file(key_path, got.key.get(), true, nullptr, nullptr) != 0) {
    unlink(key_path.c_str());
    return 1;
  }
  if (report(CONFL_CERT_X509_REQ, lockNum) != 0) return 10;
  return save_cert(got.cert.get(), id);
}

}  // namespace

int fwx509_exporta_certificado_para_pkcs12(const unsigned char* cert, int certlen, const char* passwd, const char* id,
                                           unsigned char** buf, int* bufsize) {
  // The outputs are cleared before any check, so a caller that passed both pointers sees null and
  // 0 after every failure.
  if (buf != nullptr) *buf = nullptr;
  if (bufsize != nullptr) *bufsize = 0;
  if (cert == nullptr || buf == nullptr || bufsize == nullptr) return 3;
  X509Ptr x(extrai_x509_crt(cert, certlen));
  if (x == nullptr) return 3;
  EvpPkeyPtr key;
  if (int rc = key_for_export(x.get(), id, &key); rc != 0) return rc;
  // PKCS12_create refuses a key that does not belong to the certificate, which ends as result 1.
  // It also gives both bags a local key identifier, which take_bag needs to pick the certificate
  // on import.
  Pkcs12Ptr p12(PKCS12_create(pass_text(passwd), nullptr, key.get(), x.get(), nullptr, 0, 0, 0, 0, 0));
  if (p12 == nullptr) {
    ERR_clear_error();
    return 1;
  }
  const int n = i2d_PKCS12(p12.get(), nullptr);
  if (n <= 0) return 1;
  // The first i2d_PKCS12 call only measures. The buffer comes from malloc because the caller
  // releases it with free(), which would not suit memory allocated by OpenSSL.
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (out == nullptr) return 2;
  // i2d_PKCS12 moves the pointer it is given past the written bytes, so a copy is passed and out
  // keeps the start.
  unsigned char* p = out;
  if (i2d_PKCS12(p12.get(), &p) != n) {
    std::free(out);
    return 1;
  }
  *buf = out;
  *bufsize = n;
  return 0;
}

int fwx509_exporta_certificado_para_pkcs12_pelo_id(const char* id, const char* passwd, unsigned char** buf,
                                                   int* bufsize) {
  if (buf != nullptr) *buf = nullptr;
  if (bufsize != nullptr) *bufsize = 0;
  if (id == nullptr || id[0] == '\0' || std::strchr(id, '/') != nullptr) return 4;
  std::string bytes;
  const int rc = vk_read_bounded(fwcert::dir_path(kX509CertDir, std::string(id) + ".cer"), kX509MaxCertFile, &bytes);
  // errno is tested straight after the read, before another call can change it; only an absent
  // file gives 4, other failures give 1.
  if (rc == -1 && errno == ENOENT) return 4;
  if (rc != 0) return 1;
  // Passing id on makes the key come from the file of that id, or the local key, instead of a
  // search by public key.
  return fwx509_exporta_certificado_para_pkcs12(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                static_cast<int>(bytes.size()), passwd, id, buf, bufsize);
}

int fwx509_importa_certificado_de_pkcs12(const unsigned char* pkcs12, int pkcsSize, const char* passwd, int opcao,
                                         vku32 lockNum) {
  if (pkcs12 == nullptr || pkcsSize <= 0) return 3;
  Imported got;
  const int rc = read_pkcs12(pkcs12, pkcsSize, pass_text(passwd), &got);
  ERR_clear_error();
  // Up to here everything happened in memory, so a bad file or a wrong password leaves the stored
  // keys and certificates untouched.
  if (rc != 0) return rc;
  const std::string hash = fwx509::name_hash_text(X509_get_subject_name(got.cert.get()));
  if (hash.empty()) return 3;
  const int done = opcao == 1 ? import_local(got, hash, lockNum) : import_request_key(got, hash, lockNum);
  if (done != 0) return done;
  // The key was already reported by the import step; this second report covers the certificate and
  // is made only once its file is written.
  return report(CONFL_CERT_X509_INST, lockNum);
}
