// merge_entities on arbitrary bytes: the input is split at its first NUL
// into the two documents.  A merge either fails with nothing handed over or
// gives a document whose entity count is the sum of the two.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records/core/entity_merge.h"
#include "runtime/xml/xmlreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(text, 0, size));
  size_t first = nul != nullptr ? static_cast<size_t>(nul - text) : size;
  const char* second = nul != nullptr ? nul + 1 : "";
  size_t second_len = nul != nullptr ? size - first - 1 : 0;
  char* out = reinterpret_cast<char*>(1);
  int len = -1;
  int rc = merge_entities(&out, &len, text, static_cast<int>(first), second, static_cast<int>(second_len));
  if (rc != 0) {
    if (rc != -1 || out != nullptr || len != 0) std::abort();
    return 0;
  }
  try {
    XMLReader merged(out, len);
    XMLReader a(text, static_cast<int>(first));
    XMLReader b(second, static_cast<int>(second_len));
    long sum = static_cast<long>(a.getIntTag("/data/Entities/n_entity")) + b.getIntTag("/data/Entities/n_entity");
    if (merged.getIntTag("/data/Entities/n_entity") != sum) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
  std::free(out);
  return 0;
}
