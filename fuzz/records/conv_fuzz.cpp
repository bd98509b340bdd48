// desempacota_conv on arbitrary bytes: a failure hands back nothing; NAT
// rules that read are written again, and what is written must always read
// back (the writer counts only what the entity reader keeps), stable from
// the second writing on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/core/conv_doc.h"
#include "records/libera.h"

namespace {

std::string pack(const Conv_rule_def* rules, int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_conv(&text, &len, rules, n) != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  Conv_rule_def* rules = reinterpret_cast<Conv_rule_def*>(1);
  int n = -1;
  if (desempacota_conv(reinterpret_cast<const char*>(data), static_cast<int>(size), &rules, &n) != 0) {
    if (rules != nullptr || n != 0) std::abort();
    return 0;
  }
  std::string prev = pack(rules, n);
  libera_conv(&rules, &n);
  for (int round = 0; round < 2 && !prev.empty(); round++) {
    Conv_rule_def* back = nullptr;
    int m = 0;
    if (desempacota_conv(prev.c_str(), static_cast<int>(prev.size()), &back, &m) != 0) std::abort();
    std::string again = pack(back, m);
    libera_conv(&back, &m);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
