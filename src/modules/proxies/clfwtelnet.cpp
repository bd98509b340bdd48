// The Telnet proxy's contexts: the document as plain text in
// contextos.telnet beside the empty file acesso.telnet, which must exist for
// the contexts to be read; both are saved and read under telnet.lock.
#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_pack.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/libera.h"
#include "records/proxies/telnet_doc.h"

int fw_grava_telnet(const contexto_telnet* ctxs, vku32 lockNum) {
  std::string doc;
  if (!proxy_pack_into(&doc, [ctxs](char** t, int* l) { return empacota_telnet(t, l, ctxs); })) return 3;
  return fw_grava_telnet_empacotado(doc.data(), static_cast<int>(doc.size()), lockNum);
}

int fw_grava_telnet_empacotado(const char* doc, int len, vku32 lockNum) {
  if (len < 0 || (doc == nullptr && len > 0)) return 1;
  return proxy_store_save(kTelnetStore, lockNum, [doc, len](ProxyPayload* p) {
    if (len > 0) p->main.assign(doc, static_cast<size_t>(len));
    return 0;
  });
}

int fw_recebe_telnet(contexto_telnet** ctxs, int n_ctx) {
  if (ctxs == nullptr) return 1;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  switch (proxy_store_load(kTelnetStore, &p, &raw)) {
    case ProxyLoad::ok:
      break;
    case ProxyLoad::missing:
      return n_ctx != 0 ? 2 : 0;
    default:
      return 1;
  }
  if (desempacota_telnet(p.main.data(), static_cast<int>(p.main.size()), ctxs) != 0) {
    libera_telnet(ctxs);
    return 3;
  }
  if (n_ctx == 0) return 0;
  return proxy_select_ctx(ctxs, n_ctx, &contexto_telnet::prox, [](contexto_telnet* h) { libera_telnet(&h); }) ? 0 : 2;
}
