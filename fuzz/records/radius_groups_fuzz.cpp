// desempacota_groupses (a list of RADIUS groups) on arbitrary bytes: a
// failure returns no array; groups that read are written again, read back,
// and stable from the second writing on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/libera.h"
#include "records/system/radius_group.h"
#include "support/doc_round_trip.h"

namespace {

bool repack(const std::string& in, std::string* out) {
  fw_radius_group* g = reinterpret_cast<fw_radius_group*>(1);
  int n = -1;
  int rc = desempacota_groupses(in.c_str(), static_cast<int>(in.size()), &g, &n);
  if (rc != 0 || n == 0) {
    if (g != nullptr || n != 0) std::abort();
    return false;
  }
  char* text = nullptr;
  int len = 0;
  rc = empacota_groupses(&text, &len, g, n);
  *out = fuzz_doc::take(rc, text, len);
  for (int i = 0; i < n; i++) libera_radius_group(&g[i]);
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
