// The DCE-RPC proxy's contexts: the gzip container dcerpc.contextos.
#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_pack.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"

int clfwrpcprox_save_ctx(const clfwdce_ctx* ctxs, vku32 lockNum) {
  return proxy_store_save(kDceRpcStore, lockNum, [ctxs](ProxyPayload* p) {
    // A failed pack gives -11, which proxy_store_save returns as it stands; packing comes before
    // the write, so the stored contexts stay as they were.
    return proxy_pack_into(&p->main, [ctxs](char** t, int* l) { return empacota_dce_rpc_ctx(t, l, ctxs); }) ? 0 : -11;
  });
}

int clfwrpcprox_load_ctx(clfwdce_ctx** ctxs) {
  if (ctxs == nullptr) return -11;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  const ProxyLoad got = proxy_store_load(kDceRpcStore, &p, &raw);
  // No stored file means no contexts: success, with the list already null.
  if (got == ProxyLoad::missing) return 0;
  if (got != ProxyLoad::ok) return raw;
  // A document that fails part way is released here, so -11 leaves the caller nothing to free.
  if (desempacota_dce_rpc_ctx(p.main.data(), static_cast<int>(p.main.size()), ctxs) != 0) {
    libera_dce_rpc_ctx(ctxs);
    return -11;
  }
  return 0;
}
