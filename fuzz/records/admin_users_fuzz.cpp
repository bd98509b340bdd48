// desempacota_users on arbitrary bytes: a failure returns no array; the
// records read are chained in array order, and are written again and
// stable from the second writing on.
#include <cstdint>
#include <cstdlib>

#include "records/system/accounts.h"
#include "support/doc_round_trip.h"

namespace {

int unpack_chained(const char* text, int len, User_def** recs, int* n) {
  int rc = desempacota_users(text, len, recs, n);
  for (int i = 0; rc == 0 && i < *n; i++) {
    User_def* next = (*recs)[i].next;
    if (next != (i + 1 < *n ? &(*recs)[i + 1] : nullptr)) std::abort();
  }
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_doc::array_round_trip<User_def>(data, size, unpack_chained, [](const User_def* u, int n) {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_users(&text, &len, u, n);
    return fuzz_doc::take(rc, text, len);
  });
  return 0;
}
