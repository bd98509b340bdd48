// Arbitrary bytes as the advertising-site file, read by the reader the URL
// analyser's list comes from.  Every pattern it hands back is a terminated
// text of 1 to 249 characters without a line break, and together they hold
// no more characters than the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/http/clfwhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  char** sites = nullptr;
  int n = -1;
  const int rc = fw_parse_ad_sites(in, &sites, &n);
  std::fclose(in);
  if (rc != 0) {
    if (sites != nullptr || n != 0) std::abort();
    return 0;
  }
  if (n < 0 || (n > 0 && sites == nullptr)) std::abort();
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    const size_t len = strnlen(sites[i], kAdSiteMax + 1);
    if (len == 0 || len > static_cast<size_t>(kAdSiteMax) || std::strchr(sites[i], '\n') != nullptr) std::abort();
    total += len;
  }
  if (total > size) std::abort();
  fw_libera_ad_sites(sites, n);
  return 0;
}
