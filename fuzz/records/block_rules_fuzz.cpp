// desempacota_regra_block and desempacota_ip on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/engine/recmem.h"
#include "records/filters/pscan_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::Array;
using fuzz_doc::take;

// Runs the same input through two independent checks: first as an array of regra_block, then as a
// single address whose value must survive being written and read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = Array<regra_block>;
  fuzz_doc::check<A>(
      data, size, [](const char* t, int l, A* a) { return desempacota_regra_block(t, l, &a->recs, &a->n); },
      [](const A& a) {
        char* text = nullptr;
        int len = 0;
        int rc = empacota_regra_block(&text, &len, a.recs, a.n);
        return take(rc, text, len);
      },
      [](A* a) {
        // Pointer and count are cleared together, so the Array no longer refers to freed records.
        rec_free(a->recs);
        a->recs = nullptr;
        a->n = 0;
      },
      [](const A& a) { return a.recs == nullptr && a.n == 0; });
  if (size > (1 << 16)) return 0;
  vku32 ip = 0;
  if (desempacota_ip(reinterpret_cast<const char*>(data), static_cast<int>(size), &ip) == 0) {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_ip(&text, &len, ip);
    std::string doc = take(rc, text, len);
    // Starting from the complement exposes a reader that returns 0 without storing: for ip 0, back
    // begins as 0xFFFFFFFF.
    vku32 back = ~ip;
    if (desempacota_ip(doc.c_str(), static_cast<int>(doc.size()), &back) != 0 || back != ip) std::abort();
  }
  return 0;
}
