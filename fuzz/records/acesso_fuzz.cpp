// desempacota_acesso on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

// The shared check gets four callables on one profile pointer: read, write, release, and a test
// for null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<acesso_def*>(
      data, size, [](const char* t, int l, acesso_def** p) { return desempacota_acesso(t, l, p); },
      [](acesso_def* const& p) {
        // Null and 0 keep what take receives defined even if the packer fails before setting them.
        char* text = nullptr;
        int len = 0;
        int rc = empacota_acesso(&text, &len, p);
        return take(rc, text, len);
      },
      [](acesso_def** p) { libera_acesso(p); }, [](acesso_def* const& p) { return p == nullptr; });
}
