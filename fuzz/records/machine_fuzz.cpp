// desempacota_machine on arbitrary bytes.  A failure leaves the list empty;
// a status that reads is written again.  Each reading reverses the list, so
// a document is stable against the one written two readings before.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/system/machine.h"
#include "support/doc_round_trip.h"

namespace {

std::string pack(const FWMachineStat* m, const FWInterfacesStat* ifs) {
  char* text = nullptr;
  int len = 0;
  int rc = empacota_machine(&text, &len, m, ifs);
  return fuzz_doc::take(rc, text, len);
}

// Reads, checks the list's count against its nodes, writes again.
bool repack(const std::string& in, std::string* out) {
  FWMachineStat m;
  FWInterfacesStat ifs{};
  int rc = desempacota_machine(in.c_str(), static_cast<int>(in.size()), &m, &ifs);
  vku32 nodes = 0;
  for (const FWIfStat* n = ifs.interfaces; n != nullptr; n = n->prox) nodes++;
  if (nodes != ifs.ifcount || (rc != 0 && nodes != 0)) std::abort();
  if (rc == 0) *out = pack(&m, &ifs);
  ifstat_clear(&ifs);
  return rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16) || size == 0) return 0;
  std::string docs[4];
  if (!repack(std::string(reinterpret_cast<const char*>(data), size), &docs[0])) return 0;
  for (int i = 1; i < 4; i++)
    if (!repack(docs[i - 1], &docs[i])) std::abort();
  if (docs[3] != docs[1]) std::abort();
  return 0;
}
