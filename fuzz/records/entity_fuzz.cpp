// desempacota_entidade on arbitrary bytes.  Entities that read are written
// again, and that document must read back; from the second writing on the
// bytes are stable (the first may still lose what the reader drops from what
// it wrote, such as a pattern whose declared length had no text).  Every array goes back through libera_entidade, so
// the leak checker sees anything the table's release misses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/core/entity_doc.h"
#include "records/libera.h"

namespace {

std::string pack(const Entity* ents, int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_entidade_ex(&text, &len, ents, n, 1) != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  Entity* ents = reinterpret_cast<Entity*>(1);
  vki32 n = -1;
  int rc = desempacota_entidade(reinterpret_cast<const char*>(data), static_cast<int>(size), &ents, &n);
  if (rc != 0) {
    if (ents != nullptr || n != 0) std::abort();
    return 0;
  }
  std::string prev = pack(ents, n);
  libera_entidade(&ents, &n);
  for (int round = 0; round < 2; round++) {
    Entity* back = nullptr;
    vki32 m = 0;
    if (desempacota_entidade(prev.c_str(), static_cast<int>(prev.size()), &back, &m) != 0) std::abort();
    std::string again = pack(back, m);
    libera_entidade(&back, &m);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
