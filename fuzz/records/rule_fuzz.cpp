// desempacota_rule (with and without the checksum flag) and desempacota_hash
// on arbitrary bytes: a failure hands back nothing; rules that read are
// written again, and from the second writing on the bytes are stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/core/rule_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "support/doc_roundtrip.h"

namespace {

using Rules = fuzz_doc::Array<Rule>;

// With and without the checksum flag asked for.
template <bool WithCksum>
int unpack(const char* text, int len, Rules* r) {
  vku32 serial = 0;
  int ck = 0;
  return desempacota_rule(text, len, &r->recs, &r->n, &serial, WithCksum ? &ck : nullptr);
}

std::string pack(const Rules& r) {
  char* text = nullptr;
  int len = 0;
  int rc = empacota_rule(&text, &len, r.recs, r.n, 7, 1);
  return fuzz_doc::take(rc, text, len);
}

void release(Rules* r) { libera_rule(&r->recs, &r->n); }
bool empty(const Rules& r) { return r.recs == nullptr && r.n == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  vku8* digest = nullptr;
  int dn = 0;
  if (desempacota_hash(text, len, &digest, &dn) == 0 && (digest == nullptr) != (dn == 0)) std::abort();
  rec_free(digest);

  fuzz_doc::check<Rules>(data, size, unpack<true>, pack, release, empty);
  fuzz_doc::check<Rules>(data, size, unpack<false>, pack, release, empty);
  return 0;
}
