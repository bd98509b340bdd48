/*
 * Turns OpenSSL keys, requests and certificates into PEM files or strings and back, and finds
 * numbered identifiers for them. Writers build the text in a memory BIO, then copy it to a string
 * or pass it to vk_save_file; readers use a file BIO and return an object the caller must free, or
 * null. An identifier claimed with a file stays reserved by that empty file until the caller saves
 * the real content over it.
 */
#include "store/x509/fwcertfcn_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/x509/fwx509_ptr.h"

namespace fwcert {
namespace {

// Never prompt on a terminal for an encrypted key: such a key does not read.
int no_password(char*, int, int, void*) { return -1; }

bool bio_text(BIO* bio, std::string* out) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0) return false;
  out->assign(data, static_cast<size_t>(n));
  return true;
}

bool write_rsa_public(BIO* bio, EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, FwSslDeleter<OSSL_ENCODER_CTX_free>> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  // A context can come back even when no encoder fits the key, so the encoder count is checked as
  // well as the pointer.
  return ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0 && OSSL_ENCODER_to_bio(ctx.get(), bio) == 1;
}

}  // namespace

std::string dir_path(const char* dir, const std::string& name) { return vk_root_path(std::string(dir) + "/" + name); }

bool list_names(const char* dir, const char* suffix, std::vector<std::string>* names) {
  names->clear();
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(vk_root_path(dir).c_str()));
  if (d == nullptr) return false;
  const size_t s = std::strlen(suffix);
  while (const dirent* e = readdir(d.get())) {
    const size_t n = std::strlen(e->d_name);
    // The name must be longer than the suffix, so a bare ".key" is left out. For
    // "0a1b2c3d.00.key", n is 15 and s is 4, and the compare starts at offset 11.
    if (n > s && std::memcmp(e->d_name + n - s, suffix, s) == 0) names->emplace_back(e->d_name);
  }
  return true;
}

int claim_id(const char* dir, const std::string& hash, const char* suffix, const char* ext, bool create,
             std::string* id) {
  for (int i = 0; i < 100; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s.%02d%s", hash.c_str(), i, suffix);
    const std::string path = dir_path(dir, std::string(text) + ext);
    if (!create) {
      if (access(path.c_str(), F_OK) == 0) continue;
      *id = text;
      return 0;
    }
    // O_EXCL makes the test and the creation one step: of two callers trying the same number, one
    // gets the file, the other EEXIST and the next number.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      *id = text;
      return 0;
    }
    // Other errors, such as a missing directory, would repeat for each number, so the search stops
    // here.
    if (errno != EEXIST) return -1;
  }
  return kIdsTaken;
}

int save_key_file(const std::string& path, EVP_PKEY* key, bool pkcs8, const char* owner, const char* group) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return -1;
  const bool ok =
      pkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
            : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok || (EVP_PKEY_is_a(key, "RSA") && !write_rsa_public(bio.get(), key))) {
    ERR_clear_error();
    return -1;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  const int rc = n > 0 ? vk_save_file(path.c_str(), data, static_cast<size_t>(n), 0600, owner, group) : 1;
  // The BIO's memory still holds the unencrypted key, whether or not the save worked, so it is
  // wiped before the BIO is freed.
  if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return rc == 0 ? 0 : -1;
}

EVP_PKEY* read_key_file(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr;
  // An absent or unreadable key is an ordinary null result, so its entries must not stay in the
  // thread's OpenSSL error queue and mislead later calls.
  ERR_clear_error();
  return key;
}

X509_REQ* read_req_file(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  X509_REQ* req = bio != nullptr ? PEM_read_bio_X509_REQ(bio.get(), nullptr, no_password, nullptr) : nullptr;
  ERR_clear_error();
  return req;
}

X509* read_cert_pem_file(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  X509* x = bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr) : nullptr;
  ERR_clear_error();
  return x;
}

bool req_pem(X509_REQ* req, std::string* pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  return bio != nullptr && PEM_write_bio_X509_REQ(bio.get(), req) == 1 && bio_text(bio.get(), pem);
}

bool cert_pem(X509* cert, std::string* pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  return bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1 && bio_text(bio.get(), pem);
}

bool pubkey_der(const EVP_PKEY* key, std::string* der) {
  unsigned char* buf = nullptr;
  // With a null buf, i2d_PUBKEY allocates the output itself, hence the OPENSSL_free after the
  // copy.
  const int n = i2d_PUBKEY(key, &buf);
  if (n < 1) {
    ERR_clear_error();
    return false;
  }
  der->assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return true;
}

}  // namespace fwcert
