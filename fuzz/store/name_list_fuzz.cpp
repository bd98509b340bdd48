// Arbitrary bytes as a name list on a stream, read as the configuration
// daemon reads it and expanded against a small table of hosts, networks and
// groups (one of which names a service).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/entity/clfwentity.h"

namespace {

Entity make(const char* name, int type, char* members = nullptr, int n = 0) {
  Entity e{};
  std::strcpy(e.name, name);
  e.type = static_cast<vku8>(type);
  if (members != nullptr) {
    e.u.set.set_name = members;
    e.u.set.set_size = static_cast<vku16>(n);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char g1[2][ENT_SET_NAME_SIZE] = {"h", "n"};
  static char g2[2][ENT_SET_NAME_SIZE] = {"h", "s"};
  static const Entity table[] = {make("a", ENT_GROUP, g1[0], 2), make("b", ENT_GROUP_2, g2[0], 2), make("h", ENT_HOST),
                                 make("n", ENT_NETWORK), make("s", ENT_SERVICE)};
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  char* names = nullptr;
  const int rc = fw_le_ents(&names, f);
  std::fclose(f);
  if (rc != 0) {
    if (names != nullptr) std::abort();
    return 0;
  }
  char* out = nullptr;
  if (fw_expande_ents(names, &out, table, 5) == 0 && out != nullptr) {
    size_t len = 0;
    while (out[len] != '\0') len += std::strlen(out + len) + 1;  // ends in two zero bytes
  }
  std::free(out);
  std::free(names);
  return 0;
}
