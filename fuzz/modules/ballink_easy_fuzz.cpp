// Arbitrary bytes as the resolved links' XML.  Whatever reads holds
// terminated names and packs again into a document that reads back the
// same; whatever is refused hands out nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/ballink/clfwballink_easy.h"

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
  char* text = nullptr;
  int len = 0;
  if (empacota_ballink_easy(&text, &len, ble, n) != 0) std::abort();
  if (n > 0) {
    BalLinkEasy* again = nullptr;
    int m = 0;
    if (desempacota_ballink_easy(text, len, &again, &m) != 0 || m != n) std::abort();
    if (std::memcmp(again, ble, sizeof(BalLinkEasy) * static_cast<size_t>(n)) != 0) std::abort();
    clfwballink_free_easy(&again, &m);
  }
  RecDoc::_xmlFree(text);
  clfwballink_free_easy(&ble, &n);
  return 0;
}
