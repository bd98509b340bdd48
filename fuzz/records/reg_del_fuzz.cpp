// desempacota_fwloga_reg_del on arbitrary bytes: a failure returns no
// request; a request that reads is written again and is stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/system/fwlogquery.h"
#include "support/doc_round_trip.h"

namespace {

bool repack(const std::string& in, std::string* out) {
  fwloga_reg_del* req = reinterpret_cast<fwloga_reg_del*>(1);
  int rc = desempacota_fwloga_reg_del(in.c_str(), static_cast<int>(in.size()), &req);
  if (rc != 0 && req != nullptr) std::abort();
  if (rc != 0 || req == nullptr) return false;
  char* text = nullptr;
  int len = 0;
  int prc = empacota_fwloga_reg_del(&text, &len, req);
  std::free(req);
  *out = fuzz_doc::take(prc, text, len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string a, b, c;
  if (!repack(std::string(reinterpret_cast<const char*>(data), size), &a)) return 0;
  if (!repack(a, &b) || !repack(b, &c) || b != c) std::abort();
  return 0;
}
