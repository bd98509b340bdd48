// desempacota_telnet on arbitrary bytes, through the embedded access lists.
#include "records/libera.h"
#include "records/proxies/telnet_doc.h"
#include "records/proxy_doc_fuzz.h"

namespace {
struct Doc {
  contexto_telnet* head = reinterpret_cast<contexto_telnet*>(1);
  ~Doc() {
    if (head != reinterpret_cast<contexto_telnet*>(1)) libera_telnet(&head);
  }
  int read(const char* text, int len) { return desempacota_telnet(text, len, &head); }
  std::string write() const {
    char* text = nullptr;
    int len = 0;
    int rc = empacota_telnet(&text, &len, head);
    return fuzz_take_doc(rc, text, len);
  }
  bool empty() const { return head == nullptr; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_proxy_doc<Doc>(data, size); }
