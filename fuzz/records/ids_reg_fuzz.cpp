// desempacota_ids_reg on arbitrary bytes, the embedded entity document included.
#include <cstdint>

#include "records/filters/clfwbpf_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Gives fuzz_doc::check the callbacks for a record held by value. With no pointer to test, an
// empty entity name stands for an empty record, and release covers only the parts of the embedded
// entity.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<ids_reg>(
      data, size, [](const char* t, int l, ids_reg* r) { return desempacota_ids_reg(t, l, r); },
      [](const ids_reg& r) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_ids_reg(&text, &len, &r);
        return take(rc, text, len);
      },
      [](ids_reg* r) { libera_entity_parts(&r->ids_ent); }, [](const ids_reg& r) { return r.ids_ent.name[0] == '\0'; });
}
