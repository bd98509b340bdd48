// desempacota_app_rules on arbitrary bytes.
#include <cstdint>

#include "records/filters/clfwbpf_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Gives fuzz_doc::check its reader, writer, release and emptiness test with one clfwbpf_rule
// pointer as the whole state. No count travels with it, so a null pointer is the only sign of an
// empty result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<clfwbpf_rule*>(
      data, size, [](const char* t, int l, clfwbpf_rule** p) { return desempacota_app_rules(t, l, p); },
      [](const clfwbpf_rule* const& p) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_app_rules(&text, &len, p);
        return take(rc, text, len);
      },
      [](clfwbpf_rule** p) { libera_app_rules(p); }, [](clfwbpf_rule* const& p) { return p == nullptr; });
}
