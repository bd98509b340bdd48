// The smart-card check with a fixed, trusted certificate: the input is a
// challenge (its length in the first byte) and a signature.  Whatever the
// bytes, the answer is 0 or 4, and a success names the CA.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "store/x509/fwx509.h"

namespace {

const char kCa[] = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIUBp6EC262HcBcvRCsNy/xJ9xDXEwwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHRnV6eiBDQTAgFw0yNjEyMTcxMjU2NTJaGA8yMTI2MTEyMzEy
NTY1MlowEjEQMA4GA1UEAwwHRnV6eiBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABCYn54al/dIgr3M+MjGs/CqpvIz+mjf7/IDjJXIoPbsfbwxVgSJ27sXIAdV4
1GyS0Cwzrc9uyzZ51mmwqg8tzCGjUzBRMB0GA1UdDgQWBBQRBTzQsI1Yfwa7xIJT
5KAcPzVmzzAfBgNVHSMEGDAWgBQRBTzQsI1Yfwa7xIJT5KAcPzVmzzAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIDw+NZDuK/k+UlWejbzQ+nGid//x
LUPxJ9vVe2bbDNAoAiEA43Z7hig3O5G5rz0JdGfLUPkCumz3ohdvH9tOa1sXL+M=
-----END CERTIFICATE-----
)";

const char kCard[] = R"(-----BEGIN CERTIFICATE-----
MIIBVzCB/QIBBTAKBggqhkjOPQQDAjASMRAwDgYDVQQDDAdGdXp6IENBMCAXDTI2
MTIxNzEyNTY1MloYDzIxMjYxMTIzMTI1NjUyWjAUMRIwEAYDVQQDDAljYXJkIHVz
ZXIwgZ8wDQYJKoZIhvcNAQEBBQADgY0AMIGJAoGBAM4+wMZ61Q8kJYRG/BnTJAng
fpUf0B5rJWPdxrgaxvVz3tO/5vNMJcnboeUisZTe5ExwDpzcCfgsOy/OCFq4v1iZ
SCWdmeqdRWdszg4ahZzMOVEutOwOd29Kx8lSKpAA7c+MpnVZKf99a1t9zfB3UA5E
hzKB6Of5GI0++t444DNjAgMBAAEwCgYIKoZIzj0EAwIDSQAwRgIhAIwbji4+qvKe
TkvN2zDens/IYA5YsyltAmh/KXKkUjYLAiEA+ZMbpfMckfa2lA33iXfR7hn76Xsm
a651vuwY4volwm0=
-----END CERTIFICATE-----
)";

char g_root[] = "/tmp/fuzz-x509-XXXXXX";

void remove_root() { std::filesystem::remove_all(g_root); }

struct Setup {
  fx509_ca_list* list = nullptr;
  int n = 0;
  Setup() {
    // The verification needs a CRL directory: an empty one in a root of our own.
    if (mkdtemp(g_root) == nullptr) std::abort();
    std::atexit(remove_root);
    const char* root = g_root;
    setenv("VEKMAR_ROOT", root, 1);
    std::filesystem::create_directories(std::string(root) + kX509CrlDir);
    list = static_cast<fx509_ca_list*>(std::calloc(1, sizeof *list));
    list->x509 = extrai_x509_crt(reinterpret_cast<const unsigned char*>(kCa), sizeof kCa - 1);
    list->ca_id = 7;
    std::strcpy(list->name, "Fuzz CA");
    if (list->x509 == nullptr) std::abort();
    n = 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const size_t chlen = std::min<size_t>(data[0], size - 1);
  const uint8_t* sig = data + 1 + chlen;
  const size_t siglen = size - 1 - chlen;
  fw_x509_group g;
  char nome_ca[37];
  const int r = fw_x509_verifica_desafio(reinterpret_cast<const unsigned char*>(kCard), sizeof kCard - 1, data + 1,
                                         static_cast<int>(chlen), sig, static_cast<int>(siglen), setup.list, setup.n,
                                         &g, nome_ca);
  if (r != 0 && r != 4) std::abort();
  if (std::strcmp(g.name, "card user") != 0) std::abort();
  if (r == 0 && (g.id != 7 || std::strcmp(nome_ca, "Fuzz CA") != 0)) std::abort();
  if (r != 0 && (g.id != 0 || nome_ca[0] != '\0')) std::abort();
  return 0;
}
