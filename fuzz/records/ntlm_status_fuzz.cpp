// desempacota_ntlm_status on arbitrary bytes.
#include "records/libera.h"
#include "records/proxies/ntlm_https_doc.h"
#include "records/tls_doc_fuzz.h"

// Same strict rule for ntlm_status: the first writing must already be stable, with no extra round
// to settle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzNewDoc<ntlm_status, desempacota_ntlm_status, empacota_ntlm_status, libera_ntlm_status>>(
      data, size);
}
