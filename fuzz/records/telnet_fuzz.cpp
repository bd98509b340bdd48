// desempacota_telnet on arbitrary bytes, through the embedded access lists.
#include "records/libera.h"
#include "records/proxies/telnet_doc.h"
#include "records/proxy_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzListDoc<contexto_telnet, desempacota_telnet, empacota_telnet, libera_telnet>>(data, size);
}
