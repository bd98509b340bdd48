// CA installation: the tests a CA passes before it is trusted by name, and
// the choice of its file name.
#include "store/x509/fwx509ca.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"
#include "store/x509/fwx509_util.h"

namespace {

// Room for "%08x.%x" with numbers up to 254 and its terminator.
constexpr size_t kNameRoom = 12;
constexpr int kMaxSequence = 254;

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

std::string pem_of(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Writes the CA file `name` whole or not at all: a reader never sees half a
// certificate, and the file is never left readable by all.
bool write_ca(const std::string& name, const std::string& pem) {
  std::string path;
  if (pem.empty() || !fwx509::dir_file(kX509CaDir, name.c_str(), &path)) return false;
  return vk_save_file(path.c_str(), pem.data(), pem.size(), 0640, "root", "daemon") == 0;
}

// 0 when the certificate may be installed, else the result to give.
int check(X509* x, const Entity* ents, int ent_size) {
  if (ca_check(x) == 0 && fw_checa_basic_constraints(x) == 0) return FW_X509_NO_ISSUER;
  if (X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) != 0)
    return fw_verifica_x509_from_ents(x, ents, ent_size);
  const time_t now = vk_time();
  if (now > fw_extrai_ans1time(X509_get0_notAfter(x)) || now < fw_extrai_ans1time(X509_get0_notBefore(x)))
    return FW_X509_OUT_OF_DATE;
  EVP_PKEY* key = X509_get0_pubkey(x);
  const bool signed_by_itself = key != nullptr && X509_verify(x, key) == 1;
  ERR_clear_error();
  return signed_by_itself ? 0 : FW_X509_UNREADABLE;
}

// The CA directory's names, in alphabetical order.
std::vector<std::string> ca_dir_names() {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirClose> d(opendir(vk_root_path(kX509CaDir).c_str()));
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

// The file already holding a certificate of this subject, or "".
std::string own_file(X509* x, const std::string& hash) {
  for (const std::string& name : ca_dir_names()) {
    if (name.size() >= kNameRoom || name.compare(0, hash.size(), hash) != 0) continue;
    std::string path;
    if (!fwx509::dir_file(kX509CaDir, name.c_str(), &path)) continue;
    X509Ptr held(extrai_x509_crt_fp(path.c_str()));
    if (held && X509_NAME_cmp(X509_get_subject_name(held.get()), X509_get_subject_name(x)) == 0) return name;
  }
  return "";
}

// The first "<hash>.<n>" naming nothing in the directory, or "".  Any entry
// counts as taken, readable or not: writing over a file this process
// cannot read would replace another CA.
std::string free_name(const std::string& hash) {
  for (int n = 0; n <= kMaxSequence; n++) {
    char name[kNameRoom];
    std::snprintf(name, sizeof name, "%s.%x", hash.c_str(), static_cast<unsigned>(n));
    std::string path;
    struct stat st {};
    if (fwx509::dir_file(kX509CaDir, name, &path) && lstat(path.c_str(), &st) != 0) return name;
  }
  return "";
}

}  // namespace

int fw_x509_add_ca(const unsigned char* ca, int calen, char* nome, vku32 /*lockNum*/, const Entity* ents,
                   int ent_size) {
  if (nome == nullptr) return FW_X509_UNREADABLE;
  X509Ptr x(extrai_x509_crt(ca, calen));
  if (!x) return FW_X509_UNREADABLE;
  if (const int rc = check(x.get(), ents, ent_size); rc != 0) return rc;
  const std::string pem = pem_of(x.get());

  // A stored name longer than the 11 characters a name of ours has was not
  // given by us: a cut copy of it would name another file.
  std::string name(nome, strnlen(nome, kNameRoom));
  if (name.size() >= kNameRoom || name.find('/') != std::string::npos) name.clear();
  if (name.empty()) {
    const std::string hash = fwx509::name_hash_text(X509_get_subject_name(x.get()));
    if (hash.empty()) return FW_X509_UNREADABLE;
    name = own_file(x.get(), hash);
    if (name.empty()) name = free_name(hash);
    if (name.empty()) {
      nome[0] = '\0';
      return -1;
    }
  }
  if (!write_ca(name, pem)) return -2;
  std::memcpy(nome, name.c_str(), name.size() + 1);
  return 0;
}
