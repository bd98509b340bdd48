// desempacota_ftp on arbitrary bytes: contexts and their command rules.
#include "records/libera.h"
#include "records/proxies/ftp_doc.h"
#include "records/proxy_doc_fuzz.h"

namespace {
struct Doc {
  contexto_ftp* head = reinterpret_cast<contexto_ftp*>(1);
  ~Doc() {
    if (head != reinterpret_cast<contexto_ftp*>(1)) libera_ftp(&head);
  }
  int read(const char* text, int len) { return desempacota_ftp(text, len, &head); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_ftp(&text, &len, head);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return head == nullptr; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_proxy_doc<Doc>(data, size); }
