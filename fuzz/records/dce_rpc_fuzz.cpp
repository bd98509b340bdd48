// desempacota_dce_rpc_ctx on arbitrary bytes: contexts, rules and UUID texts.
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"
#include "records/proxy_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzListDoc<clfwdce_ctx, desempacota_dce_rpc_ctx, empacota_dce_rpc_ctx, libera_dce_rpc_ctx>>(
      data, size);
}
