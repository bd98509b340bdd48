// The FTP proxy's contexts: the gzip container contextos.ftp, saved and read
// under ftp.lock.
#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_pack.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/libera.h"
#include "records/proxies/ftp_doc.h"

int fw_grava_ftp(const contexto_ftp* ctxs, vku32 lockNum) {
  return proxy_store_save(kFtpStore, lockNum, [ctxs](ProxyPayload* p) {
    return proxy_pack_into(&p->main, [ctxs](char** t, int* l) { return empacota_ftp(t, l, ctxs); }) ? 0 : 1;
  });
}

int fw_recebe_ftp(contexto_ftp** ctxs, int n_ctx) {
  if (ctxs == nullptr) return n_ctx != 0 ? 2 : 1;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  const ProxyLoad got = proxy_store_load(kFtpStore, &p, &raw);
  int rc = 0;
  if (got == ProxyLoad::locked)
    rc = 1;
  else if (got != ProxyLoad::ok && got != ProxyLoad::missing)
    rc = raw;
  else if (got == ProxyLoad::ok && desempacota_ftp(p.main.data(), static_cast<int>(p.main.size()), ctxs) != 0)
    rc = 1;
  if (rc != 0) {
    libera_ftp(ctxs);
    return n_ctx != 0 ? 2 : rc;
  }
  // A context that is not stored is no list, and no error, for FTP.
  if (n_ctx != 0) proxy_select_ctx(ctxs, n_ctx, &contexto_ftp::prox, [](contexto_ftp* h) { libera_ftp(&h); });
  return 0;
}
