// Arbitrary bytes as the resolved links' XML.  Whatever reads holds
// terminated names and packs again into a document that reads back;
// whatever is refused hands out nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/ballink/clfwballink_easy.h"

namespace {

void round_trip(const BalLinkEasy* in, int n, BalLinkEasy** out, int* m) {
  char* text = nullptr;
  int len = 0;
  if (empacota_ballink_easy(&text, &len, in, n) != 0) std::abort();
  if (n > 0 && (desempacota_ballink_easy(text, len, out, m) != 0 || *m != n)) std::abort();
  RecDoc::_xmlFree(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  BalLinkEasy* ble = nullptr;
  int n = -1;
  const int rc = desempacota_ballink_easy(reinterpret_cast<const char*>(data), static_cast<int>(size), &ble, &n);
  if (rc != 0) {
    if (ble != nullptr) std::abort();
    return 0;
  }
  if (n < 0 || (n > 0) != (ble != nullptr)) std::abort();
  for (int i = 0; i < n; i++)
    if (strnlen(ble[i].lke_name, sizeof ble[i].lke_name) >= sizeof ble[i].lke_name) std::abort();
  // Packed and read again, the numbers come back as they were; a name may
  // come back once changed (the writer puts control characters as spaces),
  // after which it stays.
  BalLinkEasy* once = nullptr;
  int n1 = 0;
  round_trip(ble, n, &once, &n1);
  for (int i = 0; i < n; i++)
    if (std::memcmp(&once[i].lke_subnet_ip, &ble[i].lke_subnet_ip,
                    sizeof(BalLinkEasy) - offsetof(BalLinkEasy, lke_subnet_ip)) != 0)
      std::abort();
  BalLinkEasy* twice = nullptr;
  int n2 = 0;
  round_trip(once, n1, &twice, &n2);
  if (n > 0 && std::memcmp(once, twice, sizeof(BalLinkEasy) * static_cast<size_t>(n)) != 0) std::abort();
  clfwballink_free_easy(&once, &n1);
  clfwballink_free_easy(&twice, &n2);
  clfwballink_free_easy(&ble, &n);
  return 0;
}
