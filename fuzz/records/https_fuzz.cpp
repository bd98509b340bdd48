// desempacota_https on arbitrary bytes, through the embedded entities and
// the CAs.
#include "records/libera.h"
#include "records/proxies/ntlm_https_doc.h"
#include "records/tls_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzNewDoc<https_conf, desempacota_https, empacota_https, libera_https_conf>>(data, size);
}
