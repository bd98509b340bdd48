// Arbitrary bytes as an entity table of the older binary form: a table read
// must hold terminated names, no pointer from the file, and member names
// that lie inside the copy; then it is copied and released like any table.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records/libera.h"
#include "store/entity/clfwentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Entity* t = nullptr;
  int n = 0;
  const int rc = fw_parse_entidade_generica(data, size, &t, &n);
  if (rc != 0) {
    if (t != nullptr || n != 0) std::abort();  // nothing half-read
    return 0;
  }
  for (int i = 0; i < n; i++) {
    if (std::strlen(t[i].name) >= ENT_NAME_SIZE) std::abort();
    if (entity_is_set(&t[i]) && t[i].u.set.set_name != nullptr)
      for (int m = 0; m < t[i].u.set.set_size; m++)  // every member name ends inside its record
        if (std::strlen(fw_ent_member_name(&t[i], m)) >= ENT_NAME_SIZE) std::abort();
  }
  Entity* copy = fw_clone_entity_table(t, n);
  int cn = copy != nullptr ? n : 0;
  libera_entidade(&copy, &cn);
  fw_destroy_ents(t, n);
  return 0;
}
