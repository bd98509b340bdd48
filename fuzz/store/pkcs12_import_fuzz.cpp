// Arbitrary bytes imported as a PKCS#12 under the password "P", both as a
// request key and as the local key, into a sandbox root made once.  A file
// refused (not PKCS#12, no usable key or certificate, wrong password) leaves
// the directories untouched; after each input they are emptied again.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/x509/fwcertfcn.h"

namespace fs = std::filesystem;

namespace {

const char* const kDirs[] = {"/vekmar/config/firewall/x509/requests", "/vekmar/config/firewall/x509/certs",
                             "/vekmar/config/firewall/x509/private"};

const std::string& root() {
  static const std::string r = [] {
    char tmpl[] = "/tmp/pkcs12_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", tmpl, 1);
    for (const char* d : kDirs) fs::create_directories(std::string(tmpl) + d);
    return std::string(tmpl);
  }();
  return r;
}

size_t files_now() {
  size_t n = 0;
  for (const char* d : kDirs)
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root() + d)) ++n;
  return n;
}

void empty_dirs() {
  for (const char* d : kDirs)
    for (const auto& e : fs::directory_iterator(root() + d)) fs::remove(e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  root();
  if (size > (1u << 20)) return 0;
  for (int opcao : {0, 1}) {
    const int rc = fwx509_importa_certificado_de_pkcs12(data, static_cast<int>(size), "P", opcao, 0);
    if (rc != 0 && rc != 1 && rc != 3 && rc != 8 && rc != 9) std::abort();
    if ((rc == 3 || rc == 8) && files_now() != 0) std::abort();
    empty_dirs();
  }
  return 0;
}
