// desempacota_pmap on arbitrary bytes: contexts and their program rules.
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"
#include "records/proxy_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzListDoc<fwrpcmap_ctx, desempacota_pmap, empacota_pmap, libera_pmap>>(data, size);
}
