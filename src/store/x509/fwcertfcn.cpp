// Certificate requests, their listing and the installation of issued
// certificates.  Shared file helpers are in fwcertfcn_util.h (the PKCS#12 unit
// uses them too).
#include "store/x509/fwcertfcn.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/x509/fwcadefault.h"
#include "store/x509/fwcertfcn_util.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"
#include "store/x509/fwx509_util.h"

namespace {

using X509ReqPtr = std::unique_ptr<X509_REQ, FwSslDeleter<X509_REQ_free>>;
using ExtStackPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION),
                    decltype([](STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); })>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, FwSslDeleter<GENERAL_NAMES_free>>;

// A fixed field as a text: up to its first zero, never past its end.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  // A field filled to its last byte has no zero; strnlen then stops at N and the whole field is
  // taken.
  return std::string(field, strnlen(field, N));
}

// Adds the seven subject fields in a fixed order. The file names of a request derive from the hash
// of this name, so changing the order or the set of entries would change the names given to new
// requests of the same subject.
bool add_subject(X509_NAME* name, const FWCERTFCN_COMMON_NAME& s) {
  const struct {
    const char* field;
    std::string value;
  } entries[] = {
      {"emailAddress", field_text(s.emailAddress)},
      {"C", field_text(s.countryName)},
      {"ST", field_text(s.stateOrProvinceName)},
      {"L", field_text(s.localityName)},
      {"O", field_text(s.organizationName)},
      {"OU", field_text(s.organizationalUnitName)},
      {"CN", field_text(s.commonName)},
  };
  for (const auto& e : entries) {
    // OpenSSL checks each value's length against its own table: the country needs exactly two
    // characters and the others at least one. An empty field therefore refuses the whole request.
    if (X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(e.value.data()),
                                   static_cast<int>(e.value.size()), -1, 0) != 1)
      return false;
  }
  return true;
}

// The caller's seed bytes (at most 20) and then the low byte of the time, 30
// bytes in all, mixed into OpenSSL's generator (which is seeded on its own).
void feed_seed(const void* seed, int seedSize) {
  unsigned char buf[30];
  int n = 0;
  if (seed != nullptr && seedSize > 0) {
    // A seed of 8 bytes fills places 0 to 7 and the time byte the other 22; a seed of 50 bytes
    // gives its first 20, leaving 10 for the time byte.
    n = std::min(seedSize, 20);
    std::memcpy(buf, seed, static_cast<size_t>(n));
  }
  const unsigned char t = static_cast<unsigned char>(vk_time() & 0xff);
  for (; n < 30; ++n) buf[n] = t;
  // The 0.0 credits these bytes with no entropy, so the generator never counts a guessable seed as
  // randomness.
  RAND_add(buf, sizeof buf, 0.0);
}

// A new RSA key for keySize 1 (1024 bits) or 2 (2048); 3 for another size.
int new_key(int keySize, EvpPkeyPtr* key) {
  if (keySize != 1 && keySize != 2) return 3;
  key->reset(generate_rsa_key(keySize == 1 ? 1024 : 2048));
  return *key != nullptr ? 0 : 1;
}

// Tells the configuration log of a change and turns a failure into code 10. Callers report after
// the file is written or removed, so 10 means that the change on disk stands but its notice
// failed.
int report(ConfLTag tag, vku32 lockNum) { return confl_conf_changed_ex(tag, lockNum, -1) == 0 ? 0 : 10; }

// Creates the key for the request and stores it as the request's design
// says; fills `id` (without extension).  Codes of x509_cria_requisicao.
int prepare_key(const FWCERTFCN_REQ_DATA& data, int opcao, const std::string& hash, const void* seed, int seedSize,
                vku32 lockNum, EvpPkeyPtr* key, std::string* id) {
  // With the local-key bit, a size of 1 or 2 makes a new local key and size 0 reuses the stored
  // one. Without the bit a key is always made, and size 0 is refused by new_key with 3.
  const bool local = (opcao & FWCERT_REQ_LOCAL_KEY) != 0;
  if (!local || data.keySize != 0) {
    feed_seed(seed, seedSize);
    if (int rc = new_key(data.keySize, key); rc != 0) return rc;
  }
  if (local) {
    if (data.keySize != 0) {
      // The new local key replaces the old one here, before the request gets its number; a later
      // failure does not bring the old key back.
      if (fwcert::save_key_file(vk_root_path(kX509LocalKeyFile), key->get(), false, nullptr, nullptr) != 0) return 1;
      if (report(CONFL_CERT_X509_NEW_L_KEY, lockNum) != 0) return 10;
    } else {
      // Size 0 with the local-key bit: code 5 says that no local key could be read.
      key->reset(fwcert::read_key_file(vk_root_path(kX509LocalKeyFile)));
      if (*key == nullptr) return 5;
    }
    // The request file claims the number when it is stored; otherwise
    // nothing is written and the first free number is only named.
    const int rc = fwcert::claim_id(kX509RequestDir, hash, "l", ".csr", (opcao & FWCERT_REQ_STORE) != 0, id);
    // 9 when the numbers for this hash are used up, 6 for any other failure to claim one.
    return rc == fwcert::kIdsTaken ? 9 : rc != 0 ? 6 : 0;
  }
  // Here the key file claims the number, whatever the store bit says, because the key has to be
  // kept even when the request text is only returned.
  const int rc = fwcert::claim_id(kX509RequestDir, hash, "", ".key", true, id);
  if (rc != 0) return rc == fwcert::kIdsTaken ? 9 : 1;
  const std::string key_path = fwcert::dir_path(kX509RequestDir, *id + ".key");
  if (fwcert::save_key_file(key_path, key->get(), false, nullptr, nullptr) != 0) {
    // Removes the claimed file, which frees its number for the next request.
    unlink(key_path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int fwx509_add_subaltname_to_req(X509_REQ* req, int SubAltNameType, const char* SubAltName) {
  // No name to add is a success, and the request then gets no extension at all, basic constraints
  // included.
  if (SubAltName == nullptr) return 0;
  if (req == nullptr || (SubAltNameType != 0 && SubAltNameType != 1)) return -1;
  GenNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gen = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // Until they are joined below, `gen` and `text` are separate objects and both need freeing here;
  // the free functions accept null.
  if (names == nullptr || gen == nullptr || text == nullptr ||
      ASN1_STRING_set(text, SubAltName, static_cast<int>(std::strlen(SubAltName))) != 1) {
    GENERAL_NAME_free(gen);
    ASN1_IA5STRING_free(text);
    return -1;
  }
  // `gen` now owns `text`, so from here freeing `gen` releases both.
  GENERAL_NAME_set0_value(gen, SubAltNameType == 0 ? GEN_DNS : GEN_EMAIL, text);
  // The push returns the new number of names, 1 here. Once it succeeds `names` owns `gen`, which
  // must then not be freed separately.
  if (sk_GENERAL_NAME_push(names.get(), gen) <= 0) {
    GENERAL_NAME_free(gen);
    return -1;
  }
  // A fresh record has the CA flag off, so the request asks for an end-entity certificate.
  std::unique_ptr<BASIC_CONSTRAINTS, FwSslDeleter<BASIC_CONSTRAINTS_free>> bc(BASIC_CONSTRAINTS_new());
  ExtStackPtr exts(sk_X509_EXTENSION_new_null());
  if (bc == nullptr || exts == nullptr) return -1;
  // The second argument is the critical flag: the alternative name is not critical, the basic
  // constraints are.
  for (X509_EXTENSION* ext :
       {X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()), X509V3_EXT_i2d(NID_basic_constraints, 1, bc.get())}) {
    if (ext == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) <= 0) {
      X509_EXTENSION_free(ext);
      ERR_clear_error();
      return -1;
    }
  }
  // The extensions are encoded into an attribute of the request, so `exts` still frees its own.
  // This has to happen before the request is signed.
  if (X509_REQ_add_extensions(req, exts.get()) != 1) {
    ERR_clear_error();
    return -1;
  }
  return 0;
}

int x509_cria_requisicao(const FWCERTFCN_REQ_DATA* data, char** out, int* outSize, int opcao, const void* seed,
                         int seedSize, vku32 lockNum) {
  // The outputs are cleared before any check, so an early refusal leaves no stale pointer. Codes 6
  // and 10 can come back after `*out` was filled, so the caller frees it whatever the result.
  if (out != nullptr) *out = nullptr;
  if (outSize != nullptr) *outSize = 0;
  if (data == nullptr) return 1;
  // Checked before any key is made: a refused alternative name must not
  // leave a key file behind or replace the local key.
  if (data->subjectAltName.type != 0 && data->subjectAltName.type != 1) return 1;
  X509ReqPtr req(X509_REQ_new());
  if (req == nullptr || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return 1;
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!add_subject(name, data->subject)) {
    ERR_clear_error();
    return 1;
  }
  // The hash of the subject is the base of the file names, so the subject must be complete by now.
  // Requests with the same subject share the hash and differ by their number.
  const std::string hash = fwx509::name_hash_text(name);
  if (hash.empty()) return 1;

  EvpPkeyPtr key;
  std::string id;
  if (int rc = prepare_key(*data, opcao, hash, seed, seedSize, lockNum, &key, &id); rc != 0) return rc;
  const std::string csr_path = fwcert::dir_path(kX509RequestDir, id + ".csr");
  const bool store = (opcao & FWCERT_REQ_STORE) != 0;
  // A claimed request file is removed again when the request fails.
  struct Unclaim {
    // Null when there is nothing to remove: the request is not stored, or its number was claimed
    // by a key file instead. Otherwise it points at `csr_path`, which is declared earlier and so
    // still exists when the destructor runs.
    const std::string* path;
    ~Unclaim() {
      if (path != nullptr) unlink(path->c_str());
    }
  } unclaim{store && (opcao & FWCERT_REQ_LOCAL_KEY) != 0 ? &csr_path : nullptr};

  const std::string alt = field_text(data->subjectAltName.value);
  // The signature covers the extensions and the public key, so both are set before X509_REQ_sign,
  // which returns the signature's length.
  if (fwx509_add_subaltname_to_req(req.get(), data->subjectAltName.type, alt.c_str()) != 0 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return 1;
  }
  std::string pem;
  if (!fwcert::req_pem(req.get(), &pem)) return 1;
  if (out != nullptr) {
    *out = static_cast<char*>(std::malloc(pem.size()));
    // The text is copied without a terminating zero; its length is known only through `outSize`.
    if (*out == nullptr) return 2;
    std::memcpy(*out, pem.data(), pem.size());
    if (outSize != nullptr) *outSize = static_cast<int>(pem.size());
  }
  if (store) {
    if (vk_save_file(csr_path.c_str(), pem.data(), pem.size(), 0644, nullptr, nullptr) != 0) return 6;
    // The file now holds the finished request, so it is kept even if the report below fails.
    unclaim.path = nullptr;
    if (report(CONFL_CERT_X509_REQ, lockNum) != 0) return 10;
  }
  return 0;
}

// Fills the fixed fields from an OpenSSL name. A part the name lacks becomes an empty text, and
// when a part occurs more than once the first one is taken.
void getCommonName(FWCERTFCN_COMMON_NAME* fwName, const X509_NAME* sslName) {
  std::memset(fwName, 0, sizeof *fwName);
  if (sslName == nullptr) return;
  const struct {
    int nid;
    char* field;
    int size;
  } entries[] = {
      {NID_pkcs9_emailAddress, fwName->emailAddress, sizeof fwName->emailAddress},
      {NID_countryName, fwName->countryName, sizeof fwName->countryName},
      {NID_stateOrProvinceName, fwName->stateOrProvinceName, sizeof fwName->stateOrProvinceName},
      {NID_localityName, fwName->localityName, sizeof fwName->localityName},
      {NID_organizationName, fwName->organizationName, sizeof fwName->organizationName},
      {NID_organizationalUnitName, fwName->organizationalUnitName, sizeof fwName->organizationalUnitName},
      {NID_commonName, fwName->commonName, sizeof fwName->commonName},
  };
  for (const auto& e : entries) {
    // A negative result means that the part is absent. A value too long for its field is cut to
    // leave room for the zero, so a field of 81 bytes keeps 80 characters.
    if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(sslName), e.nid, e.field, e.size) < 0) e.field[0] = '\0';
    e.field[e.size - 1] = '\0';
  }
  ERR_clear_error();
}

// Compares field by field, case-sensitively, and the first difference decides the sign. The e-mail
// address is compared last, although add_subject puts it first.
int fwCommonNameCmp(const FWCERTFCN_COMMON_NAME* a, const FWCERTFCN_COMMON_NAME* b) {
  const size_t offsets[] = {offsetof(FWCERTFCN_COMMON_NAME, countryName),
                            offsetof(FWCERTFCN_COMMON_NAME, stateOrProvinceName),
                            offsetof(FWCERTFCN_COMMON_NAME, localityName),
                            offsetof(FWCERTFCN_COMMON_NAME, organizationName),
                            offsetof(FWCERTFCN_COMMON_NAME, organizationalUnitName),
                            offsetof(FWCERTFCN_COMMON_NAME, commonName),
                            offsetof(FWCERTFCN_COMMON_NAME, emailAddress)};
  const auto* pa = reinterpret_cast<const char*>(a);
  const auto* pb = reinterpret_cast<const char*>(b);
  for (size_t off : offsets) {
    // These bounds must follow the sizes of the record's fields: 3 bytes for the country and 81
    // for the others. A bound beyond a field's end could read into the next one.
    const size_t size = off == offsetof(FWCERTFCN_COMMON_NAME, countryName) ? 3 : 81;
    if (int c = std::strncmp(pa + off, pb + off, size); c != 0) return c;
  }
  return 0;
}

// ---- listings

namespace {

// The listing's identifier: the name's first 12 characters, cut at a dot in
// the twelfth place.
void list_id(const char* name, char id[13]) {
  std::memset(id, 0, 13);
  const size_t n = strnlen(name, 12);
  std::memcpy(id, name, n);
  // "abcdef01234.csr" gives "abcdef01234", while "abcdef01234l.csr" keeps all twelve characters
  // "abcdef01234l". Only the twelfth place is checked for a dot.
  if (n == 12 && id[11] == '.') id[11] = '\0';
}

void fill_alt_name(GENERAL_NAMES* names, FWCERTFCN_SUBJECT_ALT_NAME* alt) {
  std::memset(alt, 0, sizeof *alt);
  if (names == nullptr || sk_GENERAL_NAME_num(names) < 1) return;
  // Only the first alternative name is listed; further ones are ignored, even when the first is of
  // another type.
  const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, 0);
  if (g->type != GEN_DNS && g->type != GEN_EMAIL) return;
  // In a listing 0 means no usable name, 1 an e-mail address and 2 a DNS name.
  // x509_cria_requisicao takes 0 for DNS and 1 for e-mail, so a listed type cannot be passed back
  // to it unchanged.
  alt->type = g->type == GEN_DNS ? 2 : 1;
  const ASN1_IA5STRING* s = g->type == GEN_DNS ? g->d.dNSName : g->d.rfc822Name;
  // The copy leaves at least the last byte untouched, so the zero from the memset ends the text.
  // The max keeps a negative length from turning into a huge size_t.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(ASN1_STRING_length(s), 0)), sizeof alt->value - 1);
  std::memcpy(alt->value, ASN1_STRING_get0_data(s), n);
  // A name with a zero inside stays cut at it.
}

bool fill_request(const std::string& path, const char* name, FWCERTFCN_REQ_DATA* r) {
  X509ReqPtr req(fwcert::read_req_file(path));
  // An unreadable file returns before the record is touched, so list_dir can use the same slot for
  // the next file.
  if (req == nullptr) return false;
  list_id(name, r->id);
  getCommonName(&r->subject, X509_REQ_get_subject_name(req.get()));
  const int bits = X509_REQ_get0_pubkey(req.get()) != nullptr ? EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req.get())) : 0;
  // 4 stands for every other size, and also for a key that cannot be read, whose bits count as 0.
  // new_key does not accept it.
  r->keySize = bits == 1024 ? 1 : bits == 2048 ? 2 : 4;
  ExtStackPtr exts(X509_REQ_get_extensions(req.get()));
  GenNamesPtr names(
      exts != nullptr ? static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr))
                      : nullptr);
  fill_alt_name(names.get(), &r->subjectAltName);
  ERR_clear_error();
  return true;
}

bool fill_certificate(const std::string& path, const char* name, FWCERTFCN_CERT_DATA* c) {
  X509Ptr x(fwcert::read_cert_pem_file(path));
  if (x == nullptr) return false;
  list_id(name, c->id);
  // At most 29 characters of the file name are kept.
  std::snprintf(c->file, sizeof c->file, "%.29s", name);
  getCommonName(&c->issuer, X509_get_issuer_name(x.get()));
  getCommonName(&c->subject, X509_get_subject_name(x.get()));
  GenNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  fill_alt_name(names.get(), &c->subjectAltName);
  ERR_clear_error();
  return true;
}

// Shared by both listings: `fill` turns one file into one record. An empty directory gives 0 with
// a null array, an unreadable one 7, and short memory 2. The caller frees the array with free(),
// so the records must stay plain data that calloc and qsort can handle.
template <typename Rec, typename Fill>
int list_dir(const char* dir, const char* suffix, Fill fill, Rec** data, int* n) {
  if (data == nullptr || n == nullptr) return 3;
  *data = nullptr;
  *n = 0;
  std::vector<std::string> names;
  if (!fwcert::list_names(dir, suffix, &names)) return 7;
  if (names.empty()) return 0;
  // There is one slot for each name, zeroed, so fields that `fill` does not set read as 0 or
  // empty.
  Rec* recs = static_cast<Rec*>(std::calloc(names.size(), sizeof(Rec)));
  if (recs == nullptr) return 2;
  int filled = 0;
  for (const std::string& name : names) {
    // A file that does not parse is left out and its slot reused: five names with one bad file
    // give four adjacent records and a count of 4. If none parses, the count is 0 but the array is
    // not null and still has to be freed.
    if (fill(fwcert::dir_path(dir, name), name.c_str(), &recs[filled])) ++filled;
  }
  std::qsort(recs, static_cast<size_t>(filled), sizeof(Rec),
             std::is_same_v<Rec, FWCERTFCN_REQ_DATA> ? compara_requisicoes : compara_certificados);
  *data = recs;
  *n = filled;
  return 0;
}

}  // namespace

// Orders the listing by identifier. The bound is the field's size, so an identifier without a zero
// is not read past its end.
int compara_requisicoes(const void* a, const void* b) {
  return std::strncmp(static_cast<const FWCERTFCN_REQ_DATA*>(a)->id, static_cast<const FWCERTFCN_REQ_DATA*>(b)->id,
                      sizeof(FWCERTFCN_REQ_DATA::id));
}

int compara_certificados(const void* a, const void* b) {
  return std::strncmp(static_cast<const FWCERTFCN_CERT_DATA*>(a)->id, static_cast<const FWCERTFCN_CERT_DATA*>(b)->id,
                      sizeof(FWCERTFCN_CERT_DATA::id));
}

int fwx509_carrega_requisicoes(FWCERTFCN_REQ_DATA** data, int* n) {
  // The suffix also matches the "l.csr" files, so requests made with the local key are listed too.
  return list_dir<FWCERTFCN_REQ_DATA>(kX509RequestDir, ".csr", fill_request, data, n);
}

int fwx509_carrega_certificados(FWCERTFCN_CERT_DATA** data, int* n) {
  return list_dir<FWCERTFCN_CERT_DATA>(kX509CertDir, ".cer", fill_certificate, data, n);
}

// ---- installation

int fwx509_instala_certificado(const unsigned char* cert, int certlen, int opcao, vku32 lockNum) {
  if (cert == nullptr) return 3;
  X509Ptr x(extrai_x509_crt(cert, certlen));
  if (x == nullptr) return 3;
  // Returns 11 for a certificate without an alternative name. The search starts before the first
  // extension (-1) and is negative when none is found.
  if (X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1) < 0) return 11;
  const EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (pub == nullptr) return 3;
  std::string pub_der;
  // Public keys are compared as DER texts, so equal keys give equal bytes wherever they were read
  // from.
  if (!fwcert::pubkey_der(pub, &pub_der)) return 2;
  const X509_NAME* subject = X509_get_subject_name(x.get());
  if (subject == nullptr) return 3;
  FWCERTFCN_COMMON_NAME want;
  getCommonName(&want, subject);

  std::vector<std::string> names;
  // Option 1 limits the search to requests made with the local key, whose identifiers end in "l".
  // Any other option looks through all requests, the local ones included.
  if (!fwcert::list_names(kX509RequestDir, opcao == 1 ? "l.csr" : ".csr", &names)) return 7;
  for (const std::string& name : names) {
    const std::string req_path = fwcert::dir_path(kX509RequestDir, name);
    X509ReqPtr req(fwcert::read_req_file(req_path));
    // One damaged request does not stop the search for the right one.
    if (req == nullptr) continue;
    FWCERTFCN_COMMON_NAME have;
    getCommonName(&have, X509_REQ_get_subject_name(req.get()));
    std::string req_der;
    const EVP_PKEY* req_pub = X509_REQ_get0_pubkey(req.get());
    // Subject and key must both match. Several requests can share a subject, and the key tells
    // which of them this certificate answers. Both subjects went through getCommonName, so
    // overlong parts were cut alike.
    if (fwCommonNameCmp(&have, &want) != 0 || req_pub == nullptr || !fwcert::pubkey_der(req_pub, &req_der) ||
        req_der != pub_der)
      continue;
    // The certificate is written before the request goes, so a failed
    // write keeps the request for another attempt.
    const std::string cer = name.substr(0, name.size() - 4) + ".cer";
    // The certificate takes the request's name with its last four characters replaced, so
    // "abc.csr" becomes "abc.cer" and the identifier stays the same. The bytes are stored as they
    // were received.
    if (vk_save_file(fwcert::dir_path(kX509CertDir, cer).c_str(), cert, static_cast<size_t>(certlen), 0644, nullptr,
                     nullptr) != 0)
      return 1;
    unlink(req_path.c_str());
    // If this report fails, the certificate is already installed and the request gone; only the
    // installation notice is not sent.
    if (report(CONFL_CERT_X509_DEL_REQ, lockNum) != 0) return 10;
    return report(CONFL_CERT_X509_INST, lockNum);
  }
  // No stored request has this subject and key, and nothing was written.
  return 4;
}
