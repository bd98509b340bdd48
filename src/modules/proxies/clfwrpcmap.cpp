// The RPC portmapper proxy's contexts: the document as plain text in
// contextos-pmap.510, which no contexts at all removes.  The file is
// replaced whole through a temporary file, so a reader never sees it cut or
// half written, and a failed save leaves the stored contexts in place.
#include <unistd.h>

#include <cerrno>

#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_pack.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/libera.h"
#include "records/proxies/rpc_doc.h"
#include "runtime/sys/vkroot.h"

int clfwrpcmap_save(const fwrpcmap_ctx* ctxs, vku32 lockNum) {
  std::string doc;
  if (!proxy_pack_into(&doc, [ctxs](char** t, int* l) { return empacota_pmap(t, l, ctxs); })) return -2;
  if (doc.empty()) {
    const std::string path = vk_root_path(kPmapStore.file);
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : kPmapStore.write_failed;
  }
  return proxy_store_save(kPmapStore, lockNum, [&doc](ProxyPayload* p) {
    p->main = std::move(doc);
    return 0;
  });
}

int clfwrpcmap_load(fwrpcmap_ctx** ctxs) {
  if (ctxs == nullptr) return -1;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  switch (proxy_store_load(kPmapStore, &p, &raw)) {
    case ProxyLoad::ok:
      break;
    case ProxyLoad::missing:
      return 0;
    case ProxyLoad::open_failed:
      return -1;
    default:
      return -4;
  }
  if (desempacota_pmap(p.main.data(), static_cast<int>(p.main.size()), ctxs) != 0) {
    libera_pmap(ctxs);
    return -5;
  }
  return 0;
}
