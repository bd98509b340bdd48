// Installing a CA's CRL, its next-update time, and the CA's public key.
#include <openssl/err.h>
#include <unistd.h>

#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vktempsave.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509_util.h"

EVP_PKEY* fw_x509_retorna_chave_ca(const char* cert_file) {
  std::string path;
  if (!fwx509::dir_file(kX509CaDir, cert_file, &path)) return nullptr;
  X509Ptr ca(extrai_x509_crt_fp(path.c_str()));
  if (!ca) return nullptr;
  EVP_PKEY* key = X509_get_pubkey(ca.get());
  ERR_clear_error();
  return key;
}

time_t fw_x509_get_crl_time(const char* cert_name) {
  std::string path;
  if (!fwx509::dir_file(kX509CrlDir, cert_name, &path)) return 0;
  X509CrlPtr crl(extrai_x509_crl_fp(path.c_str()));
  if (!crl) return 0;
  return fw_extrai_ans1time(X509_CRL_get0_nextUpdate(crl.get()));
}

namespace {

// Whether `crl` was issued before the CRL installed at `installed`; an
// installed CRL that does not read is no reason to refuse a new one.
bool older_than_installed(const X509_CRL* crl, const std::string& installed) {
  X509CrlPtr old(extrai_x509_crl_fp(installed.c_str()));
  if (!old) return false;
  const ASN1_TIME* was = X509_CRL_get0_lastUpdate(old.get());
  const ASN1_TIME* now = X509_CRL_get0_lastUpdate(crl);
  if (was == nullptr || now == nullptr) return false;
  const int cmp = ASN1_TIME_compare(now, was);
  ERR_clear_error();
  return cmp == -1;
}

}  // namespace

int fw_x509_valida_crl(const char* temp_file, const char* cert_file) {
  if (temp_file == nullptr) return 1;
  std::string bytes;
  if (vk_read_bounded(temp_file, kX509MaxCrlFile, &bytes) != 0) return 1;
  X509CrlPtr crl(fw_x509_crl_from_mem(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  if (!crl) return 1;
  std::string ca_path, target;
  if (!fwx509::dir_file(kX509CaDir, cert_file, &ca_path) || !fwx509::dir_file(kX509CrlDir, cert_file, &target))
    return 1;
  X509Ptr ca(extrai_x509_crt_fp(ca_path.c_str()));
  if (!ca) return 1;
  EVP_PKEY* key = X509_get0_pubkey(ca.get());
  // A CRL of another issuer would never be found by the verification, which
  // looks for its issuer's name: installing it would leave the CA unchecked.
  const bool good = key != nullptr &&
                    X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())) == 0 &&
                    X509_CRL_verify(crl.get(), key) == 1;
  ERR_clear_error();
  if (!good) return 1;
  // A CRL older than the installed one would take back revocations since.
  if (older_than_installed(crl.get(), target)) return 1;
  // The bytes checked are the bytes installed, through a temporary file in
  // the CRL directory renamed over the old CRL: whatever fails, the old one
  // stays whole, and a source on another file system changes nothing.
  if (vk_save_file(target.c_str(), bytes.data(), bytes.size(), 0644, nullptr, nullptr) != 0) return 1;
  unlink(temp_file);
  return 0;
}
