// desempacota_dce_rpc_ctx on arbitrary bytes: contexts, rules and UUID texts.
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"
#include "records/proxy_doc_fuzz.h"

namespace {
struct Doc {
  clfwdce_ctx* head = reinterpret_cast<clfwdce_ctx*>(1);
  ~Doc() {
    if (head != reinterpret_cast<clfwdce_ctx*>(1)) libera_dce_rpc_ctx(&head);
  }
  int read(const char* text, int len) { return desempacota_dce_rpc_ctx(text, len, &head); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_dce_rpc_ctx(&text, &len, head);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return head == nullptr; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_proxy_doc<Doc>(data, size); }
