// desempacota_www_sess on arbitrary bytes: hits and their category sets.
#include <cstdlib>

#include "records/proxies/urld_hit_doc.h"
#include "records/proxy_doc_fuzz.h"

namespace {
// Keeps the hit array and its count together for fuzz_proxy_doc to read, write and test for
// emptiness; one free releases the array.
struct Doc {
  fwsitefilterd_saved_hit* hits = nullptr;
  // Starts at -1 so that empty() holds only if the reader itself has set the count to 0.
  int n = -1;
  ~Doc() { std::free(hits); }
  int read(const char* text, int len) { return desempacota_www_sess(text, len, &hits, &n); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_www_sess(&text, &len, hits, n);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return hits == nullptr && n == 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_proxy_doc<Doc>(data, size); }
