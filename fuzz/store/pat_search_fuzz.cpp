// Arbitrary bytes as a pattern file of the matching daemons: every pattern
// read must carry a known operator and a terminated text no longer than the
// file, and the list must be released whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records/engine/recmem.h"
#include "store/entity/clfwentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ent_search_pat* head = nullptr;
  if (fw_parse_pat_search(reinterpret_cast<const char*>(data), size, &head) != 0) std::abort();
  while (head != nullptr) {
    if (head->op < 0 || head->op >= ENT_PAT_N_OPS) std::abort();
    if (std::strlen(head->pattern) > size) std::abort();
    ent_search_pat* next = head->next;
    rec_free(head);
    head = next;
  }
  return 0;
}
