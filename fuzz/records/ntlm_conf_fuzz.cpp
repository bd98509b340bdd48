// desempacota_ntlm_conf on arbitrary bytes.
#include "records/libera.h"
#include "records/proxies/ntlm_https_doc.h"
#include "records/tls_doc_fuzz.h"

// Binds the ntlm_conf functions at compile time; fuzz_proxy_doc requires the second writing to
// equal the first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzNewDoc<ntlm_conf, desempacota_ntlm_conf, empacota_ntlm_conf, libera_ntlm_conf>>(data, size);
}
