// desempacota_ssl on arbitrary bytes.
#include "records/libera.h"
#include "records/proxies/ssl_doc.h"
#include "records/tls_doc_fuzz.h"

namespace {
// Adapts libera_ssl, which takes the head by value, to the pointer-to-head release given to
// FuzzListDoc, and leaves no dangling head.
void release_ssl(contexto_ssl** head) {
  libera_ssl(*head);
  *head = nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzListDoc<contexto_ssl, desempacota_ssl, empacota_ssl, release_ssl>>(data, size);
}
