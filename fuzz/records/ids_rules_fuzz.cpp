// desempacota_ids_rules on arbitrary bytes.
#include <cstdint>

#include "records/filters/clfwbpf_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Gives fuzz_doc::check the callbacks for rules reached through one pointer, where null means
// empty. Reader and release take the pointer's address, while the writer sees the rules as const
// and returns its text through take().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<clfwbpf_ids_rule*>(
      data, size, [](const char* t, int l, clfwbpf_ids_rule** p) { return desempacota_ids_rules(t, l, p); },
      [](const clfwbpf_ids_rule* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_ids_rules(&text, &len, p);
        return take(rc, text, len);
      },
      [](clfwbpf_ids_rule** p) { libera_ids_rules(p); }, [](clfwbpf_ids_rule* const& p) { return p == nullptr; });
}
