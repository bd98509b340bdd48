// Arbitrary bytes as groups_ca.tab, then matched against a user whose
// subject is taken from the same bytes: every text read is terminated within
// its field and the names written stay inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "store/rules/clfwpseudo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fw_x509_group_ca* g = nullptr;
  int n = 0;
  if (clfw_parse_pseudo_groups(data, size, &g, &n) != 0) return 0;
  fw_x509_group user{};
  if (n > 0) user = g[0].group;
  char buf[100];
  for (size_t cap : {sizeof buf, size_t{40}, size_t{3}, size_t{1}}) {
    fw_get_pseudo_grupos(g, n, &user, buf, cap);
    size_t used = 0;
    while (used < cap && buf[used] != '\0') used += std::strlen(buf + used) + 1;
    if (used >= cap) std::abort();
  }
  std::free(g);
  return 0;
}
