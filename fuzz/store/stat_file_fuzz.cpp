// Arbitrary bytes as estatisticas-450.tab: a number and whole records, or
// refused with nothing handed out.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/rules/clfwstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stat* s = nullptr;
  int n = 0;
  vku32 last = 0;
  const int rc = clfw_parse_stat(data, size, &s, &n, &last);
  if (rc != 0 && (s != nullptr || n != 0)) std::abort();
  Entity e{};
  std::memcpy(e.name, "c", 2);
  for (int i = 0; i < n; i++) fw_check_counters_ents(&s[i], &e);
  std::free(s);
  return 0;
}
