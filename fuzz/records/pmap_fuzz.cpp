// desempacota_pmap on arbitrary bytes: contexts and their program rules.
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"
#include "records/proxy_doc_fuzz.h"

namespace {
struct Doc {
  fwrpcmap_ctx* head = reinterpret_cast<fwrpcmap_ctx*>(1);
  ~Doc() {
    if (head != reinterpret_cast<fwrpcmap_ctx*>(1)) libera_pmap(&head);
  }
  int read(const char* text, int len) { return desempacota_pmap(text, len, &head); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_pmap(&text, &len, head);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return head == nullptr; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_proxy_doc<Doc>(data, size); }
