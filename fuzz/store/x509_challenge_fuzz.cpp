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
MIIB3zCCAYWgAwIBAgIUX4nyTX2r1nPEaypO7W298OzhrjMwCgYIKoZIzj0EAwIw
PDELMAkGA1UEBhMCQlIxFDASBgNVBAoMC1Zla21hciBUZXN0MRcwFQYDVQQDDA5U
ZXN0IFJvb3QgQ0EgMTAgFw0yNjEyMTcxMjU1MjVaGA8yMTI2MTEyMzEyNTUyNVow
PDELMAkGA1UEBhMCQlIxFDASBgNVBAoMC1Zla21hciBUZXN0MRcwFQYDVQQDDA5U
ZXN0IFJvb3QgQ0EgMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABGSir8UCzY1K
jNyLRIMvgR61YXzob62io4EgoYNQ5D9E736prFend/ayOeYIO6CbkazxgZO06koD
fb/uZzmQxLWjYzBhMB0GA1UdDgQWBBRTBFPxLzhmSaCAgEoF+lclBuD2HDAfBgNV
HSMEGDAWgBRTBFPxLzhmSaCAgEoF+lclBuD2HDAPBgNVHRMBAf8EBTADAQH/MA4G
A1UdDwEB/wQEAwIBBjAKBggqhkjOPQQDAgNIADBFAiEA9cVEBiXDSgCmW6Q6ycES
yNnfb743Xv647sEcQiuxUsICIDloifTtdj3d1vd2EfInGMRyeD4Ezt0ulO85zfS4
gHJP
-----END CERTIFICATE-----
)";

const char kCard[] = R"(-----BEGIN CERTIFICATE-----
MIICSzCCAfGgAwIBAgICEAAwCgYIKoZIzj0EAwIwPDELMAkGA1UEBhMCQlIxFDAS
BgNVBAoMC1Zla21hciBUZXN0MRcwFQYDVQQDDA5UZXN0IFJvb3QgQ0EgMTAgFw0y
MDAxMDEwMDAwMDBaGA8yMDgwMDEwMTAwMDAwMFowgYgxDjAMBgNVBAMMBWFsaWNl
MQswCQYDVQQGEwJCUjESMBAGA1UECAwJU2FvIFBhdWxvMREwDwYDVQQHDAhDYW1w
aW5hczESMBAGA1UECgwJQWNtZSwgSW5jMQwwCgYDVQQLDANEZXYxIDAeBgkqhkiG
9w0BCQEWEWFsaWNlQGV4YW1wbGUub3JnMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCB
iQKBgQCw8lv4CvCQxlKYwOg+YNN7CMnJKXKrcnBXJIvcYBCvSPQpDw4fOu5QV8QR
v8oC/EPla4XzWIOjlcY+CWwLBFGT/0xwzSudlJzB5lZISkWJMPvhYlNlfgxt854r
lsF9Dfb/Am3fO/1Btx/vfFQdFmy2VIihMMhNj4s9FfMjKpkkBQIDAQABo00wSzAJ
BgNVHRMEAjAAMB0GA1UdDgQWBBTuT6zga5mSwi20A4K8JPH3QAgeTjAfBgNVHSME
GDAWgBRTBFPxLzhmSaCAgEoF+lclBuD2HDAKBggqhkjOPQQDAgNIADBFAiAcB+kX
2WoH100NXyA+urkHTHig2aPpo5LZj6j2cqmypgIhAO30axt7qM120IWca2eq1RMo
xgnIfh1B0/xuoQgkWexF
-----END CERTIFICATE-----
)";

// Must be a writable array: mkdtemp replaces the trailing XXXXXX in place, and from then on this
// holds the real path that remove_root deletes.
char g_root[] = "/tmp/fuzz-x509-XXXXXX";

void remove_root() { std::filesystem::remove_all(g_root); }

// Built once per process and shared by every input. The list is a single entry that stays
// allocated until exit, since each run hands it to the verification again.
struct Setup {
  fx509_ca_list* list = nullptr;
  int n = 0;
  Setup() {
    // The verification needs a CRL directory: an empty one in a root of our own.
    if (mkdtemp(g_root) == nullptr) std::abort();
    // Registered only after mkdtemp has succeeded, so the exit handler never runs on the unfilled
    // template.
    std::atexit(remove_root);
    const char* root = g_root;
    setenv("VEKMAR_ROOT", root, 1);
    std::filesystem::create_directories(std::string(root) + kX509CrlDir);
    // Zeroed memory, so the fields not assigned below stay zero.
    list = static_cast<fx509_ca_list*>(std::calloc(1, sizeof *list));
    // The - 1 drops the literal's closing zero byte, so the length covers the PEM text alone.
    list->x509 = extrai_x509_crt(reinterpret_cast<const unsigned char*>(kCa), sizeof kCa - 1);
    // This id and the name below are the values a successful check has to hand back.
    list->ca_id = 7;
    std::strcpy(list->name, "Test CA");
    if (list->x509 == nullptr) std::abort();
    n = 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  // Clamped to the bytes that follow the length byte. With size 10, a first byte of 4 gives a
  // 4-byte challenge and a 5-byte signature; a first byte of 200 gives a 9-byte challenge and an
  // empty signature.
  const size_t chlen = std::min<size_t>(data[0], size - 1);
  const uint8_t* sig = data + 1 + chlen;
  const size_t siglen = size - 1 - chlen;
  // Neither g nor nome_ca is initialised, so the checks below depend on the call filling both on
  // success and on refusal.
  fw_x509_group g;
  char nome_ca[37];
  const int r = fw_x509_verifica_desafio(reinterpret_cast<const unsigned char*>(kCard), sizeof kCard - 1, data + 1,
                                         static_cast<int>(chlen), sig, static_cast<int>(siglen), setup.list, setup.n,
                                         &g, nome_ca);
  if (r != 0 && r != 4) std::abort();
  // Tested before the result is looked at: the card's holder name is expected even when the
  // signature is refused.
  if (std::strcmp(g.name, "alice") != 0) std::abort();
  if (r == 0 && (g.id != 7 || std::strcmp(nome_ca, "Test CA") != 0)) std::abort();
  // A refusal must leave no CA behind, neither id nor name, although the holder's name stays
  // filled in.
  if (r != 0 && (g.id != 0 || nome_ca[0] != '\0')) std::abort();
  return 0;
}
