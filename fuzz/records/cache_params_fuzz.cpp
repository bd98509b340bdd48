// desempacota_cache_params on arbitrary bytes: a record read whole packs to
// a document that reads back to the same record and the same text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/proxies/cache_doc.h"
#include "records/proxy_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fwcache_params first{};
  if (desempacota_cache_params(reinterpret_cast<const char*>(data), static_cast<int>(size), &first) != 0) return 0;
  char* text = nullptr;
  int len = 0;
  int rc = empacota_cache_params(&text, &len, &first);
  std::string doc = fuzz_take_doc(rc, text, len);
  fwcache_params again{};
  if (desempacota_cache_params(doc.c_str(), static_cast<int>(doc.size()), &again) != 0) std::abort();
  if (std::memcmp(&first, &again, sizeof(first)) != 0) std::abort();
  return 0;
}
