// desempacota_groups (one RADIUS group) on arbitrary bytes: a failure
// returns no group; a group that reads is written again, read back, and
// stable from the second writing on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/libera.h"
#include "records/system/radius_group.h"
#include "support/doc_round_trip.h"

namespace {

// Reads `in`; writes what it read into `out`.  False when it did not read.
bool repack(const std::string& in, std::string* out) {
  fw_radius_group* g = reinterpret_cast<fw_radius_group*>(1);
  int rc = desempacota_groups(in.c_str(), static_cast<int>(in.size()), &g);
  if (rc != 0 || g == nullptr) {
    if (g != nullptr) std::abort();
    return false;
  }
  if (g->nUsers < 0 || (g->nUsers > 0) != (g->users != nullptr)) std::abort();
  char* text = nullptr;
  int len = 0;
  rc = empacota_groups(&text, &len, g);
  *out = fuzz_doc::take(rc, text, len);
  libera_radius_group(g);
  std::free(g);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string docs[3];
  if (!repack(std::string(reinterpret_cast<const char*>(data), size), &docs[0])) return 0;
  for (int i = 1; i < 3; i++)
    if (!repack(docs[i - 1], &docs[i])) std::abort();
  if (docs[2] != docs[1]) std::abort();
  return 0;
}
