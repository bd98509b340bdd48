// desempacota_ssl_applet on arbitrary bytes: the caller's record is all
// zero after a failure.
#include "records/libera.h"
#include "records/proxies/ssl_doc.h"
#include "records/tls_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzFilledDoc<ssl_applet_conf, desempacota_ssl_applet, empacota_ssl_applet, libera_ssl_applet>>(
      data, size);
}
