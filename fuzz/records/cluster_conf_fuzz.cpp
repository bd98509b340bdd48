// desempacota_cluster_conf on arbitrary bytes: a failure hands back no byte;
// a byte that reads is written again and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/cluster/cluster.h"
#include "support/doc_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  char* type = reinterpret_cast<char*>(1);
  if (desempacota_cluster_conf(reinterpret_cast<const char*>(data), static_cast<int>(size), &type) != 0) {
    if (type != nullptr) std::abort();
    return 0;
  }
  if (type == nullptr) std::abort();
  char* text = nullptr;
  int len = 0;
  const int rc = empacota_cluster_conf(&text, &len, type);
  const std::string doc = fuzz_doc::take(rc, text, len);
  char* back = nullptr;
  if (desempacota_cluster_conf(doc.c_str(), static_cast<int>(doc.size()), &back) != 0 || *back != *type) std::abort();
  std::free(back);
  std::free(type);
  return 0;
}
