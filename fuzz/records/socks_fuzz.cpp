// desempacota_socks on arbitrary bytes.  A failed reading leaves the
// caller's record as it was.
#include "records/proxies/rpc_doc.h"
#include "records/proxy_doc_fuzz.h"

namespace {
struct Doc {
  socks_reg reg{0x1111, 0x2222, 0x33};
  int read(const char* text, int len) { return desempacota_socks(text, len, &reg); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_socks(&text, &len, &reg);
    return fuzz_take_doc(rc, text, len);
  }
  // Untouched: the members as set (the padding byte is not compared).
  bool empty() const { return reg.timeout == 0x1111 && reg.max_procs == 0x2222 && reg.autentica == 0x33; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_proxy_doc<Doc>(data, size); }
