// The default CA.  Its objects are held in RAII handles until they are handed
// over, so every failure path frees what was made.
#include "store/x509/fwcadefault.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/crypto/fwrandom.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/x509/fwx509_ptr.h"

namespace {

// Appliances already hold keys encrypted under this value, so it stays the
// default when no setting is stored.
constexpr const char* kDefaultCaKeyPass = "pX4kW9rT2zQm7LbV5nHc8DyG3fJw_-";
// A longer setting is not cut to fit: a first line of 65 characters makes fw_ca_key_password
// return the default.
constexpr size_t kMaxPassLen = 64;

// Years of 365 days, 315360000 seconds in all, which still fits a 32-bit long. Leap days are not
// counted, so the certificate ends two or three days before its tenth anniversary.
constexpr long kTenYears = 10L * 31536000L;

// Fixed, neutral values for the subject's vendor fields.
struct NameEntry {
  const char* field;
  const char* value;
};
// The entries are added in this order, which is also their order in the encoded subject and
// issuer.
constexpr NameEntry kCaSubject[] = {
    {"C", "BR"},
    {"ST", "Default State"},
    {"L", "Default City"},
    {"O", "Vekmar Firewall Default CA"},
    {"OU", "Security Analysis"},
    {"CN", "ca.firewall.invalid"},
};

using BignumPtr = std::unique_ptr<BIGNUM, FwSslDeleter<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, FwSslDeleter<ASN1_INTEGER_free>>;

// A positive serial number from 8 random bytes: the sign bit is cleared
// rather than the value negated (negating the most negative value overflows).
bool set_serial(X509* cert) {
  fw_init_random();
  uint64_t raw = 0;
  if (fw_gera_random(sizeof raw, &raw) != 0) return false;
  // For example 0x8000000000000005 becomes 5, while a value below 2^63 is kept as drawn.
  raw &= ~(uint64_t{1} << 63);
  Asn1IntPtr serial(ASN1_INTEGER_new());
  return serial != nullptr && ASN1_INTEGER_set_uint64(serial.get(), raw) == 1 &&
         X509_set_serialNumber(cert, serial.get()) == 1;
}

// The CA is self-signed, so the finished subject is copied as the issuer. Every subject entry must
// be in place before that copy, or the two names would differ and the certificate would no longer
// name itself as its issuer.
bool set_name_and_validity(X509* cert) {
  // This points into the certificate itself: entries added through it change the certificate
  // directly, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  for (const NameEntry& e : kCaSubject) {
    if (X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(e.value), -1, -1,
                                   0) != 1)
      return false;
  }
  if (X509_set_issuer_name(cert, name) != 1) return false;
  // Both ends of the validity come from one reading of the clock. The start lies ten seconds back,
  // so a verifier whose clock is slightly behind still accepts a certificate just made.
  time_t now = vk_time();
  return X509_time_adj_ex(X509_getm_notBefore(cert), 0, -10, &now) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert), 0, kTenYears, &now) != nullptr;
}

// Copies `len` bytes and adds `extra` zero bytes: a password of 10 characters with `extra` 1 takes
// 11 bytes and is a terminated text. At least one byte is requested, so a null result means that
// memory is short and not that the input was empty. The caller frees it with free().
char* copy_bytes(const char* data, size_t len, size_t extra) {
  char* out = static_cast<char*>(std::malloc(len + extra == 0 ? 1 : len + extra));
  if (out != nullptr) {
    if (len > 0) std::memcpy(out, data, len);
    if (extra > 0) std::memset(out + len, 0, extra);
  }
  return out;
}

// Everything written to the memory stream, copied; null when it cannot be.
char* take_bio_text(BIO* bio, size_t* len) {
  char* data = nullptr;
  // `data` points at the stream's own buffer, which the next write or reset may change. That is
  // why a copy is returned and `data` is not freed.
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0) return nullptr;
  *len = static_cast<size_t>(n);
  return copy_bytes(data, *len, 0);
}

std::string dir_path(const char* dir, const char* name) { return vk_root_path(std::string(dir) + "/" + name); }

}  // namespace

std::string fw_ca_key_password() {
  std::string text;
  char* buf = nullptr;
  size_t len = 0;
  if (read_all_file(vk_root_path(kCaKeyPassFile).c_str(), &buf, &len) == 0 && buf != nullptr) {
    // The text ends at the first CR or LF, so "abc\r\n" gives "abc". Without a line break the
    // search stops at the zero byte that read_all_file appends.
    text.assign(buf, std::strcspn(buf, "\r\n"));
    std::free(buf);
  }
  // A missing file, a blank first line and an overlong one all end here with the default.
  if (text.empty() || text.size() > kMaxPassLen) return kDefaultCaKeyPass;
  return text;
}

EVP_PKEY* generate_rsa_key(int n_bits) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr e(BN_new());
  if (ctx == nullptr || e == nullptr || BN_set_word(e.get(), RSA_F4) != 1) return nullptr;
  // It has to start null: EVP_PKEY_generate then allocates the key, which the caller owns and
  // frees.
  EVP_PKEY* key = nullptr;
  // The size and exponent can be set only after keygen_init. The exponent is copied into the
  // context, so `e` is still freed by its handle.
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), n_bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

int fw_x509_add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context starts uninitialised. This sets its configuration database to null, since the
  // extension values come from plain texts and not from a configuration file.
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as its own subject, which is where the value "hash" finds the public
  // key to digest.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, FwSslDeleter<X509_EXTENSION_free>> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext appends a copy, so the handle frees the original on success too.
  if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) {
    ERR_clear_error();
    return -1;
  }
  return 0;
}

int generate_ca_certificate(X509** ca_cert, EVP_PKEY** priv_key) {
  *ca_cert = nullptr;
  *priv_key = nullptr;
  X509Ptr cert(X509_new());
  // Version numbers in the encoding start at 0, so 2 means X.509 v3, the version that allows
  // extensions.
  if (cert == nullptr || !set_name_and_validity(cert.get()) || !set_serial(cert.get()) ||
      X509_set_version(cert.get(), 2) != 1)
    return -1;
  EvpPkeyPtr key(generate_rsa_key(2048));
  if (key == nullptr || X509_set_pubkey(cert.get(), key.get()) != 1) return -1;
  // The key identifier hashes the public key, so the key is set first.
  if (fw_x509_add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") != 0 ||
      fw_x509_add_ext(cert.get(), NID_key_usage, "critical,Certificate Sign, CRL Sign") != 0 ||
      fw_x509_add_ext(cert.get(), NID_subject_key_identifier, "hash") != 0)
    return -1;
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. The result is the signature's length (256 bytes for a 2048-bit key), not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) {
    ERR_clear_error();
    return -1;
  }
  *ca_cert = cert.release();
  *priv_key = key.release();
  return 0;
}

int get_ca_certificate_key_and_pass(char** cert_buff, size_t* cert_len, char** key_buff, size_t* key_len,
                                    char** pass_buff) {
  *cert_buff = *key_buff = *pass_buff = nullptr;
  *cert_len = *key_len = 0;
  X509* raw_cert = nullptr;
  EVP_PKEY* raw_key = nullptr;
  if (generate_ca_certificate(&raw_cert, &raw_key) != 0) return -1;
  // From here the handles own both objects, so each return below frees them.
  X509Ptr cert(raw_cert);
  EvpPkeyPtr key(raw_key);

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return -2;
  std::unique_ptr<char, decltype(&std::free)> cert_text(nullptr, std::free), pass(nullptr, std::free);
  size_t clen = 0;
  if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) return -3;
  cert_text.reset(take_bio_text(bio.get(), &clen));
  if (cert_text == nullptr) return -3;

  // Read once, so the password handed out is the one that encrypts the key below, even if the file
  // changes meanwhile.
  const std::string password = fw_ca_key_password();
  pass.reset(copy_bytes(password.data(), password.size(), 1));
  if (pass == nullptr) return -4;

  size_t klen = 0;
  char* key_text = nullptr;
  // The stream still holds the certificate text. Without the reset the key text would begin with
  // it.
  if (BIO_reset(bio.get()) == 1 &&
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), password.data(),
                                    static_cast<int>(password.size()), nullptr, nullptr) == 1)
    key_text = take_bio_text(bio.get(), &klen);
  // A failed reset, encryption or copy all arrive here. Nothing has been handed over yet, so the
  // caller's pointers are still null.
  if (key_text == nullptr) {
    ERR_clear_error();
    return -6;
  }
  *cert_buff = cert_text.release();
  *cert_len = clen;
  *key_buff = key_text;
  *key_len = klen;
  *pass_buff = pass.release();
  return 0;
}

int save_ca_certificate_and_key_in_dir(const char* cert_buff, size_t cert_len, const char* key_buff, size_t key_len,
                                       const char* dir) {
  if (dir == nullptr || cert_buff == nullptr || key_buff == nullptr) return -1;
  // The key is only as safe as its password, which is well known on many
  // appliances: it is kept from other users.
  if (vk_save_file(dir_path(dir, kCaDefaultCertName).c_str(), cert_buff, cert_len, 0644, "daemon", "daemon") != 0 ||
      vk_save_file(dir_path(dir, kCaDefaultKeyName).c_str(), key_buff, key_len, 0640, "daemon", "daemon") != 0)
    return -1;
  return 0;
}

int get_ca_certificate_key_and_pass_from_dir(char** cert_buff, size_t* cert_len, char** key_buff, size_t* key_len,
                                             char** pass_buff, const char* dir) {
  *cert_buff = *key_buff = *pass_buff = nullptr;
  *cert_len = *key_len = 0;
  if (dir == nullptr) return -1;
  // The directory does not hold the password. This is the setting as it stands now, which opens
  // the stored key only if it is the one the key was saved under.
  const std::string password = fw_ca_key_password();
  char* pass = copy_bytes(password.data(), password.size(), 1);
  if (pass == nullptr) return -1;
  if (read_all_file(dir_path(dir, kCaDefaultCertName).c_str(), cert_buff, cert_len) != 0 ||
      read_all_file(dir_path(dir, kCaDefaultKeyName).c_str(), key_buff, key_len) != 0) {
    // When the certificate could not be read, the key was not tried and `*key_buff` is still null,
    // which free() accepts.
    std::free(pass);
    std::free(*cert_buff);
    std::free(*key_buff);
    *cert_buff = *key_buff = nullptr;
    *cert_len = *key_len = 0;
    return -1;
  }
  *pass_buff = pass;
  return 0;
}
