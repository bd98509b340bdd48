// Arbitrary bytes as nets-500.tab.  Whatever the reader accepts holds
// terminated interface names and lists closed within their sizes; whatever
// it refuses hands out nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/antispoof/clfwnet.h"
#include "records/engine/entlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NetRule* rules = nullptr;
  int count = -1;
  vki8 ativo = 0;
  const int rc = clfwnet_parse_nets(data, size, &rules, &count, &ativo);
  if (rc != 0) {
    if (rules != nullptr || count != 0 || ativo != 0) std::abort();
    return 0;
  }
  if (count < 0 || (count > 0) != (rules != nullptr)) std::abort();
  for (int i = 0; i < count; i++) {
    const NetRule& r = rules[i];
    if (strnlen(reinterpret_cast<const char*>(r.ifEntity), sizeof r.ifEntity) >= sizeof r.ifEntity) std::abort();
    const char* list = r.netEnts;
    if ((list != nullptr) != (r.netEntsSize > 0)) std::abort();
    if (list != nullptr && ent_list_size(list) > r.netEntsSize) std::abort();
  }
  clfwnet_destroy_nets(&rules, &count);
  if (rules != nullptr || count != 0) std::abort();
  return 0;
}
