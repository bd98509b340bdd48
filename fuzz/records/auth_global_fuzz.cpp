// desempacota_auth_global on arbitrary bytes: a failure hands back no
// record; a record that reads is written again and reads back to the same
// bytes, its lists ending with their empty name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/core/auth_global_doc.h"
#include "records/engine/entlist.h"
#include "records/libera.h"

namespace {

std::string pack(const auth_global* ag) {
  char* text = nullptr;
  int len = 0;
  if (empacota_auth_global(&text, &len, ag) != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  auth_global* ag = reinterpret_cast<auth_global*>(1);
  if (desempacota_auth_global(reinterpret_cast<const char*>(data), static_cast<int>(size), &ag) != 0) {
    if (ag != nullptr) std::abort();
    return 0;
  }
  if (ag == nullptr) return 0;
  (void)ent_list_size(ag->auth_list);
  (void)ent_list_size(ag->ca_list);
  std::string prev = pack(ag);
  libera_auth_global(&ag);
  for (int round = 0; round < 2; round++) {
    auth_global* back = nullptr;
    if (desempacota_auth_global(prev.c_str(), static_cast<int>(prev.size()), &back) != 0 || back == nullptr)
      std::abort();
    std::string again = pack(back);
    libera_auth_global(&back);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
