// desempacota_entidade on arbitrary bytes: a failure hands back nothing;
// entities that read are written again (every one, `acm` 1) and read back,
// and from the second writing on the bytes are stable (the first may still
// lose what the reader drops from what it wrote, such as a pattern whose
// declared length had no text).  Every array goes back through
// libera_entidade, so the leak checker sees anything the table's release
// misses.
#include <cstdint>

#include "records/core/entity_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = fuzz_doc::Array<Entity>;
  return fuzz_doc::check<A>(
      data, size, [](const char* t, int l, A* a) { return desempacota_entidade(t, l, &a->recs, &a->n); },
      [](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_entidade_ex(&text, &len, a.recs, a.n, 1);
        return fuzz_doc::take(rc, text, len);
      },
      [](A* a) { libera_entidade(&a->recs, &a->n); }, [](const A& a) { return a.recs == nullptr && a.n == 0; });
}
