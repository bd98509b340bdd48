// desempacota_auth_global on arbitrary bytes: a failure hands back no
// record; a record that reads is written again and reads back to stable
// bytes.
#include <cstdint>

#include "records/core/auth_global_doc.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<auth_global*>(
      data, size, [](const char* t, int l, auth_global** ag) { return desempacota_auth_global(t, l, ag); },
      [](auth_global* const& ag) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_auth_global(&text, &len, ag);
        return fuzz_doc::take(rc, text, len);
      },
      [](auth_global** ag) { libera_auth_global(ag); }, [](auth_global* const& ag) { return ag == nullptr; });
}
