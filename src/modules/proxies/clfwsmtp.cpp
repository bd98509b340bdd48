// The SMTP proxy's contexts: a plain gzip stream of the document in
// contextos-600.smtp.  Saves lock the SMTP proxy's program file; readers
// take no lock, as the file is only ever replaced whole.
#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_pack.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/engine/recdoc.h"
#include "records/libera.h"
#include "records/proxies/smtp_doc.h"

int fw_grava_smtp(const contexto_smtp* ctxs, vku32 lockNum) {
  return proxy_store_save(kSmtpStore, lockNum, [ctxs](ProxyPayload* p) {
    return proxy_pack_into(&p->main, [ctxs](char** t, int* l) { return empacota_smtp(t, l, ctxs); }) ? 0 : 1;
  });
}

int fw_recebe_smtp(contexto_smtp** ctxs, int n_ctx) {
  if (ctxs == nullptr) return 1;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  switch (proxy_store_load(kSmtpStore, &p, &raw)) {
    case ProxyLoad::ok:
      break;
    case ProxyLoad::missing:
      return n_ctx != 0 ? 2 : 0;
    case ProxyLoad::no_memory:
      return 3;
    default:
      return 1;
  }
  const int rc = desempacota_smtp(p.main.data(), static_cast<int>(p.main.size()), ctxs);
  if (rc != 0) {
    libera_smtp(*ctxs);
    *ctxs = nullptr;
    return rc == REC_OUT_OF_MEMORY ? 3 : 1;
  }
  if (n_ctx == 0) return 0;
  return proxy_select_ctx(ctxs, n_ctx, &contexto_smtp::prox, [](contexto_smtp* h) { libera_smtp(h); }) ? 0 : 2;
}
