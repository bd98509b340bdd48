// desempacota_msn_messages on arbitrary bytes.
#include <cstdint>

#include "records/libera.h"
#include "records/proxies/fwchatprox_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Round-trips a char** message array through fuzz_doc::check. No count travels with the array:
// writer and release function get the pointer alone, and emptiness is judged by that pointer being
// null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<char**>(
      data, size, [](const char* t, int l, char*** m) { return desempacota_msn_messages(t, l, m); },
      [](char** const& m) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_msn_messages(&text, &len, m);
        return take(rc, text, len);
      },
      [](char*** m) { libera_msn_msgs(*m); }, [](char** const& m) { return m == nullptr; });
}
