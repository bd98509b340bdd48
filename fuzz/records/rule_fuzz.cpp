// desempacota_rule (with and without the checksum flag) and desempacota_hash
// on arbitrary bytes: a failure hands back nothing; rules that read are
// written again, and from the second writing on the bytes are stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/core/rule_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"

namespace {

std::string pack(const Rule* rules, int n, vku32 serial) {
  char* text = nullptr;
  int len = 0;
  if (empacota_rule(&text, &len, rules, n, serial, 1) != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  vku8* digest = nullptr;
  int dn = 0;
  if (desempacota_hash(text, len, &digest, &dn) == 0 && (digest == nullptr) != (dn == 0)) std::abort();
  rec_free(digest);

  for (int with_cksum = 0; with_cksum < 2; with_cksum++) {
    Rule* rules = reinterpret_cast<Rule*>(1);
    int n = -1;
    vku32 serial = 0;
    int ck = 0;
    if (desempacota_rule(text, len, &rules, &n, &serial, with_cksum ? &ck : nullptr) != 0) {
      if (rules != nullptr || n != 0) std::abort();
      continue;
    }
    std::string prev = pack(rules, n, serial);
    libera_rule(&rules, &n);
    for (int round = 0; round < 2 && !prev.empty(); round++) {
      Rule* back = nullptr;
      int m = 0;
      vku32 s2 = 0;
      if (desempacota_rule(prev.c_str(), static_cast<int>(prev.size()), &back, &m, &s2, &ck) != 0) std::abort();
      std::string again = pack(back, m, s2);
      libera_rule(&back, &m);
      if (round == 1 && again != prev) std::abort();
      prev = again;
    }
  }
  return 0;
}
